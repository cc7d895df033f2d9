// "-nogui" from start to a running game, with the built launcher against the local world
// (tools/world, small variant, served by nginx on 127.0.0.1) and the substitute game client, whose
// behaviour SUBSTITUTE_CLIENT_MODE selects. The game is left running by the launcher, so every test
// finds it through /proc and takes its process group down itself.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testutil.hpp"

namespace {

using namespace std::chrono_literals;

// The UTF-8 byte-order mark. The tests expect it at offset 0 of game.log, ahead of the first line
// the game side writes.
const std::string bom = "\xEF\xBB\xBF";
const std::string marker = "tarnwick: окно игры открыто";
// Holds its final newline, so comparing it with the end of the launcher's output also proves that
// nothing was printed after it.
const std::string closingLine = "игра запущена, лаунчер больше не нужен\n";
const std::string serverHost = "127.0.0.1:25565";  // what the world's manifest names

// Splits at newlines and drops them. "a\n\nb\n" gives "a", "" and "b": empty lines inside the text
// stay, but a final newline adds no empty element, so back() is the last line printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The kernel ends each argument with a NUL byte, so "java\0-cp\0" gives two arguments. A process
// with an empty cmdline, such as a kernel thread, gives an empty list.
std::vector<std::string> cmdlineOf(pid_t pid) {
    std::string raw = readTextFile(fmt::format("/proc/{}/cmdline", pid));
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        // An unterminated last argument runs to the end of the text; start then lands past
        // raw.size() and the loop ends.
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The game of one game directory: the process whose command line points the wrapper at it.
std::optional<pid_t> findGame(const std::string& gameDir) {
    // Compared with whole arguments, so a folder whose path merely begins the same does not match.
    // The launcher passes this property with and without the wrapper, so -nowrapper games are
    // found too.
    const std::string wanted = "-Duser.home=" + gameDir;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only the process folders: strtol stops at the first non-digit, so "1234" ends at
        // the NUL while "self" leaves end at the "s".
        if (*end != '\0' || pid <= 0)
            continue;
        for (const auto& arg : cmdlineOf(pid_t(pid)))
            if (arg == wanted)
                found = pid_t(pid);
    }
    ::closedir(proc);
    return found;
}

// Takes a game that a test left running down with its whole process group.
struct GameReaper {
    // Looked up once, right after play() returns. Empty when no game was found, and then the
    // destructor sends nothing.
    std::optional<pid_t> pid;
    // The negative pid addresses the whole group, which works because the game leads a group
    // numbered like itself. A failed ASSERT returns from the test early, so the reaper has to be
    // built before the first one, or the game would stay behind.
    ~GameReaper() {
        if (pid)
            ::kill(-*pid, SIGKILL);
    }
};

// One generated world and its server are shared by the whole suite, while dir_ belongs to a single
// test. Each test therefore plays into a folder without an install and downloads from the same
// server.
class PlayEndToEnd : public ::testing::Test {
protected:
    // A failed ASSERT here only leaves this function. serverEnv_ then stays empty, which is what
    // SetUp looks for.
    static void SetUpTestSuite() {
        client_ = buildDir() + "/java/substitute-client.jar";
        world_ = new TempDir();
        ChildOptions gen;
        gen.argv = {"/usr/bin/python3", sourceDir() + "/tools/world/world.py",
                    "generate",         *world_ / "w",
                    "--variant",        "small",
                    "--client",         client_};
        ChildResult g = runChild(gen);
        ASSERT_EQ(g.exitStatus, 0) << g.out << g.err;
        ChildOptions start = gen;
        start.argv = {"/usr/bin/python3", sourceDir() + "/tools/world/world.py", "start", *world_ / "w"};
        ChildResult s = runChild(start);
        ASSERT_EQ(s.exitStatus, 0) << s.out << s.err;
        // Cuts at the first "=", so a value may hold more of them: "A=b=c" stores "b=c" under "A".
        // Lines without "=" are passed over.
        for (const auto& l : lines(readTextFile(*world_ / "w/server.env"))) {
            auto eq = l.find('=');
            if (eq != std::string::npos)
                serverEnv_[l.substr(0, eq)] = l.substr(eq + 1);
        }
    }
    static void TearDownTestSuite() {
        // The stop command names the folder through world_, so it has to run before the delete.
        // Its result is ignored, since no test is left to use the world.
        if (world_) {
            ChildOptions stop;
            stop.argv = {"/usr/bin/python3", sourceDir() + "/tools/world/world.py", "stop", *world_ / "w"};
            (void)runChild(stop);
        }
        delete world_;
        world_ = nullptr;
    }

    // A fatal failure in SetUp keeps the test body from running, so a missing jar or world is
    // reported as such and not as a puzzling launcher error.
    void SetUp() override {
        ASSERT_TRUE(fileExists(client_)) << "build the substitute_client target first";
        ASSERT_TRUE(serverEnv_.count("TARNWICK_BASE_URL")) << "the local world did not start";
    }

    // What one play varies. Tests fill it with designated initializers, which must follow the
    // order of the fields: mode, args, timings, display, url.
    struct PlayRun {
        std::string mode;                 // SUBSTITUTE_CLIENT_MODE
        std::vector<std::string> args = {};  // after -nogui -name Ann -dir -url
        // A game that runs forever without a display makes the launcher sit out the whole start
        // window, so the default is short. Tests that wait for an exit or for the marker set a
        // longer one.
        std::string timings = "retry=10ms,startWindow=1500ms";
        bool display = false;
        std::string url = "";             // empty: the world's distribution
    };

    // Runs the launcher to its end and returns its status and output. A game it started may still
    // be running then, so the caller needs a GameReaper.
    ChildResult play(const PlayRun& p) {
        ChildOptions o;
        o.argv = {launcherPath(), "-nogui", "-name", "Ann",
                  "-dir",         game(),   "-url",  p.url.empty() ? serverEnv_["TARNWICK_BASE_URL"] : p.url};
        // The extra arguments come after the fixed ones. A test can thus pass a second -dir, and
        // the server list cases depend on that later one being used.
        o.argv.insert(o.argv.end(), p.args.begin(), p.args.end());
        // An entry of nullopt removes the variable. Proxy settings taken over from the calling
        // shell could otherwise catch the requests meant for 127.0.0.1.
        o.env = {
            {"TARNWICK_VERSION_LIST_URL", serverEnv_["TARNWICK_VERSION_LIST_URL"]},
            {"TARNWICK_ASSET_STORE_URL", serverEnv_["TARNWICK_ASSET_STORE_URL"]},
            {"TARNWICK_TIMINGS", p.timings},
            {"SUBSTITUTE_CLIENT_MODE", p.mode},
            {"HOME", dir_.path()},
            {"http_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
        };
        // Without a display the boot wrapper sees a headless runtime and never prints the marker.
        if (!p.display)
            o.env["DISPLAY"] = std::nullopt;
        o.stdinPath = "/dev/null";
        // Must stay above the longest start window in use, 60 s. A launcher that misses the marker
        // then still returns by itself and fails on the measured lag.
        o.timeout = 120s;
        return runChild(o);
    }

    std::string game() const { return dir_ / "game"; }
    std::string gameLog() const { return dir_ / "game/logs/game.log"; }

    // These are static because SetUpTestSuite runs before any fixture object exists. The world is
    // held by pointer so that it can be created there and removed in TearDownTestSuite.
    static TempDir* world_;
    static std::string client_;
    static std::map<std::string, std::string> serverEnv_;
    TempDir dir_;
};

TempDir* PlayEndToEnd::world_ = nullptr;
std::string PlayEndToEnd::client_;
std::map<std::string, std::string> PlayEndToEnd::serverEnv_;

// A two-byte big-endian length, then the bytes: "name" becomes 00 04 and its four letters. The
// length counts bytes, so "Мой сервер" gets 00 13, which is 19: nine letters of two bytes and a
// space. It must fit in 16 bits. The braces matter too, as std::string(a, b) would mean a copies
// of b.
std::string nbtString(const std::string& s) { return std::string{char(s.size() >> 8), char(s.size() & 0xff)} + s; }

TEST_F(PlayEndToEnd, HeadlessFirstPlayInstallsListsTheServerAndLeavesTheGameRunning) {
    ChildResult r = play({.mode = "runForever"});
    GameReaper reaper{findGame(game())};
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("каталог игры: " + game() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("сервер " + serverHost + " добавлен в список\n"), std::string::npos) << r.out;
    // The newlines on both sides require the words to stand as a line of their own.
    EXPECT_NE(r.out.find("\nзапускаю игру\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" МБ памяти, игрок Ann\n"), std::string::npos) << r.out;
    // Fatal, because for a shorter output the subtraction below would wrap around and substr would
    // throw.
    ASSERT_GE(r.out.size(), closingLine.size());
    EXPECT_EQ(r.out.substr(r.out.size() - closingLine.size()), closingLine) << "the closing line comes last";

    // servers.dat from nothing, byte for byte (the two entries of the server may come in either order).
    const std::string head =
        std::string("\x0a\x00\x00", 3) + "\x09" + nbtString("servers") + std::string("\x0a\x00\x00\x00\x01", 5);
    const std::string nameEntry = "\x08" + nbtString("name") + nbtString("Tarnwick");
    const std::string ipEntry = "\x08" + nbtString("ip") + nbtString(serverHost);
    // The length is spelled out because a plain literal would end at its first NUL. One byte
    // closes the server's entry, the other the root.
    const std::string tail("\x00\x00", 2);
    std::string dat = readTextFile(game() + "/servers.dat");
    EXPECT_TRUE(dat == head + nameEntry + ipEntry + tail || dat == head + ipEntry + nameEntry + tail);

    // Still running, in a process group of its own (the launcher led another one and has gone).
    ASSERT_TRUE(reaper.pid) << "no game process for " << game();
    pid_t pid = *reaper.pid;
    // Signal 0 delivers nothing; the call only reports whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    // Group number equal to pid means the game leads its group. The kill(-pid) below and in
    // GameReaper relies on this, and the next check shows that the group is not the test runner's
    // own.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());

    std::string log = readTextFile(gameLog());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(log.rfind(bom, 0), 0u) << "the game log starts with the byte-order mark";
    EXPECT_NE(log.find("substitute: window=headless\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(marker), std::string::npos) << "started by the window's end, not by a marker";

    // A second play over the finished install: the old game log moves aside, the list stays as it is.
    ::kill(-pid, SIGKILL);
    // Waits at most 100 times 20 ms, two seconds, for the killed process to disappear. The old log
    // is read only afterwards, because until then the game could still be writing to it.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    std::string firstLog = readTextFile(gameLog());
    ChildResult again = play({.mode = "runForever"});
    GameReaper second{findGame(game())};
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_EQ(readTextFile(dir_ / "game/logs/game.prev.log"), firstLog);
    // The mark followed at once by the wrapper's first line shows that the log was begun anew and
    // not appended to.
    EXPECT_EQ(readTextFile(gameLog()).rfind(bom + "tarnwick: каталог игры — " + game() + "\n", 0), 0u);
    EXPECT_EQ(again.out.find("в список"), std::string::npos) << "nothing to add or correct the second time";
    EXPECT_EQ(readTextFile(game() + "/servers.dat"), dat);
}

// After a run that downloaded everything over HTTP, the game holds its three standard streams and
// nothing of the launcher's: no connection, no wake-up socket pair, no pipe, no launcher file. Every
// other descriptor is one the Java runtime opened for itself (its modules, the class path's jars).
TEST_F(PlayEndToEnd, GameInheritsOnlyItsStandardStreamsFromADownloadingRun) {
    ChildResult r = play({.mode = "runForever"});
    GameReaper reaper{findGame(game())};
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    // Fatal, because the descriptor checks mean something only if this run really downloaded and
    // so had connections and part files to leak.
    ASSERT_NE(r.out.find("\nзапускаю игру\n"), std::string::npos) << "a run that installed: " << r.out;
    ASSERT_TRUE(reaper.pid) << "no game process for " << game();
    const std::string fdDir = fmt::format("/proc/{}/fd", *reaper.pid);
    // Names what a descriptor of the game points at. readlink adds no terminating NUL, so the
    // string is built from the returned length; a failed call gives an empty string.
    auto target = [&](const std::string& fd) {
        char buf[4096];
        ssize_t n = ::readlink((fdDir + "/" + fd).c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, size_t(n));
    };
    EXPECT_EQ(target("0"), "/dev/null");
    // Both output streams lead to the same file, so error output of the game lands in the log as
    // well.
    EXPECT_EQ(target("1"), gameLog());
    EXPECT_EQ(target("2"), gameLog());
    std::vector<std::string> held;
    for (const auto& fd : listDir(fdDir)) {
        const std::string t = target(fd);
        held.push_back(fd + " -> " + t);
        // Descriptors 0 to 2 were compared exactly above. They have to be skipped here, since 1
        // and 2 rightly point into logs/, which the checks below forbid for the others.
        if (std::stoi(fd) < 3 || t.empty())
            continue;  // empty: closed between the listing and the look
        // The kernel shows these objects as a kind and a number, such as "socket:[4242]", and not
        // as a path, so the prefix is enough to tell them.
        EXPECT_FALSE(t.starts_with("socket:") || t.starts_with("pipe:") || t.starts_with("anon_inode:"))
            << "fd " << fd << " -> " << t;
        EXPECT_FALSE(t.starts_with(game() + "/logs/") || t.starts_with(game() + "/cache/") ||
                     t.find(".part-") != std::string::npos || t == game() + "/launcher.json")
            << "fd " << fd << " -> " << t;
        EXPECT_FALSE(t.starts_with("/dev/pts/") || t.starts_with("/dev/tty")) << "fd " << fd;
    }
    // Stored in the gtest report, so the complete list can be read after a passing run too.
    RecordProperty("game_fds", fmt::format("{}", fmt::join(held, "; ")));
}

TEST_F(PlayEndToEnd, WithADisplayTheMarkerEndsTheWaitAtTheNextPoll) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display: the suite runs under xvfb-run";
    // A start window far longer than the game needs: only the marker can end the wait early.
    std::optional<ChildResult> result;
    // Written by the launcher thread after play() has returned and read only after join().
    std::chrono::steady_clock::time_point done;
    std::thread launcher([&] {
        result = play({.mode = "runForever", .timings = "retry=10ms,startWindow=60s", .display = true});
        done = std::chrono::steady_clock::now();
    });
    std::optional<std::chrono::steady_clock::time_point> markerSeen;
    while (!result) {
        // Only the first sighting is kept. The log is looked at about every 5 ms, so the time
        // noted can trail the real writing by about that much, which makes the lag look slightly
        // smaller.
        if (!markerSeen && readTextFile(gameLog()).find(marker) != std::string::npos)
            markerSeen = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5ms);
    }
    launcher.join();
    GameReaper reaper{findGame(game())};
    ASSERT_EQ(result->exitStatus, 0) << result->out << result->err;
    EXPECT_NE(result->out.find(closingLine), std::string::npos);
    // Fatal, because the optional is dereferenced in the next step.
    ASSERT_TRUE(markerSeen) << "the launcher returned before the marker was written";
    // Marker seen at 3.000 s and launcher back at 3.140 s gives 140 ms. A launcher that waited out
    // its 60 s window would be far beyond the limit.
    auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(done - *markerSeen);
    // One 100 ms poll, plus the exit of a sanitizer build on a busy two-core machine.
    EXPECT_LT(lag.count(), 1000) << "marker seen " << lag.count() << " ms after it appeared";
    RecordProperty("marker_to_exit_ms", std::to_string(lag.count()));
    ASSERT_TRUE(reaper.pid);
    EXPECT_EQ(::getpgid(*reaper.pid), *reaper.pid);
}

TEST_F(PlayEndToEnd, GameFailingInsideTheWindowShowsItsLogTailAndEndsWithStatusOne) {
    // The game ends after one second, deep inside the 20 s window, so the launcher has to notice
    // the exit itself. The default window would leave only half a second to spare on a slow
    // machine.
    ChildResult r = play({.mode = "exitAfter:1000:1", .timings = "retry=10ms,startWindow=20s"});
    GameReaper reaper{findGame(game())};
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    // The whole error stream is compared, so any further message on it fails the test.
    EXPECT_EQ(r.err,
              "\nОШИБКА: игра завершилась сразу после запуска: exit status 1 (подробности в " + gameLog() + ")\n");
    EXPECT_EQ(r.out.find(closingLine), std::string::npos);

    // What the launcher printed after "запускаю игру: ..." is the log's last twelve lines, indented.
    std::vector<std::string> logLines;
    // Empty lines are dropped before counting, so the twelve expected lines are the last non-empty
    // ones, each with the two spaces the launcher puts before them.
    for (auto& l : lines(readTextFile(gameLog())))
        if (!l.empty())
            logLines.push_back("  " + l);
    // Fatal, because end() - 12 on a shorter list would point before its beginning.
    ASSERT_GE(logLines.size(), 12u);
    std::vector<std::string> wantTail(logLines.end() - 12, logLines.end());
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 12u) << r.out;
    EXPECT_EQ(std::vector<std::string>(out.end() - 12, out.end()), wantTail) << r.out;
    // The last two lines are also checked as literal text, so the test does not rest only on
    // comparing the output with the log file.
    EXPECT_EQ(out.back(), "  substitute: exit=1");
    EXPECT_EQ(out[out.size() - 2], "  substitute: failing on purpose with status 1");
}

// The third outcome, between a start and a failure: status 0 and an empty error stream, but no
// closing line, because no game is left running.
TEST_F(PlayEndToEnd, GameEndingCleanlyInsideTheWindowIsNoErrorAndNoStart) {
    ChildResult r = play({.mode = "exitAfter:1000:0", .timings = "retry=10ms,startWindow=20s"});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(closingLine), std::string::npos) << r.out;
    // Shows that the client ran and ended by itself, so the closing line is not missing merely
    // because nothing was launched.
    EXPECT_NE(readTextFile(gameLog()).find("substitute: exit=0"), std::string::npos);
}

TEST_F(PlayEndToEnd, SwitchesShapeTheGameCommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        // Decides the expected main class, whether launcher-ui.jar ends the class path, and where
        // the client keeps its data.
        bool wrapper;
        // Whether the icon property is expected. It is false for -nowrapper even when -noicon was
        // given too.
        bool iconOff;
        std::string logged;
    };
    const Case cases[] = {
        {"no icon", {"-noicon"}, true, true, "иконка окна отключена ключом -noicon\n"},
        {"no wrapper ignores no icon",
         {"-nowrapper", "-noicon"},
         false,
         false,
         "обёртка отключена ключом -nowrapper: игра заведёт внутри каталога свой .minecraft\n"},
        {"no wrapper",
         {"-nowrapper"},
         false,
         false,
         "обёртка отключена ключом -nowrapper: игра заведёт внутри каталога свой .minecraft\n"},
    };
    // The cases share one game folder, so the later ones play over the first one's install. The
    // reaper lives inside the loop body, so the game of one case is killed before the next play
    // begins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-mem", "2048"});
        ChildResult r = play({.mode = "runForever", .args = args});
        GameReaper reaper{findGame(game())};
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
        if (!c.iconOff) {
            EXPECT_EQ(r.out.find("иконка"), std::string::npos) << r.out;
        }
        ASSERT_TRUE(reaper.pid);

        // The exact argument list, read from the running game.
        std::vector<std::string> cmd = cmdlineOf(*reaper.pid);
        // The comparison starts at the memory switch that "-mem 2048" produces; whatever stands
        // before it on the command line is not checked.
        auto from = std::find(cmd.begin(), cmd.end(), "-Xmx2048M");
        ASSERT_NE(from, cmd.end()) << "no -Xmx in the game's command line";
        std::vector<std::string> got(from, cmd.end());
        const std::string g = game();
        std::vector<std::string> want = {"-Xmx2048M",
                                         "-Xms512M",
                                         "-Djava.library.path=" + g + "/natives/1.5.1",
                                         "-Dorg.lwjgl.librarypath=" + g + "/natives/1.5.1",
                                         "-Dtarnwick.dir=" + g,
                                         "-Duser.home=" + g};
        if (c.iconOff)
            want.push_back("-Dtarnwick.icon=off");
        want.push_back("-cp");
        // At this point want ends with "-cp", so its size is the index of the class path. Without
        // the icon property that is 7, and got needs at least 11 entries: those seven, the class
        // path, the main class, "Ann" and "-".
        ASSERT_GT(got.size(), want.size() + 3);
        std::string cp = got[want.size()];
        // Copied from the game's own list, so the comparison below says nothing about it. The
        // checks of its beginning and end do that.
        want.push_back(cp);
        want.insert(want.end(), {c.wrapper ? "TarnwickBoot" : "net.minecraft.client.Minecraft", "Ann", "-"});
        EXPECT_EQ(got, want);
        EXPECT_EQ(cp.rfind(g + "/client/", 0), 0u) << "the client jar comes first: " << cp;
        const std::string uiJar = ":" + g + "/launcher-ui.jar";
        // The size is tested first because the subtraction would wrap around for a shorter class
        // path.
        bool endsWithUiJar = cp.size() > uiJar.size() && cp.substr(cp.size() - uiJar.size()) == uiJar;
        EXPECT_EQ(endsWithUiJar, c.wrapper) << cp;

        // And what the client itself saw.
        std::string log;
        // The launcher can return before the client has printed all this, so the log is read again
        // for up to 200 times 25 ms, five seconds. If the line never comes, the checks below fail
        // and show the log.
        for (int i = 0; i < 200 && log.find("substitute: dataDir=") == std::string::npos; ++i) {
            std::this_thread::sleep_for(25ms);
            log = readTextFile(gameLog());
        }
        EXPECT_NE(log.find("substitute: arg0=Ann\nsubstitute: arg1=-\n"), std::string::npos) << log;
        EXPECT_NE(
            log.find(c.iconOff ? "substitute: prop.tarnwick.icon=off\n" : "substitute: prop.tarnwick.icon unset\n"),
            std::string::npos)
            << log;
        EXPECT_NE(log.find("substitute: env.APPDATA=" + g + "\n"), std::string::npos) << log;
        // APPDATA is the game folder in both cases. Without the wrapper the client makes its
        // .minecraft below it, with the wrapper it uses the folder itself.
        EXPECT_NE(log.find("substitute: dataDir=" + (c.wrapper ? g : g + "/.minecraft") + "\n"), std::string::npos)
            << log;
    }
}

// A servers.dat holding one server: the entries in the order given.
std::string serverList(const std::string& name, const std::string& host) {
    // A root compound with an empty name (0a 00 00), then a list (09) called "servers" whose
    // elements are compounds (0a) and whose four-byte count is 1. Each 08 opens a string entry.
    // The pieces with NUL bytes need their explicit lengths 3, 5 and 2.
    return std::string("\x0a\x00\x00", 3) + "\x09" + nbtString("servers") + std::string("\x0a\x00\x00\x00\x01", 5) +
        "\x08" + nbtString("name") + nbtString(name) + "\x08" + nbtString("ip") + nbtString(host) +
        std::string("\x00\x00", 2);
}

TEST_F(PlayEndToEnd, ServerListOutcomesNeverStopTheGame) {
    // A distribution without a server: the same files behind a manifest that names none.
    std::string plain = world_->path() + "/w/www/dist-noserver";
    if (!fileExists(plain)) {
        auto manifest = nlohmann::json::parse(readTextFile(world_->path() + "/w/www/dist/manifest.json"));
        manifest.erase("server");
        writeTextFile(plain + "/manifest.json", manifest.dump(2));
        // A relative link is resolved from the folder that holds it, so this one leads to
        // www/dist/java. The manifest has to be written first, as that is the step that brings the
        // folder into being.
        ASSERT_EQ(::symlink("../dist/java", (plain + "/java").c_str()), 0);
        ASSERT_EQ(::symlink("../dist/client", (plain + "/client").c_str()), 0);
    }
    std::string plainURL = serverEnv_["TARNWICK_BASE_URL"];
    // Swaps the last path segment, turning ".../dist" into ".../dist-noserver". This needs a base
    // URL without a slash at its end.
    plainURL = plainURL.substr(0, plainURL.rfind('/')) + "/dist-noserver";

    struct Case {
        const char* name;
        std::optional<std::string> before;  // servers.dat before the play
        std::string url;                    // empty: the world's distribution
        std::string logged;                 // the one server-list line, or empty for none
        // Empty has two meanings. If there was no file before, none may exist afterwards; if there
        // was one, its content is not compared in the loop, and the renamed entry is read back at
        // the end of the test.
        std::optional<std::string> after;   // servers.dat after the play
    };
    // Four bytes and the seven letters of "garbage" make 11; without the length the string would
    // end at the NUL. The first byte, 1f, is the 31 named in the expected message.
    const std::string damaged("\x1f\x8b\x08\x00garbage", 11);  // gzip where the root tag should be
    const Case cases[] = {
        {"no server in the manifest", std::nullopt, plainURL, "", std::nullopt},
        {"already listed", serverList("Tarnwick", serverHost), "", "", serverList("Tarnwick", serverHost)},
        {"listed in capitals", serverList("TARNWICK", serverHost), "",
         "имя сервера " + serverHost + " в списке поправлено\n", std::nullopt},
        {"listed under the player's own name", serverList("Мой сервер", serverHost), "", "",
         serverList("Мой сервер", serverHost)},
        {"damaged", damaged, "", "список серверов не тронут: неожиданный корневой тег 31\n", damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no server list or game is carried over from the one
        // before.
        TempDir own;
        std::string g = own / "game";
        if (c.before)
            writeTextFile(g + "/servers.dat", *c.before);
        ChildResult r = play({.mode = "runForever", .args = {"-dir", g}, .url = c.url});
        GameReaper reaper{findGame(g)};
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(closingLine), std::string::npos) << r.out;
        EXPECT_TRUE(reaper.pid);
        if (c.logged.empty()) {
            // Fragments of the three kinds of message: list left alone, server added, name
            // corrected.
            for (const char* word : {"список серверов", "в список", "в списке"})
                EXPECT_EQ(r.out.find(word), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
        }
        if (c.after) {
            EXPECT_EQ(readTextFile(g + "/servers.dat"), *c.after);
        } else if (!c.before) {
            EXPECT_FALSE(fileExists(g + "/servers.dat"));
        }
    }
    // The corrected name, read back: the rewrite may order the two entries either way.
    TempDir own;
    std::string g = own / "game";
    writeTextFile(g + "/servers.dat", serverList("TARNWICK", serverHost));
    ChildResult r = play({.mode = "runForever", .args = {"-dir", g}});
    GameReaper reaper{findGame(g)};
    std::string dat = readTextFile(g + "/servers.dat");
    // The value's length follows the key's letters directly, so this match ties the new name to
    // the "name" entry and not just to some place in the file.
    EXPECT_NE(dat.find(nbtString("name") + nbtString("Tarnwick")), std::string::npos);
    EXPECT_EQ(dat.find("TARNWICK"), std::string::npos);
}

TEST_F(PlayEndToEnd, PreparationFailureStopsBeforeTheLaunchButAfterTheFold) {
    // Puts a settings file where a game played without the wrapper would have left it, in a
    // .minecraft inside the game folder.
    writeTextFile(game() + "/.minecraft/options.txt", "fov:70\n");
    ChildResult r = play({.mode = "runForever", .url = "http://127.0.0.1:9/nothing-listens"});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    // Only the beginning is compared, because the rest depends on how the connection failed.
    EXPECT_EQ(r.err.rfind("\nОШИБКА: манифест недоступен: ", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("перенёс настроек из .minecraft: 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(readTextFile(game() + "/options.txt"), "fov:70\n");
    EXPECT_FALSE(fileExists(game() + "/.minecraft"));
    EXPECT_EQ(r.out.find("запускаю игру"), std::string::npos) << r.out;
    // No log means that the launch was never reached, which is also why this test needs no reaper.
    EXPECT_FALSE(fileExists(game() + "/logs/game.log"));
}

} // namespace
