import java.awt.Image;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.ImageIO;

/** The archive's window icons, shared by the launcher window and the game window. */
final class Icons {
    static final int[] SIZES = {16, 32, 48, 128, 256};

    private Icons() {}

    /** Every icon that could be read, smallest first; empty, never null, when none could. */
    static List<Image> load() {
        List<Image> images = new ArrayList<Image>();
        for (int size : SIZES) {
            Image image = read("/icon-" + size + ".png");
            if (image != null) {
                images.add(image);
            }
        }
        if (images.isEmpty()) {
            Image single = read("/icon.png");
            if (single != null) {
                images.add(single);
            }
        }
        return images;
    }

    private static Image read(String path) {
        try {
            InputStream in = Icons.class.getResourceAsStream(path);
            if (in == null) {
                return null;
            }
            try {
                return ImageIO.read(in);
            } finally {
                in.close();
            }
        } catch (Throwable t) {
            // A damaged icon only costs the icon.
            return null;
        }
    }
}
