// The boot wrapper in front of the substitute game client, both run on the machine's Java: the window
// marker, the icons on the client's frame, the data-directory redirection and the arguments.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "gui_support.hpp"

using namespace gui;

namespace {

const std::string kMarker = "tarnwick: окно игры открыто";

std::string clientJar(const std::string& variant = "") {
    return javaBuildDir() + "/substitute-client" + (variant.empty() ? "" : "-" + variant) + ".jar";
}

struct Boot {
    std::vector<std::string> jvmArgs;
    std::vector<std::string> args = {"Ann", "-"};
    std::string mode = "exitAfter:2500:0";
    std::string variant;

    Boot& jvm(std::vector<std::string> v) {
        jvmArgs = std::move(v);
        return *this;
    }
    Boot& withArgs(std::vector<std::string> v) {
        args = std::move(v);
        return *this;
    }
    Boot& withMode(std::string m) {
        mode = std::move(m);
        return *this;
    }
    Boot& client(std::string v) {
        variant = std::move(v);
        return *this;
    }
};

ChildResult boot(const Boot& b) {
    ChildOptions o;
    o.argv = {javaPath()};
    o.argv.insert(o.argv.end(), b.jvmArgs.begin(), b.jvmArgs.end());
    o.argv.insert(o.argv.end(), {"-cp", clientJar(b.variant) + ":" + uiJar(), "TarnwickBoot"});
    o.argv.insert(o.argv.end(), b.args.begin(), b.args.end());
    o.env["DISPLAY"] = ensureDisplay();
    o.env["SUBSTITUTE_CLIENT_MODE"] = b.mode;
    o.stdinPath = "/dev/null";
    o.timeout = 60s;
    return runChild(o);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The client's "substitute: key=value" report.
std::map<std::string, std::string> report(const std::string& out) {
    std::map<std::string, std::string> r;
    size_t pos = 0;
    while ((pos = out.find("substitute: ", pos)) != std::string::npos) {
        size_t eol = out.find('\n', pos);
        std::string line = out.substr(pos + 12, eol - pos - 12);
        auto eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
        else
            r[line] = "";
        pos = eol;
    }
    return r;
}

}  // namespace

TEST(BootTest, MarkerIsOneLineOfFortyTwoUtf8BytesWhatEverTheDefaultCharset) {
    ASSERT_EQ(kMarker.size(), 42u);
    for (const std::vector<std::string>& jvm : std::vector<std::vector<std::string>>{
             {}, {"-Dfile.encoding=ISO-8859-1", "-Dsun.stdout.encoding=ISO-8859-1"}}) {
        SCOPED_TRACE(jvm.empty() ? "default charset" : jvm[0]);
        auto r = boot(Boot().jvm(jvm));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(occurrences(r.out, kMarker), 1u) << r.out;
        // A line of its own: the launcher needs only the bytes, but nothing else may be glued to them.
        EXPECT_NE(r.out.find("\n" + kMarker + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(report(r.out)["window"], "shown");
    }
}

TEST(BootTest, IconsGoOnTheClientFrameUnlessSwitchedOff) {
    struct Case {
        std::optional<std::string> icon;  // -Dtarnwick.icon, when given
        bool icons;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                           {"OFF", false},
                                           {"off", false},
                                           {"Off", false},
                                           {"", true},
                                           {"on", true},
                                           {"offf", true}}) {
        SCOPED_TRACE(c.icon ? "tarnwick.icon=" + *c.icon : "no tarnwick.icon");
        Boot b;
        if (c.icon)
            b.jvmArgs.push_back("-Dtarnwick.icon=" + *c.icon);
        auto r = boot(b);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(occurrences(r.out, kMarker), 1u) << r.out;
        auto rep = report(r.out);
        if (c.icons)
            EXPECT_EQ(rep["icons"], "5 16 32 48 128 256") << r.out;
        else
            EXPECT_EQ(rep.count("icons"), 0u) << r.out;
    }
}

TEST(BootTest, NoMarkerWithoutAWindow) {
    struct Case {
        const char* what;
        std::vector<std::string> jvm;
        std::string mode;
        std::string window;  // what the client says about its window
    };
    for (const Case& c : std::vector<Case>{
             {"headless runtime", {"-Djava.awt.headless=true"}, "exitAfter:2000:0", "headless"},
             {"client never opens its window", {}, "noWindow,exitAfter:2000:0", ""},
         }) {
        SCOPED_TRACE(c.what);
        auto r = boot(Boot().jvm(c.jvm).withMode(c.mode));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out.find("окно игры"), std::string::npos) << r.out;
        auto rep = report(r.out);
        EXPECT_EQ(rep["exit"], "0");
        EXPECT_EQ(rep.count("icons"), 0u);
        if (!c.window.empty())
            EXPECT_EQ(rep["window"], c.window);
        else
            EXPECT_EQ(rep.count("window"), 0u);
    }
}

TEST(BootTest, AClientWithoutLwjglDisplayGetsTheMarkerAfterFiveSeconds) {
    ensureDisplay();
    Interactive game({javaPath(), "-cp", clientJar("nodisplay") + ":" + uiJar(), "TarnwickBoot", "Ann", "-"},
                     {{"SUBSTITUTE_CLIENT_MODE", "exitAfter:8000:0"}});
    // The watcher starts before the client class is even loaded, so the client's first line comes after
    // it: the marker is due five seconds after that line at the latest, and never within five seconds
    // of the process start.
    ASSERT_TRUE(game.waitForOut("substitute: mode=", 15s)) << game.out() << game.err();
    auto clientUp = Clock::now();
    ASSERT_TRUE(game.waitForOut(kMarker + "\n", 15s)) << game.out() << game.err();
    auto markedAt = Clock::now();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_GE(duration_cast<milliseconds>(markedAt - game.startedAt()).count(), 5000);
    EXPECT_LT(duration_cast<milliseconds>(markedAt - clientUp).count(), 5000 + 1000);
    // Its window was up long before: the fixed pause, not the window, decided.
    EXPECT_NE(game.out().find("substitute: window=shown"), std::string::npos);
    auto status = game.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(occurrences(game.out(), kMarker), 1u);
}

TEST(BootTest, DataDirectoryIsPointedAtTheGameDirectory) {
    TempDir tmp;
    std::string home = tmp / "home";
    std::string game = tmp / "deep/game dir";  // missing, with a space: created by the wrapper
    struct Case {
        const char* what;
        std::optional<std::string> dir;  // -Dtarnwick.dir, when given
        std::string dataDir;             // where the client keeps its data
        std::string message;             // the wrapper's line on standard error, or none
    };
    const std::vector<Case> cases = {
        {"redirected", game, game, "tarnwick: каталог игры — " + game + "\n"},
        {"no property", std::nullopt, home + "/.minecraft", ""},
        {"empty property", "", home + "/.minecraft", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Boot b;
        b.jvmArgs = {"-Djava.awt.headless=true", "-Duser.home=" + home};
        if (c.dir)
            b.jvmArgs.push_back("-Dtarnwick.dir=" + *c.dir);
        b.mode = "exit:0";
        auto r = boot(b);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(report(r.out)["dataDir"], c.dataDir);
        EXPECT_EQ(readTextFile(c.dataDir + "/substitute-was-here.txt"), "Ann\n-\n");
        if (c.message.empty())
            EXPECT_EQ(r.err.find("tarnwick:"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(game + "/.minecraft"));
}

TEST(BootTest, ClientsThatCannotBeRedirectedAreReportedAndStillStart) {
    TempDir tmp;
    std::string game = tmp / "game";
    struct Case {
        std::string variant;
        std::string message;
        std::map<std::string, std::string> client;  // what the client then reports
    };
    const std::vector<Case> cases = {
        {"nofield",
         "tarnwick: в клиенте не нашлось статического поля File — каталог игры подменить нечем\n",
         {{"nofield args", "2"}}},
        // Only the first static File field is set; the getter reads the second, so the check says so.
        {"twofields",
         "tarnwick: каталог игры не подменился, клиент считает своим /elsewhere\n",
         {{"first", game}, {"second", "/elsewhere"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        auto r = boot(Boot().jvm({"-Djava.awt.headless=true", "-Dtarnwick.dir=" + game}).client(c.variant));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, c.message);
        auto rep = report(r.out);
        for (auto& [k, v] : c.client)
            EXPECT_EQ(rep[k], v) << r.out;
    }
}

TEST(BootTest, ArgumentsReachTheClientUnchanged) {
    const std::vector<std::vector<std::string>> cases = {
        {"Ann", "-"},
        {},
        {"", "два слова", "  padded  ", "a|b", "-"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        auto r = boot(Boot().jvm({"-Djava.awt.headless=true"}).withArgs(args).withMode("exit:0"));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        auto rep = report(r.out);
        EXPECT_EQ(rep["args"], std::to_string(args.size()));
        for (size_t i = 0; i < args.size(); ++i)
            EXPECT_EQ(rep["arg" + std::to_string(i)], args[i]);
    }
}

TEST(BootTest, TheClientsOwnFailuresEndTheGameProcess) {
    struct Case {
        const char* what;
        std::string classpath;
        std::string mode;
        int status;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {"no client on the class path", uiJar(), "exit:0", 1,
              "ClassNotFoundException: net.minecraft.client.Minecraft"},
             {"client exits with a status", clientJar() + ":" + uiJar(), "exit:3", 3,
              "failing on purpose with status 3"},
         }) {
        SCOPED_TRACE(c.what);
        ChildOptions o;
        o.argv = {javaPath(), "-Djava.awt.headless=true", "-cp", c.classpath, "TarnwickBoot", "Ann", "-"};
        o.env["SUBSTITUTE_CLIENT_MODE"] = c.mode;
        o.stdinPath = "/dev/null";
        auto r = runChild(o);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The watcher waits for the window, not for a fixed time: a window that comes up late gets the marker
// at the next check after it, a quarter of a second apart.
TEST(BootTest, MarkerFollowsALateWindowWithinOneCheck) {
    ensureDisplay();
    Interactive game({javaPath(), "-cp", clientJar() + ":" + uiJar(), "TarnwickBoot", "Ann", "-"},
                     {{"SUBSTITUTE_CLIENT_MODE", "windowAfter:2000,exitAfter:5000:0"}});
    ASSERT_TRUE(game.waitForOut("substitute: mode=", 15s)) << game.err();
    auto clientUp = Clock::now();
    ASSERT_TRUE(game.waitForOut("substitute: window=shown", 15s)) << game.out() << game.err();
    auto shownAt = Clock::now();
    ASSERT_TRUE(game.waitForOut(kMarker + "\n", 5s)) << game.out();
    auto markedAt = Clock::now();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_GE(duration_cast<milliseconds>(markedAt - clientUp).count(), 2000);
    EXPECT_LE(duration_cast<milliseconds>(markedAt - shownAt).count(), 250 + 500);
    auto status = game.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(occurrences(game.out(), kMarker), 1u);
}
