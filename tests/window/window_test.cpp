// The window program as the launcher runs it: the real LauncherUI on the machine's Java under X, fed
// protocol lines on its standard input, its lines read from its standard output, and driven with real
// pointer and keyboard input through xdotool. UIProbe (tests/java) runs the same LauncherUI.main inside
// its JVM and reports the components' state on standard error.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "gui_support.hpp"

using namespace gui;

namespace {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

class Window {
public:
    explicit Window(std::vector<std::string> jvmArgs = {})
        : child_(command(jvmArgs), {{"DISPLAY", ensureDisplay(true)}}) {
        if (!child_.waitFor(
                [](const std::string& o, const std::string&) { return o.find("READY\n") != std::string::npos; }, 30s))
            throw std::runtime_error("window never sent READY; stderr: " + child_.err());
    }

    Interactive& child() { return child_; }
    void send(const std::string& line) { child_.send(line); }

    // The window's state after it has acted on every line sent before.
    std::map<std::string, std::string> dump() {
        size_t seen = dumps_;
        child_.send("@dump");
        bool ok = child_.waitFor(
            [&](const std::string&, const std::string& e) { return count(e, "probe: end=") > seen; }, 20s);
        if (!ok)
            throw std::runtime_error("probe did not answer; stderr: " + child_.err());
        ++dumps_;
        std::string err = child_.err();
        // The newest dump starts after the previous one's end line.
        size_t pos = 0;
        for (size_t i = 0; i < seen; ++i)
            pos = err.find('\n', err.find("probe: end=", pos)) + 1;
        std::map<std::string, std::string> state;
        while ((pos = err.find("probe: ", pos)) != std::string::npos) {
            size_t eol = err.find('\n', pos);
            std::string line = err.substr(pos + 7, eol - pos - 7);
            if (line.rfind("end=", 0) == 0)
                break;
            auto eq = line.find('=');
            state[line.substr(0, eq)] = line.substr(eq + 1);
            pos = eol;
        }
        return state;
    }

    Rect bounds(const std::string& name) {
        auto s = dump();
        Rect r;
        if (std::sscanf(s[name + "Bounds"].c_str(), "%d %d %d %d", &r.x, &r.y, &r.w, &r.h) != 4)
            throw std::runtime_error("no bounds for " + name);
        return r;
    }

    // Everything the window wrote, split into lines.
    std::vector<std::string> sent() {
        std::vector<std::string> lines;
        std::string o = child_.out();
        size_t start = 0, nl;
        while ((nl = o.find('\n', start)) != std::string::npos) {
            lines.push_back(o.substr(start, nl - start));
            start = nl + 1;
        }
        if (start < o.size())
            lines.push_back(o.substr(start) + "<no line end>");
        return lines;
    }

    void click(const Rect& r) {
        xdo({"mousemove", std::to_string(r.cx()), std::to_string(r.cy())});
        xdo({"click", "1"});
    }
    // Replaces a text field's content by typing, as a player would, and waits until the window has
    // taken every key (input events reach Java on their own schedule).
    void typeInto(const std::string& field, const std::string& text) {
        click(bounds(field));
        xdo({"key", "ctrl+a", "BackSpace"});
        if (!text.empty())
            xdo({"type", "--delay", "20", text});
        if (!awaitState(field == "nickField" ? "nick" : "memText", text))
            throw std::runtime_error("typing into " + field + " did not arrive");
    }

    // Polls the window's state until key has the value.
    bool awaitState(const std::string& key, const std::string& value, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (dump()[key] == value)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void moveAway() { xdo({"mousemove", "1", "1"}); }

    // Waits until the window has written at least n lines.
    bool awaitSent(size_t n, std::chrono::milliseconds timeout = 10s) {
        return child_.waitFor([&](const std::string& o, const std::string&) { return count(o, "\n") >= n; }, timeout);
    }

private:
    static std::vector<std::string> command(const std::vector<std::string>& jvmArgs) {
        std::vector<std::string> argv = {javaPath()};
        argv.insert(argv.end(), jvmArgs.begin(), jvmArgs.end());
        argv.insert(argv.end(), {"-cp", javaBuildDir() + "/ui-probe.jar:" + uiJar(), "UIProbe"});
        return argv;
    }

    static size_t count(const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size()))
            ++n;
        return n;
    }

    Interactive child_;
    size_t dumps_ = 0;
};

using Lines = std::vector<std::string>;

Lines splitLines(const std::string& text) {
    Lines lines;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        if (nl > start)
            lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

TEST(WindowTest, OpensWithItsTitleAndStartingStateAndSaysReadyOnce) {
    Window w;
    auto s = w.dump();
    EXPECT_EQ(s["title"], "Вельдмара | Тарнвик");
    EXPECT_EQ(s["showing"], "true");
    EXPECT_EQ(s["frameIcons"], "16 32 48 128 256");
    EXPECT_EQ(s["barString"], "");
    EXPECT_EQ(s["barValue"], "0");
    EXPECT_EQ(s["stageText"], "");
    EXPECT_EQ(s["percent"], "-1");
    EXPECT_EQ(s["nick"], "");
    EXPECT_EQ(s["memValue"], "1.0");
    EXPECT_EQ(s["memMin"], "0.5");
    EXPECT_EQ(s["memMax"], "32.0");
    EXPECT_EQ(s["memStep"], "0.5");
    EXPECT_EQ(s["memText"], "1 ГБ");
    EXPECT_EQ(s["playEnabled"], "true");
    EXPECT_EQ(s["verifyEnabled"], "true");
    EXPECT_EQ(s["log"], "");
    EXPECT_EQ(s["frameBounds"].substr(s["frameBounds"].find(' ', s["frameBounds"].find(' ') + 1) + 1), "560 360");
    EXPECT_EQ(w.sent(), Lines{"READY"});
}

TEST(WindowTest, ProgressAndStageMakeTheBarText) {
    struct Case {
        Lines lines;
        std::string barString;
        int barValue;
        int percent;
        std::string stageText;
    };
    const std::vector<Case> cases = {
        {{"STAGE|проверяю ассеты", "PROG|42|100"}, "проверяю ассеты   ·   42 %", 420, 42, "проверяю ассеты"},
        {{"STAGE|", "PROG|42|100"}, "42 %", 420, 42, ""},
        {{"STAGE|проверяю ассеты", "PROG|5|0"}, "проверяю ассеты", 0, -1, "проверяю ассеты"},
        {{"STAGE|", "PROG|1|3"}, "33 %", 333, 33, ""},
        {{"STAGE|x", "PROG|5|-1"}, "x", 0, -1, "x"},
        {{"STAGE|", "PROG|x|10"}, "0 %", 0, 0, ""},
        {{"PROG|0|0", "STAGE|a|b"}, "a|b", 0, -1, "a|b"},
        // A new stage keeps the last percentage until the next PROG.
        {{"PROG|1|2", "STAGE|дальше"}, "дальше   ·   50 %", 500, 50, "дальше"},
        // Counts beyond int range are no numbers: 0 of 10.
        {{"STAGE|", "PROG|99999999999|10"}, "0 %", 0, 0, ""},
        // Fields are trimmed before parsing; extra fields are ignored.
        {{"STAGE|", "PROG| 3 | 4 |9"}, "75 %", 750, 75, ""},
        {{"STAGE|s", "PROG|7"}, "s", 0, -1, "s"},
    };
    Window w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        for (const auto& line : c.lines)
            w.send(line);
        auto s = w.dump();
        EXPECT_EQ(s["barString"], c.barString);
        EXPECT_EQ(s["barValue"], std::to_string(c.barValue));
        EXPECT_EQ(s["percent"], std::to_string(c.percent));
        EXPECT_EQ(s["stageText"], c.stageText);
    }
    EXPECT_EQ(w.sent(), Lines{"READY"});
}

TEST(WindowTest, LogLinesAppendAndUnknownKindsChangeNothing) {
    Window w;
    w.send("LOG|первая строка");
    w.send("LOG|a|b");
    w.send("LOG");
    w.send("LOG|последняя");
    auto before = w.dump();
    EXPECT_EQ(before["log"], "первая строка\\na|b\\n\\nпоследняя\\n");
    EXPECT_EQ(before["caretAtEnd"], "true");

    for (const char* ignored : {"log|x", "PROGRESS|1|2", "HELLO", "", " LOG|x", "QUIT ", "CFG-|Bob|4096"})
        w.send(ignored);
    auto after = w.dump();
    EXPECT_EQ(after, before);
    EXPECT_EQ(w.sent(), Lines{"READY"});
}

TEST(WindowTest, StateDisablesBothButtonsAndADisabledButtonSendsNothing) {
    Window w;
    struct Case {
        std::string line;
        std::string enabled;
    };
    for (const Case& c : std::vector<Case>{{"STATE|1|0", "false"},
                                           {"STATE|0|0", "true"},
                                           {"STATE|1", "false"},
                                           {"STATE|2|0", "true"},
                                           {"STATE|1|0", "false"}}) {
        SCOPED_TRACE(c.line);
        w.send(c.line);
        auto s = w.dump();
        EXPECT_EQ(s["playEnabled"], c.enabled);
        EXPECT_EQ(s["verifyEnabled"], c.enabled);
    }
    // Still busy: real clicks on both buttons must not reach the launcher.
    w.send("CFG|Ann|2048|0|8192");
    w.click(w.bounds("play"));
    w.click(w.bounds("verify"));
    // Input reaches the window in order: once later typing has arrived, so have the clicks.
    w.typeInto("nickField", "Ann");
    EXPECT_EQ(w.sent(), Lines{"READY"});

    w.send("STATE|0|0");
    w.dump();
    w.click(w.bounds("play"));
    ASSERT_TRUE(w.awaitSent(3));
    EXPECT_EQ(w.sent(), (Lines{"READY", "SET|Ann|2048", "PLAY"}));
}

TEST(WindowTest, SettingsFillAnEmptyNameAndSnapTheMemory) {
    Window w;
    struct Step {
        std::string line;
        std::string nick, memValue, memMax;
    };
    const std::vector<Step> steps = {
        {"CFG|Ann|3000|16000|8191", "Ann", "2.5", "7.5"},
        {"CFG||abc|0|100", "Ann", "0.5", "0.5"},
        {"CFG|Ann", "Ann", "1.0", "32.0"},
        {"CFG|Zed|100000|0|40000", "Ann", "39.0", "39.0"},
        {"CFG|Zed|100|0|4096", "Ann", "0.5", "4.0"},
        {"CFG|Zed|4096|0|x", "Ann", "4.0", "32.0"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        w.send(step.line);
        auto s = w.dump();
        EXPECT_EQ(s["nick"], step.nick);
        EXPECT_EQ(s["memValue"], step.memValue);
        EXPECT_EQ(s["memMax"], step.memMax);
    }

    // A name the player typed is never overwritten; an emptied field takes the launcher's name again.
    w.typeInto("nickField", "Bob");
    w.send("CFG|Ann|2048|0|8192");
    EXPECT_EQ(w.dump()["nick"], "Bob");
    w.typeInto("nickField", "  ");
    w.send("CFG|Ann|2048|0|8192");
    EXPECT_EQ(w.dump()["nick"], "Ann");
    EXPECT_EQ(w.sent(), Lines{"READY"});
}

TEST(WindowTest, ButtonsSendTheSettingsThenTheRequest) {
    struct Case {
        const char* what;
        std::string cfg;        // what the launcher sent first
        std::string name;       // typed into the name field, when not empty
        std::string memory;     // typed over the memory field's number, when not empty
        std::string committed;  // the memory field's value in GB once it has taken the typed text
        bool leaveField;        // Tab out of the memory field before pressing the button
        bool revisit;           // then click back into it, so that the press takes the focus from it
        const char* button;
        Lines expected;         // after READY
    };
    const std::vector<Case> cases = {
        {"play with a padded name",
         "CFG||2560|0|32768",
         " Ann ",
         "",
         "",
         false,
         false,
         "play",
         {"SET|Ann|2560", "PLAY"}},
        {"verify without a name", "CFG||2560|0|32768", "", "", "", false, false, "verify", {"SET||2560", "VERIFY"}},
        {"verify with a name", "CFG|Ann|1024|0|32768", "", "", "", false, false, "verify", {"SET|Ann|1024", "VERIFY"}},
        {"typed memory is rounded to MB",
         "CFG|Ann|1024|0|32768",
         "",
         "3.3",
         "3.3",
         true,
         false,
         "play",
         {"SET|Ann|3379", "PLAY"}},
        // The click comes before the field's own commit on losing focus: what is shown is what is sent.
        {"typed memory, button pressed at once",
         "CFG|Ann|1024|0|32768",
         "",
         "3.3",
         "",
         false,
         false,
         "play",
         {"SET|Ann|3379", "PLAY"}},
        // The field shows 2.25 GB as "2.2": its value is sent, not its rounded display read back.
        {"typed memory finer than the display",
         "CFG|Ann|1024|0|32768",
         "",
         "2.25",
         "2.25",
         true,
         false,
         "play",
         {"SET|Ann|2304", "PLAY"}},
        {"typed memory finer than the display, field visited again",
         "CFG|Ann|1024|0|32768",
         "",
         "2.25",
         "2.25",
         true,
         true,
         "verify",
         {"SET|Ann|2304", "VERIFY"}},
        {"typed memory that does not parse keeps the last value",
         "CFG|Ann|2048|0|32768",
         "",
         "x",
         "",
         false,
         false,
         "verify",
         {"SET|Ann|2048", "VERIFY"}},
        {"a name with a bar in it goes out as typed",
         "CFG||1024|0|32768",
         "A|nn",
         "",
         "",
         false,
         false,
         "play",
         {"SET|A|nn|1024", "PLAY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Window w;
        w.send(c.cfg);
        w.dump();
        if (!c.name.empty())
            w.typeInto("nickField", c.name);
        if (!c.memory.empty()) {
            // Replace the number and keep the unit (xdotool types Cyrillic by remapping keys on the fly,
            // which the window may read before the new map arrives); every key waits for the caret to
            // show the one before it.
            std::string shown = w.dump()["memText"];
            size_t number = shown.find(' ');  // bytes, and characters too: the number is ASCII
            size_t length = 0;                // characters, which is what the caret counts
            for (unsigned char ch : shown)
                length += (ch & 0xC0) != 0x80;
            w.click(w.bounds("memField"));
            ASSERT_TRUE(w.awaitState("focusOwner", "true"));
            auto caret = [](size_t dot, size_t from, size_t to) { return fmt::format("{} {} {}", dot, from, to); };
            xdo({"key", "End"});
            ASSERT_TRUE(w.awaitState("memCaret", caret(length, length, length)));
            for (size_t i = length; i > number; --i)
                xdo({"key", "Left"});
            ASSERT_TRUE(w.awaitState("memCaret", caret(number, number, number)));
            xdo({"key", "shift+Home"});
            ASSERT_TRUE(w.awaitState("memCaret", caret(0, 0, number)));
            xdo({"type", "--delay", "20", c.memory});
            ASSERT_TRUE(w.awaitState("memText", c.memory + shown.substr(number))) << w.dump()["memText"];
            if (c.leaveField) {
                // Leaving the field commits the typed value.
                xdo({"key", "Tab"});
                ASSERT_TRUE(w.awaitState("memValue", c.committed));
                ASSERT_TRUE(w.awaitState("focusOwner", "false"));
            }
            if (c.revisit) {
                w.click(w.bounds("memField"));
                ASSERT_TRUE(w.awaitState("focusOwner", "true"));
            }
        }
        w.click(w.bounds(c.button));
        ASSERT_TRUE(w.awaitSent(1 + c.expected.size())) << w.child().out();
        std::this_thread::sleep_for(200ms);
        Lines expected = {"READY"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(w.sent(), expected);
    }
}

TEST(WindowTest, PlayWithoutANameAsksForOneAndSendsNothing) {
    Window w;
    w.send("CFG||2048|0|8192");
    w.typeInto("nickField", "   ");
    w.click(w.bounds("play"));
    std::map<std::string, std::string> s;
    for (int i = 0; i < 100 && s["log"].empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        s = w.dump();
    }
    EXPECT_EQ(s["log"], "Укажите имя игрока.\\n");
    EXPECT_EQ(s["playEnabled"], "true");
    EXPECT_EQ(s["verifyEnabled"], "true");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.sent(), Lines{"READY"});
}

TEST(WindowTest, ClosingTheWindowSendsTheSettingsWhenNamedAndExitsAQuarterSecondLater) {
    struct Case {
        std::string cfg;
        Lines expected;
    };
    for (const Case& c :
         std::vector<Case>{{"CFG|Ann|4096|0|8192", {"READY", "SET|Ann|4096"}}, {"CFG||4096|0|8192", {"READY"}}}) {
        SCOPED_TRACE(c.cfg);
        Window w;
        w.send(c.cfg);
        w.dump();
        auto ids = xdo({"search", "--name", "Вельдмара \\| Тарнвик"});
        ASSERT_FALSE(ids.out.empty()) << "window not found by its title";
        std::vector<std::string> args = {javaBuildDir() + "/send-wm-delete"};
        for (auto& id : splitLines(ids.out))
            args.push_back(id);
        auto closedAt = Clock::now();
        auto r = run(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        auto status = w.child().waitExit(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(w.child().exitedAt() - closedAt);
        EXPECT_GE(took.count(), 250);
        EXPECT_LT(took.count(), 5000);
        EXPECT_EQ(w.sent(), c.expected);
    }
}

// The window program on its own, exactly as the launcher starts it: it ends with status 0 on QUIT (with
// its input still open) and at the end of its input.
TEST(WindowTest, QuitOrTheEndOfInputEndsTheProgramWithStatusZero) {
    ensureDisplay(true);
    struct Case {
        const char* what;
        Lines lines;
        bool closeInput;
    };
    for (const Case& c : std::vector<Case>{{"QUIT", {"LOG|bye", "QUIT"}, false},
                                           {"QUIT with the bar text on", {"STAGE|x", "PROG|1|2", "QUIT"}, false},
                                           {"end of input", {"LOG|bye"}, true},
                                           {"end of input at once", {}, true}}) {
        SCOPED_TRACE(c.what);
        Interactive ui({javaPath(), "-Xmx128M", "-cp", uiJar(), "LauncherUI"});
        ASSERT_TRUE(ui.waitForOut("READY\n", 30s)) << ui.err();
        for (const auto& line : c.lines)
            ui.send(line);
        if (c.closeInput)
            ui.closeInput();
        auto status = ui.waitExit(20s);
        ASSERT_TRUE(status.has_value()) << "the window did not end";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(ui.out(), "READY\n");
    }
}

// The window as drawn under Xvfb: the colours of the footer, the log, the buttons and both parts of the
// bar, read from a screenshot of the whole screen (kept in the build tree for a look).
TEST(WindowTest, ScreenshotShowsTheDarkWindowWithItsColours) {
    Window w;
    w.send("CFG|Ann|2048|0|8192");
    w.send("LOG|Готов к запуску. Проверьте имя и объём памяти.");
    w.send("STAGE|проверяю ассеты");
    w.send("PROG|42|100");
    w.moveAway();
    auto s = w.dump();
    ASSERT_EQ(s["barString"], "проверяю ассеты   ·   42 %");
    Rect frame = w.bounds("frame"), play = w.bounds("play"), verify = w.bounds("verify"), bar = w.bounds("bar"),
         log = w.bounds("log");
    std::this_thread::sleep_for(300ms);  // let the last repaint reach the screen

    std::string dir = buildDir() + "/test-artifacts";
    ::mkdir(dir.c_str(), 0755);
    std::string shot = dir + "/launcher-window.png";
    auto r = run({findOnPath("import"), "-window", "root", shot});
    ASSERT_EQ(r.exitStatus, 0) << r.err;

    struct Probe {
        const char* what;
        int x, y;
        int rgb;
    };
    const std::vector<Probe> probes = {
        // "Играть" left of its text, in the 20-pixel padding, away from the rounded corners.
        {"play button", play.x + 8, play.cy(), 0x2E7D32},
        {"verify button", verify.x + 8, verify.cy(), 0x4A4A4A},
        {"bar fill", bar.x + 3, bar.y + 2, 0x6AAE4F},
        {"bar trough", bar.x + bar.w - 4, bar.y + 2, 0x111111},
        {"log area", log.x + log.w - 20, log.y + log.h - 20, 0x141414},
        {"footer", frame.x + 4, frame.y + frame.h - 4, 0x242424},
        {"footer between the buttons' row and the fields", frame.x + 20, play.y - 4, 0x242424},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(pixelAt(shot, p.x, p.y), p.rgb) << fmt::format("at {},{}", p.x, p.y);
    }
    // The fill ends at 42 % of the bar's width.
    int edge = bar.x + bar.w * 42 / 100;
    EXPECT_EQ(pixelAt(shot, edge - 2, bar.y + 1), 0x6AAE4F);
    EXPECT_EQ(pixelAt(shot, edge + 2, bar.y + 1), 0x111111);
}

// The flat buttons' fills as the player sees them: lighter under the pointer, darker while pressed,
// grey when disabled.
TEST(WindowTest, ButtonFillsFollowPointerPressAndState) {
    Window w;
    w.send("CFG|Ann|2048|0|8192");
    Rect play = w.bounds("play"), verify = w.bounds("verify");
    std::string dir = buildDir() + "/test-artifacts";
    ::mkdir(dir.c_str(), 0755);

    struct Case {
        const char* what;
        std::function<void()> act;
        int playFill, verifyFill;
    };
    const std::vector<Case> cases = {
        {"at rest", [&] { w.moveAway(); }, 0x2E7D32, 0x4A4A4A},
        {"pointer over Играть",
         [&] {
             xdo({"mousemove", std::to_string(play.x + 8), std::to_string(play.cy())});
         },
         0x41B247, 0x4A4A4A},
        {"pointer over Проверить файлы",
         [&] {
             xdo({"mousemove", std::to_string(verify.x + 8), std::to_string(verify.cy())});
         },
         0x2E7D32, 0x696969},
        // Pressed, then dragged off: still pressed, not armed, so releasing later sends nothing.
        {"Проверить файлы held down",
         [&] {
             xdo({"mousedown", "1"});
             xdo({"mousemove", "1", "1"});
         },
         0x2E7D32, 0x333333},
        {"busy",
         [&] {
             xdo({"mouseup", "1"});
             w.send("STATE|1|0");
         },
         0x3A3A3A, 0x3A3A3A},
    };
    int shot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        std::string png = fmt::format("{}/launcher-buttons-{}.png", dir, shot++);
        // Repaints follow input on their own schedule: look again until the fills settle.
        int playSeen = -1, verifySeen = -1;
        for (int i = 0; i < 40 && (playSeen != c.playFill || verifySeen != c.verifyFill); ++i) {
            std::this_thread::sleep_for(100ms);
            w.dump();
            ASSERT_EQ(run({findOnPath("import"), "-window", "root", png}).exitStatus, 0);
            playSeen = pixelAt(png, play.x + 8, play.y + 4);
            verifySeen = pixelAt(png, verify.x + 8, verify.y + 4);
        }
        EXPECT_EQ(playSeen, c.playFill) << png;
        EXPECT_EQ(verifySeen, c.verifyFill) << png;
    }
    EXPECT_EQ(w.sent(), Lines{"READY"});
}

namespace {

// Every pixel of a rectangle of a PNG, row by row, as 0xRRGGBB.
std::vector<int> pixelsIn(const std::string& png, const Rect& r) {
    auto out = run({findOnPath("convert"), png, "-crop", fmt::format("{}x{}+{}+{}", r.w, r.h, r.x, r.y), "+repage",
                    "-depth", "8", "rgb:-"})
                   .out;
    std::vector<int> pixels;
    for (size_t i = 0; i + 2 < out.size(); i += 3)
        pixels.push_back((static_cast<unsigned char>(out[i]) << 16) | (static_cast<unsigned char>(out[i + 1]) << 8) |
                         static_cast<unsigned char>(out[i + 2]));
    return pixels;
}

int brightest(int rgb) { return std::max({(rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF}); }

}  // namespace

// The look and feel's own light greys must not show anywhere in the dark window: not in the text of
// disabled buttons (the window's 0x909090, not the look and feel's 0x999999), not in the log's scroll
// bar, not around the memory field's arrows. Nothing there is lighter than the labels' 0x9A9A9A.
TEST(WindowTest, DisabledTextScrollBarAndSpinnerArrowsKeepTheWindowsColours) {
    Window w;
    w.send("CFG|Ann|2048|0|8192");
    for (int i = 1; i <= 60; ++i)
        w.send(fmt::format("LOG|строка {}", i));
    w.send("STATE|1|0");
    w.moveAway();
    ASSERT_TRUE(w.awaitState("scrollBarShowing", "true")) << "the log must be long enough to scroll";
    auto s = w.dump();
    ASSERT_EQ(s["verifyEnabled"], "false");
    Rect play = w.bounds("play"), verify = w.bounds("verify"), scrollBar = w.bounds("scrollBar"), mem = w.bounds("mem"),
         memField = w.bounds("memField");
    // The spinner's part right of its text field: the arrow buttons and whatever frames them.
    Rect arrows{memField.x + memField.w, mem.y, mem.x + mem.w - (memField.x + memField.w), mem.h};
    ASSERT_GT(arrows.w, 0);

    std::string dir = buildDir() + "/test-artifacts";
    ::mkdir(dir.c_str(), 0755);
    std::string shot = dir + "/launcher-window-dark.png";
    struct Area {
        const char* what;
        Rect rect;
        int limit;   // no channel of any pixel above this
        int marker;  // a colour that must be there
    };
    const std::vector<Area> areas = {
        {"Играть, disabled", play, 0x90, 0x909090},
        {"Проверить файлы, disabled", verify, 0x90, 0x909090},
        {"log scroll bar", scrollBar, 0x9A, 0x4A4A4A},
        {"memory field arrows", arrows, 0x9A, 0x4A4A4A},
    };
    // Repaints follow on their own schedule: look again until every area has settled.
    std::vector<std::string> faults;
    for (int attempt = 0; attempt < 40; ++attempt) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(run({findOnPath("import"), "-window", "root", shot}).exitStatus, 0);
        faults.clear();
        for (const auto& a : areas) {
            auto pixels = pixelsIn(shot, a.rect);
            if (pixels.size() != size_t(a.rect.w) * size_t(a.rect.h)) {
                faults.push_back(fmt::format("{}: could not read the pixels", a.what));
                continue;
            }
            auto light = std::find_if(pixels.begin(), pixels.end(), [&](int p) { return brightest(p) > a.limit; });
            if (light != pixels.end())
                faults.push_back(fmt::format("{}: #{:06X} at {},{}", a.what, *light,
                                             a.rect.x + (light - pixels.begin()) % a.rect.w,
                                             a.rect.y + (light - pixels.begin()) / a.rect.w));
            if (std::find(pixels.begin(), pixels.end(), a.marker) == pixels.end())
                faults.push_back(fmt::format("{}: no #{:06X}", a.what, a.marker));
        }
        if (faults.empty())
            break;
    }
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; ")) << " in " << shot;
}

// The protocol is UTF-8 both ways even where the runtime's default charset is not.
TEST(WindowTest, SpeaksUtf8WhateverTheDefaultCharset) {
    Window w({"-Dfile.encoding=ISO-8859-1", "-Dsun.stdout.encoding=ISO-8859-1", "-Dsun.stdin.encoding=ISO-8859-1"});
    w.send("CFG|Аня|2048|0|8192");
    w.send("LOG|Привет, мир");
    w.send("STAGE|проверяю ассеты");
    auto s = w.dump();
    EXPECT_EQ(s["nick"], "Аня");
    EXPECT_EQ(s["log"], "Привет, мир\\n");
    EXPECT_EQ(s["barString"], "проверяю ассеты");
    w.click(w.bounds("play"));
    ASSERT_TRUE(w.awaitSent(3));
    EXPECT_EQ(w.sent(), (Lines{"READY", "SET|Аня|2048", "PLAY"}));
}
