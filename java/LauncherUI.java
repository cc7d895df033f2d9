import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Cursor;
import java.awt.Dimension;
import java.awt.FlowLayout;
import java.awt.Font;
import java.awt.FontMetrics;
import java.awt.Graphics;
import java.awt.Graphics2D;
import java.awt.Image;
import java.awt.Insets;
import java.awt.Rectangle;
import java.awt.RenderingHints;
import java.awt.Shape;
import java.awt.Toolkit;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.text.ParseException;
import java.util.List;
import java.util.Map;
import javax.swing.BorderFactory;
import javax.swing.Box;
import javax.swing.JButton;
import javax.swing.JComponent;
import javax.swing.JFormattedTextField;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JPanel;
import javax.swing.JProgressBar;
import javax.swing.JScrollBar;
import javax.swing.JScrollPane;
import javax.swing.JSpinner;
import javax.swing.JTextArea;
import javax.swing.JTextField;
import javax.swing.SpinnerNumberModel;
import javax.swing.SwingUtilities;
import javax.swing.UIManager;
import javax.swing.plaf.basic.BasicProgressBarUI;
import javax.swing.plaf.basic.BasicScrollBarUI;
import javax.swing.plaf.basic.BasicSpinnerUI;
import javax.swing.plaf.basic.BasicTextFieldUI;

/**
 * The launcher's window. It holds no logic of its own: it shows what the launcher reports on standard
 * input and passes the player's requests back on standard output, one protocol line each.
 */
public class LauncherUI extends JFrame {
    private static final Color BG = new Color(0x1B1B1B);
    private static final Color PANEL = new Color(0x242424);
    private static final Color FIELD = new Color(0x141414);
    private static final Color TEXT = new Color(0xDDDDDD);
    private static final Color MUTED = new Color(0x9A9A9A);
    private static final Color ACCENT = new Color(0x2E7D32);
    private static final Color NEUTRAL = new Color(0x4A4A4A);
    private static final Color BAR = new Color(0x6AAE4F);
    private static final Color TROUGH = new Color(0x111111);
    private static final Color ON_BAR = new Color(0x0E1A08);
    private static final Color ON_TROUGH = new Color(0xEDEDED);
    private static final Color LOG_TEXT = new Color(0xBDBDBD);
    private static final Color SELECTION = new Color(0x3D5E33);
    private static final Color EDGE = new Color(0x3A3A3A);
    private static final Color DISABLED_TEXT = new Color(0x909090);

    private static final int MEM_MIN_MB = 512;
    private static final int MEM_STEP_MB = 512;

    private final JTextArea log;
    private final FlatBar bar;
    private final JTextField nick;
    private final JSpinner mem;
    private final JButton play;
    private final JButton verify;
    private final PrintWriter out;
    // Owned by the reading thread: only finished bar texts cross over to the event thread.
    private String stageText;
    private int percent;

    public static void main(String[] args) {
        try {
            UIManager.setLookAndFeel(UIManager.getSystemLookAndFeelClassName());
        } catch (Exception ignored) {
            // The default look and feel is good enough; the window paints its own colours anyway.
        }
        PrintWriter out = new PrintWriter(new OutputStreamWriter(System.out, StandardCharsets.UTF_8), false);
        // Swing components are made and shown on the event thread only; the reader below waits for them.
        final LauncherUI[] made = new LauncherUI[1];
        try {
            SwingUtilities.invokeAndWait(() -> {
                made[0] = new LauncherUI(out);
                made[0].setVisible(true);
                made[0].send("READY");
            });
        } catch (Exception e) {
            System.err.println("LauncherUI: " + e);
            System.exit(1);
        }
        final LauncherUI ui = made[0];
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        try {
            String line;
            while ((line = in.readLine()) != null) {
                ui.handle(line);
            }
        } catch (IOException ignored) {
            // A broken pipe from the launcher means the same as its end: nobody is left to talk to.
        }
        System.exit(0);
    }

    LauncherUI(PrintWriter out) {
        super("Вельдмара | Тарнвик");
        this.log = new JTextArea();
        this.bar = new FlatBar();
        this.nick = new JTextField(12);
        this.play = new FlatButton("Играть", ACCENT);
        this.verify = new FlatButton("Проверить файлы", NEUTRAL);
        this.stageText = "";
        this.percent = -1;
        this.out = out;

        this.mem = new JSpinner(new SpinnerNumberModel(Double.valueOf(1.0), Double.valueOf(gb(MEM_MIN_MB)),
                                                       Double.valueOf(32.0), Double.valueOf(gb(MEM_STEP_MB))));
        mem.setEditor(new JSpinner.NumberEditor(mem, "0.# 'ГБ'"));

        setDefaultCloseOperation(DO_NOTHING_ON_CLOSE);
        addWindowListener(new WindowAdapter() {
            @Override
            public void windowClosing(WindowEvent e) {
                String name = nick.getText().trim();
                if (!name.isEmpty()) {
                    sendSettings(name);
                }
                // Give the launcher a moment to read the settings before the pipe closes.
                try {
                    Thread.sleep(250);
                } catch (InterruptedException ignored) {
                    // Exiting a little early is harmless.
                }
                System.exit(0);
            }
        });

        List<Image> icons = Icons.load();
        if (!icons.isEmpty()) {
            setIconImages(icons);
        }

        getContentPane().setBackground(BG);
        getContentPane().setLayout(new BorderLayout());
        getContentPane().add(logPane(), BorderLayout.CENTER);
        getContentPane().add(footer(), BorderLayout.SOUTH);

        setMinimumSize(new Dimension(480, 300));
        setSize(560, 360);
        setLocationRelativeTo(null);
    }

    private JComponent logPane() {
        log.setEditable(false);
        log.setLineWrap(true);
        log.setWrapStyleWord(true);
        log.setBackground(FIELD);
        log.setForeground(LOG_TEXT);
        log.setFont(new Font("Monospaced", Font.PLAIN, 12));
        log.setBorder(BorderFactory.createEmptyBorder(8, 12, 8, 12));

        JScrollPane scroll = new JScrollPane(log);
        scroll.setBorder(BorderFactory.createEmptyBorder());
        scroll.getViewport().setBackground(FIELD);
        darken(scroll.getVerticalScrollBar());
        darken(scroll.getHorizontalScrollBar());

        JPanel panel = new JPanel(new BorderLayout());
        panel.setBackground(BG);
        panel.add(scroll, BorderLayout.CENTER);
        panel.add(bar, BorderLayout.SOUTH);
        return panel;
    }

    private JComponent footer() {
        JPanel fields = new JPanel(new FlowLayout(FlowLayout.LEFT, 8, 0));
        fields.setBackground(PANEL);
        fields.add(label("Имя игрока"));
        style(nick);
        fields.add(nick);
        fields.add(Box.createHorizontalStrut(8));
        fields.add(label("Память"));
        if (mem.getEditor() instanceof JSpinner.DefaultEditor) {
            style(((JSpinner.DefaultEditor) mem.getEditor()).getTextField());
        }
        darken(mem);
        mem.setPreferredSize(new Dimension(104, 30));
        fields.add(mem);

        JPanel buttons = new JPanel(new FlowLayout(FlowLayout.RIGHT, 8, 0));
        buttons.setBackground(PANEL);
        buttons.add(verify);
        buttons.add(play);

        JPanel footer = new JPanel(new BorderLayout(0, 10));
        footer.setBackground(PANEL);
        footer.setBorder(BorderFactory.createEmptyBorder(12, 14, 12, 14));
        footer.add(fields, BorderLayout.NORTH);
        footer.add(buttons, BorderLayout.SOUTH);

        play.addActionListener(e -> {
            String name = nick.getText().trim();
            if (name.isEmpty()) {
                append("Укажите имя игрока.");
                return;
            }
            sendSettings(name);
            send("PLAY");
        });
        verify.addActionListener(e -> {
            sendSettings(nick.getText().trim());
            send("VERIFY");
        });
        return footer;
    }

    private JLabel label(String text) {
        JLabel label = new JLabel(text);
        label.setForeground(MUTED);
        return label;
    }

    private void style(JTextField field) {
        // The system look and feel may ignore colours set on its own field UI.
        field.setUI(new BasicTextFieldUI());
        field.setOpaque(true);
        field.setBackground(FIELD);
        field.setForeground(TEXT);
        field.setCaretColor(TEXT);
        field.setSelectionColor(SELECTION);
        field.setSelectedTextColor(Color.WHITE);
        field.setBorder(BorderFactory.createCompoundBorder(BorderFactory.createLineBorder(EDGE, 1),
                                                           BorderFactory.createEmptyBorder(5, 7, 5, 7)));
    }

    // The look and feel draws scroll bars and the spinner's arrows in its own light greys, whatever the
    // colours set on them. The basic UIs take their colours from the defaults when they are installed, so
    // the window's colours go there first; the window's archive carries no UI classes of its own.
    private static void darken(JScrollBar scrollBar) {
        UIManager.put("ScrollBar.thumb", NEUTRAL);
        UIManager.put("ScrollBar.thumbHighlight", NEUTRAL);
        UIManager.put("ScrollBar.thumbShadow", NEUTRAL);
        UIManager.put("ScrollBar.thumbDarkShadow", MUTED);  // the thumb's outline and the arrows
        UIManager.put("ScrollBar.track", FIELD);
        UIManager.put("ScrollBar.trackHighlight", PANEL);
        scrollBar.setUI(new BasicScrollBarUI());
        scrollBar.setBackground(FIELD);
        scrollBar.setBorder(BorderFactory.createEmptyBorder());
    }

    private static void darken(JSpinner spinner) {
        // The spinner's arrow buttons read the general control colours when they are made: lend them the
        // window's for that moment only, so nothing else in the process changes.
        String[] keys = {"control", "controlShadow", "controlDkShadow", "controlLtHighlight",
                         "Spinner.arrowButtonBorder"};
        Object[] dark = {NEUTRAL, FIELD, MUTED, FIELD, BorderFactory.createEmptyBorder()};
        Object[] saved = new Object[keys.length];
        for (int i = 0; i < keys.length; i++) {
            saved[i] = UIManager.get(keys[i]);
            UIManager.put(keys[i], dark[i]);
        }
        try {
            spinner.setUI(new BasicSpinnerUI());
        } finally {
            for (int i = 0; i < keys.length; i++) {
                UIManager.put(keys[i], saved[i]);
            }
        }
        spinner.setOpaque(true);
        spinner.setBackground(PANEL);
        spinner.setBorder(BorderFactory.createEmptyBorder());
    }

    private static double gb(int mb) {
        return mb / 1024.0;
    }

    private static double snapGB(int mb, int min, int max) {
        if (mb < min) {
            mb = min;
        }
        if (mb > max) {
            mb = max;
        }
        double snapped = Math.floor(mb / 512.0) * 512;
        return Math.max(snapped / 1024.0, gb(min));
    }

    private int memoryMB() {
        // A value typed into the field only reaches the spinner when the field loses focus, and a click
        // on a button is acted on before that: take what the player typed. But only an edited text is
        // committed: the field shows one decimal, and reading its display back would turn 2.25 GB into
        // 2.2. Text that does not parse leaves the last valid value.
        if (mem.getEditor() instanceof JSpinner.DefaultEditor) {
            JFormattedTextField field = ((JSpinner.DefaultEditor) mem.getEditor()).getTextField();
            try {
                JFormattedTextField.AbstractFormatter formatter = field.getFormatter();
                if (formatter == null || !field.getText().equals(formatter.valueToString(field.getValue()))) {
                    field.commitEdit();
                }
            } catch (ParseException ignored) {
                // Keep the spinner's value.
            }
        }
        return (int) Math.round(((Number) mem.getValue()).doubleValue() * 1024.0);
    }

    private void send(String line) {
        out.println(line);
        out.flush();
    }

    // The one place the settings line is made: before every request, and on closing with a name.
    private void sendSettings(String name) {
        send("SET|" + name + "|" + memoryMB());
    }

    private void append(String text) {
        SwingUtilities.invokeLater(() -> {
            log.append(text + "\n");
            log.setCaretPosition(log.getDocument().getLength());
        });
    }

    private void handle(String line) {
        int bar0 = line.indexOf('|');
        String kind = bar0 < 0 ? line : line.substring(0, bar0);
        String rest = bar0 < 0 ? "" : line.substring(bar0 + 1);
        String[] parts = rest.split("\\|", -1);
        switch (kind) {
            case "LOG":
                append(rest);
                break;
            case "STAGE":
                stageText = rest;
                refreshBar();
                break;
            case "PROG": {
                long done = num(parts, 0, 0);
                long total = num(parts, 1, 0);
                percent = total <= 0 ? -1 : (int) (100L * done / total);
                final int value = total <= 0 ? 0 : (int) (1000L * done / total);
                SwingUtilities.invokeLater(() -> bar.setValue(value));
                refreshBar();
                break;
            }
            case "QUIT":
                SwingUtilities.invokeLater(() -> System.exit(0));
                break;
            case "STATE": {
                final boolean busy = parts[0].equals("1");
                SwingUtilities.invokeLater(() -> {
                    play.setEnabled(!busy);
                    verify.setEnabled(!busy);
                });
                break;
            }
            case "CFG": {
                final String name = parts[0];
                final int memory = num(parts, 1, 1024);
                int maximum = num(parts, 3, 32768);
                if (maximum < 512) {
                    maximum = 512;
                }
                final int max = maximum;
                SwingUtilities.invokeLater(() -> {
                    if (nick.getText().trim().isEmpty()) {
                        nick.setText(name);
                    }
                    SpinnerNumberModel model = (SpinnerNumberModel) mem.getModel();
                    model.setMaximum(Double.valueOf(snapGB(max, 512, max)));
                    model.setValue(Double.valueOf(snapGB(memory, 512, max)));
                });
                break;
            }
            default:
                break;
        }
    }

    private void refreshBar() {
        final String text;
        if (percent < 0) {
            text = stageText;
        } else if (stageText.isEmpty()) {
            text = percent + " %";
        } else {
            text = stageText + "   \u00b7   " + percent + " %";
        }
        SwingUtilities.invokeLater(() -> bar.setString(text));
    }

    private static int num(String[] parts, int index, int fallback) {
        if (index >= parts.length) {
            return fallback;
        }
        try {
            return Integer.parseInt(parts[index].trim());
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    /** A slim bar that paints its own trough, fill and two-coloured text, whatever the look and feel. */
    private static class FlatBar extends JProgressBar {
        FlatBar() {
            super(0, 1000);
            setOpaque(false);
            setBorderPainted(false);
            setStringPainted(true);
            setString("");
            setPreferredSize(new Dimension(10, 24));
        }

        @Override
        public void updateUI() {
            setUI(new BasicProgressBarUI());
        }

        @Override
        protected void paintComponent(Graphics g) {
            int w = getWidth();
            int h = getHeight();
            Graphics2D g2 = (Graphics2D) g.create();
            g2.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
            g2.setColor(TROUGH);
            g2.fillRect(0, 0, w, h);
            int min = getMinimum();
            int max = getMaximum();
            int f = max <= min ? 0 : (int) ((long) w * (getValue() - min) / (max - min));
            if (f > 0) {
                g2.setColor(BAR);
                g2.fillRect(0, 0, f, h);
            }
            String s = getString();
            if (s != null && !s.isEmpty()) {
                g2.setFont(getFont().deriveFont(Font.BOLD, 12f));
                FontMetrics fm = g2.getFontMetrics();
                int x = Math.max(6, (w - fm.stringWidth(s)) / 2);
                int y = (h + fm.getAscent() - fm.getDescent()) / 2;
                Shape clip = g2.getClip();
                g2.clipRect(f, 0, w - f, h);
                g2.setColor(ON_TROUGH);
                g2.drawString(s, x, y);
                g2.setClip(clip);
                g2.clipRect(0, 0, f, h);
                g2.setColor(ON_BAR);
                g2.drawString(s, x, y);
                g2.setClip(clip);
            }
            g2.dispose();
        }
    }

    /** A rounded, borderless button in one base colour that darkens when pressed and lightens under the pointer. */
    private static class FlatButton extends JButton {
        private final Color base;

        FlatButton(String text, Color base) {
            super(text);
            this.base = base;
            setContentAreaFilled(false);
            setBorderPainted(false);
            setFocusPainted(false);
            setOpaque(false);
            setForeground(Color.WHITE);
            setFont(getFont().deriveFont(Font.BOLD, 13f));
            setBorder(BorderFactory.createEmptyBorder(9, 20, 9, 20));
            setCursor(Cursor.getPredefinedCursor(Cursor.HAND_CURSOR));
            setRolloverEnabled(true);
        }

        @Override
        public void setEnabled(boolean enabled) {
            super.setEnabled(enabled);
            setForeground(enabled ? Color.WHITE : DISABLED_TEXT);
        }

        @Override
        protected void paintComponent(Graphics g) {
            Color fill;
            if (!isEnabled()) {
                fill = EDGE;
            } else if (getModel().isPressed()) {
                fill = base.darker();
            } else if (getModel().isRollover()) {
                fill = base.brighter();
            } else {
                fill = base;
            }
            Graphics2D g2 = (Graphics2D) g.create();
            g2.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
            g2.setColor(fill);
            g2.fillRoundRect(0, 0, getWidth(), getHeight(), 10, 10);
            g2.dispose();
            if (isEnabled()) {
                super.paintComponent(g);
            } else {
                paintDisabledText(g);
            }
        }

        // Look and feels paint a disabled button's text in a colour of their own: draw it in the
        // foreground that setEnabled chose, where the look and feel would have put it.
        private void paintDisabledText(Graphics g) {
            Graphics2D g2 = (Graphics2D) g.create();
            Object hints = Toolkit.getDefaultToolkit().getDesktopProperty("awt.font.desktophints");
            if (hints instanceof Map) {
                g2.addRenderingHints((Map<?, ?>) hints);
            }
            g2.setFont(getFont());
            g2.setColor(getForeground());
            FontMetrics fm = g2.getFontMetrics();
            Insets in = getInsets();
            Rectangle view =
                new Rectangle(in.left, in.top, getWidth() - in.left - in.right, getHeight() - in.top - in.bottom);
            Rectangle iconRect = new Rectangle();
            Rectangle textRect = new Rectangle();
            String text = SwingUtilities.layoutCompoundLabel(this, fm, getText(), null, getVerticalAlignment(),
                                                             getHorizontalAlignment(), getVerticalTextPosition(),
                                                             getHorizontalTextPosition(), view, iconRect, textRect, 0);
            g2.drawString(text, textRect.x, textRect.y + fm.getAscent());
            g2.dispose();
        }
    }
}
