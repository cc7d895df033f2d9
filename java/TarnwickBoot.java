import java.awt.EventQueue;
import java.awt.Frame;
import java.awt.GraphicsEnvironment;
import java.awt.Image;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.List;

/**
 * Runs in the game's own Java process ahead of the client: keeps the client's data in the game directory,
 * and tells the launcher (through the game log) when the game window is up, putting our icons on it.
 * Nothing here may keep the game from starting.
 */
public final class TarnwickBoot {
    private static final long WAIT_MS = 60000;
    private static final long POLL_MS = 250;
    static final String WINDOW_MARK = "tarnwick: окно игры открыто";

    private TarnwickBoot() {}

    public static void main(String[] args) throws Exception {
        speakUTF8();
        try {
            boolean withIcon = !"off".equalsIgnoreCase(System.getProperty("tarnwick.icon", "on"));
            startWindowWatcher(withIcon);
        } catch (Throwable ignored) {
            // Without the watcher the launcher still counts the game as started after its deadline.
        }
        Class<?> client = Class.forName("net.minecraft.client.Minecraft");
        setDataDir(client, System.getProperty("tarnwick.dir"));
        Method main = client.getMethod("main", String[].class);
        main.invoke(null, (Object) args);
    }

    // The launcher searches the log for the marker's UTF-8 bytes, whatever the platform's default charset.
    private static void speakUTF8() {
        try {
            PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
            PrintStream err = new PrintStream(new FileOutputStream(FileDescriptor.err), true, "UTF-8");
            System.setOut(out);
            System.setErr(err);
        } catch (java.io.UnsupportedEncodingException ignored) {
            // Keep the old streams.
        }
    }

    private static void startWindowWatcher(final boolean withIcon) {
        Thread watcher = new Thread("tarnwick-window") {
            @Override
            public void run() {
                if (GraphicsEnvironment.isHeadless()) {
                    return;
                }
                if (!awaitDisplay()) {
                    return;
                }
                System.out.println(WINDOW_MARK);
                System.out.flush();
                if (!withIcon) {
                    return;
                }
                final List<Image> icons = Icons.load();
                if (icons.isEmpty()) {
                    return;
                }
                EventQueue.invokeLater(new Runnable() {
                    @Override
                    public void run() {
                        for (Frame frame : Frame.getFrames()) {
                            try {
                                frame.setIconImages(icons);
                            } catch (Throwable ignored) {
                                // One stubborn frame must not cost the others their icons.
                            }
                        }
                    }
                });
            }
        };
        watcher.setDaemon(true);
        watcher.start();
    }

    private static boolean awaitDisplay() {
        Method isCreated;
        try {
            Class<?> display = Class.forName("org.lwjgl.opengl.Display");
            isCreated = display.getMethod("isCreated");
        } catch (Throwable t) {
            // A client without LWJGL's Display: assume its window is up after a fixed pause.
            return sleep(5000);
        }
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (System.currentTimeMillis() < deadline) {
            if (!sleep(POLL_MS)) {
                return false;
            }
            try {
                if (Boolean.TRUE.equals(isCreated.invoke(null))) {
                    return true;
                }
            } catch (Throwable t) {
                return false;
            }
        }
        return false;
    }

    private static boolean sleep(long ms) {
        try {
            Thread.sleep(ms);
            return true;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    private static void setDataDir(Class<?> client, String dir) {
        if (dir == null || dir.isEmpty()) {
            return;
        }
        try {
            File target = new File(dir);
            target.mkdirs();
            Field chosen = null;
            for (Field field : client.getDeclaredFields()) {
                if (field.getType() == File.class && Modifier.isStatic(field.getModifiers())) {
                    chosen = field;
                    break;
                }
            }
            if (chosen == null) {
                System.err.println(
                    "tarnwick: в клиенте не нашлось статического поля File — каталог игры подменить нечем");
                return;
            }
            chosen.setAccessible(true);
            chosen.set(null, target);
            reportDataDir(client, target);
        } catch (Throwable t) {
            System.err.println("tarnwick: не смог посадить игру в " + dir + ": " + t);
        }
    }

    private static void reportDataDir(Class<?> client, File expected) {
        for (Method method : client.getDeclaredMethods()) {
            if (method.getParameterTypes().length == 0 && method.getReturnType() == File.class &&
                Modifier.isStatic(method.getModifiers())) {
                try {
                    method.setAccessible(true);
                    Object actual = method.invoke(null);
                    if (expected.equals(actual)) {
                        System.err.println("tarnwick: каталог игры — " + expected);
                    } else {
                        System.err.println("tarnwick: каталог игры не подменился, клиент считает своим " + actual);
                    }
                } catch (Throwable ignored) {
                    // The check is advice for the log, never a reason to stop.
                }
                return;
            }
        }
    }
}
