import java.awt.Component;
import java.awt.Frame;
import java.awt.Point;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PipedInputStream;
import java.io.PipedOutputStream;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import javax.swing.JButton;
import javax.swing.JSpinner;
import javax.swing.JTextArea;
import javax.swing.JTextField;
import javax.swing.SpinnerNumberModel;
import javax.swing.SwingUtilities;

/**
 * Test helper: runs the real LauncherUI.main in this JVM and lets a test look inside the window.
 *
 * Lines on standard input go to the window as they are, except lines that start with "@", which are
 * requests to the probe. The window's own output stays alone on standard output; the probe answers on
 * standard error, one "probe: key=value" line each, closed by "probe: end".
 *   @dump   waits until the window has acted on every line sent before, then reports its state
 */
public final class UIProbe {
    private static PipedInputStream windowIn;
    private static Thread windowMain;
    private static PrintStream report;

    public static void main(String[] args) throws Exception {
        // UTF-8 whatever the default charset, like the window's own streams.
        report = new PrintStream(new java.io.FileOutputStream(java.io.FileDescriptor.err), true, "UTF-8");
        BufferedReader probeIn = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        windowIn = new PipedInputStream(1 << 16);
        PipedOutputStream toWindow = new PipedOutputStream(windowIn);
        System.setIn(windowIn);
        windowMain = new Thread(() -> LauncherUI.main(new String[0]), "window-main");
        windowMain.start();

        String line;
        while ((line = probeIn.readLine()) != null) {
            if (line.startsWith("@dump")) {
                dump();
            } else {
                toWindow.write((line + "\n").getBytes(StandardCharsets.UTF_8));
                toWindow.flush();
            }
        }
        toWindow.close();
        windowMain.join();
    }

    // The window's reading thread is idle when nothing is left in the pipe and it is blocked reading it:
    // its line reader only blocks once every complete line it had was handed to LauncherUI.handle.
    private static void awaitIdle() throws Exception {
        for (int i = 0; i < 2000; i++) {
            if (windowIn.available() == 0 && blockedInPipe()) {
                return;
            }
            Thread.sleep(5);
        }
        throw new IllegalStateException("window thread never went idle");
    }

    private static boolean blockedInPipe() {
        Thread.State state = windowMain.getState();
        if (state != Thread.State.WAITING && state != Thread.State.TIMED_WAITING) {
            return false;
        }
        for (StackTraceElement frame : windowMain.getStackTrace()) {
            if (frame.getClassName().equals("java.io.PipedInputStream") && frame.getMethodName().equals("read")) {
                return true;
            }
        }
        return false;
    }

    private static void dump() throws Exception {
        awaitIdle();
        // Everything the reading thread posted is queued before this round. Acting on it may queue more
        // (text appended to the log revalidates it, and the layout that shows its scroll bar runs
        // later, as an event of its own), so one empty round lets that run before the state is read.
        SwingUtilities.invokeAndWait(() -> {});
        SwingUtilities.invokeAndWait(() -> {
            try {
                LauncherUI ui = null;
                for (Frame f : Frame.getFrames()) {
                    if (f instanceof LauncherUI) {
                        ui = (LauncherUI) f;
                    }
                }
                if (ui == null) {
                    say("error", "no window");
                    return;
                }
                JTextArea log = (JTextArea) field(ui, "log");
                javax.swing.JProgressBar bar = (javax.swing.JProgressBar) field(ui, "bar");
                JTextField nick = (JTextField) field(ui, "nick");
                JSpinner mem = (JSpinner) field(ui, "mem");
                JButton play = (JButton) field(ui, "play");
                JButton verify = (JButton) field(ui, "verify");
                SpinnerNumberModel model = (SpinnerNumberModel) mem.getModel();
                say("title", ui.getTitle());
                StringBuilder icons = new StringBuilder();
                for (java.awt.Image icon : ui.getIconImages()) {
                    icons.append(icons.length() > 0 ? " " : "").append(icon.getWidth(null));
                }
                say("frameIcons", icons.toString());
                say("showing", String.valueOf(ui.isShowing()));
                say("barString", bar.getString());
                say("barValue", String.valueOf(bar.getValue()));
                say("stageText", (String) field(ui, "stageText"));
                say("percent", String.valueOf(field(ui, "percent")));
                say("nick", nick.getText());
                say("memValue", String.valueOf(model.getValue()));
                say("memMax", String.valueOf(model.getMaximum()));
                say("memMin", String.valueOf(model.getMinimum()));
                say("memStep", String.valueOf(model.getStepSize()));
                javax.swing.JFormattedTextField memField = ((JSpinner.DefaultEditor) mem.getEditor()).getTextField();
                say("memText", memField.getText());
                say("memEditValid", String.valueOf(memField.isEditValid()));
                say("memCaret",
                    memField.getCaretPosition() + " " + memField.getSelectionStart() + " " +
                        memField.getSelectionEnd());
                say("focusOwner",
                    String.valueOf(java.awt.KeyboardFocusManager.getCurrentKeyboardFocusManager().getFocusOwner() ==
                                   memField));
                say("playEnabled", String.valueOf(play.isEnabled()));
                say("verifyEnabled", String.valueOf(verify.isEnabled()));
                say("log", log.getText().replace("\\", "\\\\").replace("\n", "\\n"));
                say("caretAtEnd", String.valueOf(log.getCaretPosition() == log.getDocument().getLength()));
                bounds("frame", ui);
                bounds("play", play);
                bounds("verify", verify);
                bounds("nickField", nick);
                bounds("memField", ((JSpinner.DefaultEditor) mem.getEditor()).getTextField());
                bounds("bar", bar);
                bounds("log", log);
                bounds("mem", mem);
                javax.swing.JScrollBar scrollBar =
                    ((javax.swing.JScrollPane) SwingUtilities.getAncestorOfClass(javax.swing.JScrollPane.class, log))
                        .getVerticalScrollBar();
                say("scrollBarShowing", String.valueOf(scrollBar.isShowing()));
                if (scrollBar.isShowing()) {
                    bounds("scrollBar", scrollBar);
                }
            } catch (Exception e) {
                say("error", e.toString());
            }
        });
        say("end", "");
    }

    private static Object field(Object target, String name) throws Exception {
        Field f = LauncherUI.class.getDeclaredField(name);
        f.setAccessible(true);
        return f.get(target);
    }

    // x y width height, in screen pixels.
    private static void bounds(String name, Component c) {
        Point p = c.getLocationOnScreen();
        say(name + "Bounds", p.x + " " + p.y + " " + c.getWidth() + " " + c.getHeight());
    }

    private static void say(String key, String value) {
        report.println("probe: " + key + "=" + value);
    }
}
