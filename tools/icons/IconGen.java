import java.awt.image.BufferedImage;
import java.awt.image.IndexColorModel;
import java.io.File;
import java.io.IOException;
import java.util.LinkedHashMap;
import java.util.Map;
import javax.imageio.ImageIO;

/**
 * Draws the window icons: an isometric pixel-art block with a grassy top and earthen sides on a transparent
 * background. Run by hand; the output PNGs are committed into java/.
 *
 *   javac -d /tmp/icongen tools/icons/IconGen.java && java -cp /tmp/icongen IconGen java
 *
 * 16, 32 and 128 px are written as palette images, 48 and 256 px as 8-bit RGBA.
 */
public final class IconGen {
    private static final int[] GRASS = {0x5DA33A, 0x6CB544, 0x4E9132, 0x7CC24F, 0x57992F, 0x66AD3E};
    private static final int[] DIRT = {0x8A5A33, 0x7A4E2B, 0x96643A, 0x6E4526, 0x845530, 0xA06C40};
    private static final int[] SIDE_GRASS = {0x5DA33A, 0x4E9132, 0x66AD3E};

    private IconGen() {}

    public static void main(String[] args) throws IOException {
        File dir = new File(args.length > 0 ? args[0] : ".");
        write(draw(16), true, new File(dir, "icon-16.png"));
        write(draw(32), true, new File(dir, "icon-32.png"));
        write(draw(48), false, new File(dir, "icon-48.png"));
        write(draw(128), true, new File(dir, "icon-128.png"));
        write(draw(256), false, new File(dir, "icon-256.png"));
    }

    // Texels across one face: the 16 of a classic block where there is room, fewer where there is not,
    // so that the grain stays readable.
    private static int texels(int size) {
        if (size <= 48) {
            return 8;
        }
        return 16;
    }

    private static int margin(int size) {
        if (size <= 16) {
            return 0;
        }
        if (size <= 48) {
            return 2;
        }
        return size / 32;
    }

    private static int[] draw(int size) {
        int n = texels(size);
        // The block fills the square inside the margin: a hexagon whose edges climb one pixel for every
        // two across, drawn column by column on whole pixels so that even 16 px gives clean steps.
        int m = margin(size);
        int inner = size - 2 * m;
        int halfW = inner / 2;           // columns on each side of the centre line
        int rise = inner / 4;            // rows from the far corner to the left and right corners
        int edge = inner / 2;            // height of the vertical edges
        double cx = size / 2.0;

        int[] argb = new int[size * size];
        for (int x = m; x < size - m; x++) {
            boolean leftHalf = x < size / 2;
            int dx = leftHalf ? size / 2 - 1 - x : x - size / 2;   // 0 next to the centre line
            int step = dx / 2;
            int topFrom = m + step;
            int sideFrom = m + 2 * rise - step;
            int sideTo = sideFrom + edge;                          // exclusive
            for (int y = topFrom; y < sideTo; y++) {
                int colour;
                if (y < sideFrom) {
                    // Top face: p = T + a*(R-T) + b*(L-T) with T the far corner, at the pixel's centre.
                    double px = x + 0.5, py = y + 0.5;
                    double ddx = (px - cx) / halfW, ddy = (py - m) / rise;
                    double a = clamp((ddx + ddy) / 2.0);
                    double b = clamp((-ddx + ddy) / 2.0);
                    colour = topTexel((int) (a * n), (int) (b * n), n);
                } else {
                    // Sides: columns across from the outer corner to the near edge, rows down the edge.
                    double u = leftHalf ? (x - m + 0.5) / halfW : (x - size / 2 + 0.5) / halfW;
                    double v = (y - sideFrom + 0.5) / edge;
                    colour = leftHalf ? shade(sideTexel((int) (u * n), (int) (v * n), n, 11), 0.80)
                                      : shade(sideTexel((int) (u * n), (int) (v * n), n, 23), 0.62);
                }
                argb[y * size + x] = colour;
            }
        }
        return argb;
    }

    private static double clamp(double t) {
        return Math.max(0.0, Math.min(0.9999, t));
    }

    private static int topTexel(int i, int j, int n) {
        int c = GRASS[hash(i, j, 7) % GRASS.length];
        // A lighter rim along the two far edges reads as light falling on the block from above.
        if (i == 0 || j == 0) {
            c = shade(c, 1.12);
        }
        return 0xFF000000 | c;
    }

    private static int sideTexel(int i, int j, int n, int salt) {
        // Grass hangs over the top of each side, a ragged band one to three sixteenths deep.
        int band = Math.max(1, n / 8) + (hash(i, 0, salt) % Math.max(1, n / 8 + 1));
        if (j < band) {
            return 0xFF000000 | SIDE_GRASS[hash(i, j, salt) % SIDE_GRASS.length];
        }
        return 0xFF000000 | DIRT[hash(i, j, salt + 1) % DIRT.length];
    }

    private static int shade(int argb, double factor) {
        int r = Math.min(255, (int) (((argb >> 16) & 0xFF) * factor));
        int g = Math.min(255, (int) (((argb >> 8) & 0xFF) * factor));
        int b = Math.min(255, (int) ((argb & 0xFF) * factor));
        return (argb & 0xFF000000) | (r << 16) | (g << 8) | b;
    }

    // Texel noise that depends only on the texel, so every size shows the same pattern at its own grain.
    private static int hash(int i, int j, int salt) {
        int h = i * 73856093 ^ j * 19349663 ^ salt * 83492791;
        h ^= h >>> 13;
        h *= 0x5bd1e995;
        h ^= h >>> 15;
        return h & 0x7FFFFFFF;
    }

    private static void write(int[] argb, boolean indexed, File file) throws IOException {
        int size = (int) Math.round(Math.sqrt(argb.length));
        BufferedImage image;
        if (indexed) {
            Map<Integer, Integer> palette = new LinkedHashMap<Integer, Integer>();
            palette.put(0, 0);  // index 0: fully transparent
            for (int c : argb) {
                if (!palette.containsKey(c)) {
                    palette.put(c, palette.size());
                }
            }
            if (palette.size() > 256) {
                throw new IllegalStateException("too many colours for a palette: " + palette.size());
            }
            int count = palette.size();
            byte[] r = new byte[count], g = new byte[count], b = new byte[count], a = new byte[count];
            for (Map.Entry<Integer, Integer> e : palette.entrySet()) {
                int c = e.getKey(), k = e.getValue();
                r[k] = (byte) (c >> 16);
                g[k] = (byte) (c >> 8);
                b[k] = (byte) c;
                a[k] = (byte) (c >>> 24);
            }
            int bits = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
            IndexColorModel model = new IndexColorModel(bits, count, r, g, b, a);
            image = new BufferedImage(
                size, size, bits == 8 ? BufferedImage.TYPE_BYTE_INDEXED : BufferedImage.TYPE_BYTE_BINARY, model);
            for (int y = 0; y < size; y++) {
                for (int x = 0; x < size; x++) {
                    image.getRaster().setSample(x, y, 0, palette.get(argb[y * size + x]));
                }
            }
        } else {
            image = new BufferedImage(size, size, BufferedImage.TYPE_INT_ARGB);
            image.setRGB(0, 0, size, size, argb, 0, size);
        }
        if (!ImageIO.write(image, "png", file)) {
            throw new IOException("no PNG writer for " + file);
        }
    }
}
