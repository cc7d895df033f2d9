package net.minecraft.client;

import java.awt.Frame;
import java.awt.GraphicsEnvironment;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * A stand-in for the game client in tests: it has the entry point, the static data-directory field and
 * method, and the window that the launcher and the boot wrapper rely on, and nothing of the game.
 *
 * It reports what it was given on standard output, one "substitute: key=value" line each (a value that
 * is not set gives "substitute: key unset"), and leaves substitute-was-here.txt in its data directory.
 *
 * Its behaviour comes from the environment variable SUBSTITUTE_CLIENT_MODE or, when that is not set,
 * from the file substitute-mode.txt in the working directory; words separated by commas or spaces:
 *   exit:N            exit with status N right after the report
 *   exitAfter:MS:N    exit with status N after MS milliseconds
 *   noWindow          never open a window
 *   windowAfter:MS    open the window MS milliseconds after start (default at once)
 *   runForever        never exit by itself
 * Without any of exit/exitAfter/runForever it exits with status 0 after 10 s, so that a forgotten game
 * of a test does not live on. Without a display it runs the same, only without a window.
 */
public class Minecraft {
    private static File minecraftDir;

    private static volatile Frame frame;

    public static File getMinecraftDir() {
        if (minecraftDir == null) {
            // What the real client does: a folder of its own in the user's home.
            minecraftDir = new File(System.getProperty("user.home", "."), ".minecraft");
        }
        return minecraftDir;
    }

    public static void main(String[] args) throws Exception {
        String mode = System.getenv("SUBSTITUTE_CLIENT_MODE");
        if (mode == null) {
            File modeFile = new File("substitute-mode.txt");
            mode = modeFile.isFile() ? new String(Files.readAllBytes(modeFile.toPath()), StandardCharsets.UTF_8) : "";
        }
        mode = mode.trim();

        say("mode", mode);
        say("args", Integer.toString(args.length));
        for (int i = 0; i < args.length; i++) {
            say("arg" + i, args[i]);
        }
        for (String key : new String[] {"java.library.path", "org.lwjgl.librarypath", "tarnwick.dir", "user.home",
                                        "tarnwick.icon"}) {
            say("prop." + key, System.getProperty(key));
        }
        say("env.APPDATA", System.getenv("APPDATA"));
        // How the runtime reads file names: ASCII here means any non-ASCII path is lost to it.
        say("env.LC_ALL", System.getenv("LC_ALL"));
        say("prop.sun.jnu.encoding", System.getProperty("sun.jnu.encoding"));
        say("cwd", Paths.get("").toAbsolutePath().toString());
        File dir = getMinecraftDir();
        say("dataDir", dir.getPath());
        leaveTrace(dir, args);

        int exitStatus = 0;
        long exitAfter = 10000;
        boolean forever = false;
        boolean window = true;
        long windowAfter = 0;
        for (String word : mode.split("[,\\s]+")) {
            String[] f = word.split(":");
            if (f[0].equals("exit") && f.length == 2) {
                exitAfter = 0;
                exitStatus = Integer.parseInt(f[1]);
            } else if (f[0].equals("exitAfter") && f.length == 3) {
                exitAfter = Long.parseLong(f[1]);
                exitStatus = Integer.parseInt(f[2]);
            } else if (f[0].equals("noWindow")) {
                window = false;
            } else if (f[0].equals("windowAfter") && f.length == 2) {
                windowAfter = Long.parseLong(f[1]);
            } else if (f[0].equals("runForever")) {
                forever = true;
            }
        }

        if (exitAfter == 0 && !forever) {
            finish(exitStatus);
        }
        if (window) {
            if (GraphicsEnvironment.isHeadless()) {
                say("window", "headless");
            } else {
                openWindowLater(windowAfter);
            }
        }
        if (forever) {
            while (true) {
                Thread.sleep(60000);
            }
        }
        Thread.sleep(exitAfter);
        finish(exitStatus);
    }

    /** What the stand-in for LWJGL's Display asks: whether our window is on screen. */
    public static boolean windowShowing() {
        Frame f = frame;
        return f != null && f.isShowing();
    }

    private static void openWindowLater(final long delayMs) {
        Thread opener = new Thread("substitute-window") {
            @Override
            public void run() {
                try {
                    Thread.sleep(delayMs);
                    java.awt.EventQueue.invokeAndWait(() -> {
                        Frame f = new Frame("Minecraft");
                        f.setBounds(20, 20, 320, 200);
                        f.setVisible(true);
                        frame = f;
                    });
                    say("window", "shown");
                    watchIcons();
                } catch (Exception e) {
                    say("window", "failed: " + e);
                }
            }
        };
        opener.setDaemon(true);
        opener.start();
    }

    // Reports every change of the window's icon list, so a test can see the boot wrapper's icons arrive.
    private static void watchIcons() throws InterruptedException {
        int last = 0;
        while (true) {
            int now = frame.getIconImages().size();
            if (now != last) {
                StringBuilder sizes = new StringBuilder();
                for (java.awt.Image image : frame.getIconImages()) {
                    if (sizes.length() > 0) {
                        sizes.append(' ');
                    }
                    sizes.append(image.getWidth(null));
                }
                say("icons", now + " " + sizes);
                last = now;
            }
            Thread.sleep(50);
        }
    }

    private static void leaveTrace(File dir, String[] args) {
        try {
            dir.mkdirs();
            try (Writer w = new OutputStreamWriter(new FileOutputStream(new File(dir, "substitute-was-here.txt")),
                                                   StandardCharsets.UTF_8)) {
                w.write(String.join("\n", args));
                w.write("\n");
            }
        } catch (IOException e) {
            say("trace", "failed: " + e);
        }
    }

    private static void finish(int status) {
        if (status != 0) {
            System.err.println("substitute: failing on purpose with status " + status);
        }
        say("exit", Integer.toString(status));
        System.exit(status);
    }

    private static synchronized void say(String key, String value) {
        System.out.println(value == null ? "substitute: " + key + " unset" : "substitute: " + key + "=" + value);
        System.out.flush();
    }
}
