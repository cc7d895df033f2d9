// The game launch against real Java processes: a tiny client compiled here with javac stands in for
// the game, and its name argument picks what it does (print the marker late, fail, exit cleanly, idle).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "launch.hpp"
#include "output.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

// Drives run() with a Java client that writes down how it was started, in the file named by
// CLIENT_REPORT, and then behaves as its first argument says. The fixture compiles that client,
// captures the launcher's own output in a file and ends a game that is still running. A test sets
// the shared timings and CLIENT_REPORT before run(), since the client inherits the environment,
// and calls report() afterwards, which also records the pid that the teardown needs. Argument
// building, log tailing and the marker search are checked separately, without a process.
const char* clientSource = R"JAVA(
package net.minecraft.client;

import java.io.*;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;

public class Minecraft {
    public static void main(String[] args) throws Exception {
        PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
        List<String> seen = new ArrayList<>();
        seen.add("pid=" + ProcessHandle.current().pid());
        seen.add("cwd=" + System.getProperty("user.dir"));
        seen.add("APPDATA=" + System.getenv("APPDATA"));
        seen.add("stdin=" + System.in.read());
        for (String a : ManagementFactory.getRuntimeMXBean().getInputArguments()) seen.add("jvm=" + a);
        seen.add("cp=" + System.getProperty("java.class.path"));
        for (String a : args) seen.add("arg=" + a);
        // Written next to the test's temp dir (not the game dir) so that a broken working directory
        // still leaves a trace.
        Files.write(Paths.get(System.getenv("CLIENT_REPORT")), seen, StandardCharsets.UTF_8);

        String mode = args.length > 0 ? args[0] : "";
        out.println("client starting as " + mode);
        switch (mode) {
            case "marker-late":
                Thread.sleep(1200);
                out.print("noise before " + "tarnwick: окно игры открыто" + " noise after\n");
                out.flush();
                Files.write(Paths.get(System.getenv("CLIENT_REPORT") + ".marker"),
                        Long.toString(System.currentTimeMillis()).getBytes(StandardCharsets.UTF_8));
                Thread.sleep(60000);
                break;
            case "fail-late":
                for (int i = 1; i <= 15; i++) {
                    out.print("line " + i + (i % 3 == 0 ? "\r\n" : "  \t\n"));
                    if (i % 4 == 0) out.print("\n   \r\n");
                }
                out.flush();
                Thread.sleep(1000);
                System.exit(1);
                break;
            case "clean-late":
                Thread.sleep(1000);
                System.exit(0);
                break;
            default:
                Thread.sleep(60000);
        }
    }
}
)JAVA";

// Compiled once for the whole binary: javac costs a second or two.
class LaunchRunTest : public ::testing::Test {
protected:
    // The client calls ProcessHandle, so the javac found on the path must be from Java 9 or later.
    // Its error output is merged into the normal output so that compile errors show up in the
    // test's output, and a failed compilation fails the suite here.
    static void SetUpTestSuite() {
        classes_ = new TempDir();
        std::string src = *classes_ / "src/net/minecraft/client/Minecraft.java";
        writeTextFile(src, clientSource);
        std::string cmd = "javac -d '" + (*classes_ / "classes") + "' '" + src + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() {
        delete classes_;
        classes_ = nullptr;
    }

    // The timings are one object shared by the process, so they are copied before a test changes
    // them. From here on the launcher's messages go to a file, which logged() reads back.
    void SetUp() override {
        saved_ = timings();
        logPath_ = dir_ / "stdout.txt";
        logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(logFd_, 0);
        setOutputStreams(logFd_, logFd_);
    }
    // The output goes back to descriptors 1 and 2 before the file is closed, so that the launcher
    // is never left writing to a closed number. The kill addresses the game's whole process group,
    // which works because the game leads a group of its own. The check for a positive pid matters:
    // with the initial -1 the call would become kill(1, SIGKILL) and aim at process 1.
    void TearDown() override {
        setOutputStreams(1, 2);
        ::close(logFd_);
        timings() = saved_;
        if (pid_ > 0)
            ::kill(-pid_, SIGKILL);
    }

    // The mode travels as the nickname, because the nickname is the first program argument and the
    // client chooses its behaviour by args[0]. The working directory, memory and paths given here
    // are what the tests later look for in the report and in the messages.
    launchOptions options(const std::string& mode) {
        launchOptions o;
        o.Java = javaPath();
        o.GameDir = dir_ / "game";
        o.NativesDir = dir_ / "game/natives/1.5.1";
        o.Classpath = {*classes_ / "classes"};
        o.Nickname = mode;
        o.MemoryMB = 256;
        return o;
    }

    // The game inherits the launcher's environment, which is how the test tells the client where to
    // report without touching the command line under test.
    void reportTo(const std::string& path) { ::setenv("CLIENT_REPORT", path.c_str(), 1); }

    // readlink() does not end its result with a NUL, so the string is built from the returned
    // length. A failure or an empty result falls back to the usual path.
    static std::string javaPath() {
        char buf[4096];
        ssize_t n = ::readlink("/etc/alternatives/java", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : "/usr/bin/java";
    }

    // The report the client writes first thing; waits for it since a clean-exit case returns early.
    std::vector<std::string> report(const std::string& path) {
        // Waits up to 200 × 50 ms = 10 s for the file to appear; after that the reading goes ahead
        // regardless.
        for (int i = 0; i < 200 && !fileExists(path); ++i)
            std::this_thread::sleep_for(50ms);
        std::vector<std::string> lines;
        std::string text = readTextFile(path);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without a line feed still counts: its end is the end of the text, and
            // start then moves past the size and stops the loop.
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            // This is the only place that sets pid_. A test that leaves a game running has to call
            // report(), or the teardown has nothing to kill.
            if (lines.back().rfind("pid=", 0) == 0)
                pid_ = std::stoi(lines.back().substr(4));
            start = end + 1;
        }
        return lines;
    }

    std::string logged() { return readTextFile(logPath_); }

    // Static because the suite's setup runs before any fixture object exists; all tests of the
    // suite share the compiled classes.
    static TempDir* classes_;
    TempDir dir_;
    Timings saved_;
    std::string logPath_;
    int logFd_ = -1;
    pid_t pid_ = -1;
};

TempDir* LaunchRunTest::classes_ = nullptr;

// Keeps the lines that start with the prefix, in their order, and cuts the prefix off: "arg=idle"
// becomes "idle" for "arg=". Comparing the result with a whole vector therefore checks number and
// order as well as content. rfind() from position 0 can match only at the start.
std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

TEST(GameArguments, TableOfMemoryAndSwitches) {
    launchOptions o;
    o.GameDir = "/g";
    o.NativesDir = "/g/natives/1.5.1";
    o.Classpath = {"/g/client/client.jar", "/g/libraries/lwjgl.jar"};
    o.Nickname = "Ann";
    const std::string jar = "/g/launcher-ui.jar";
    const std::vector<std::string> head = {"-Djava.library.path=/g/natives/1.5.1",
                                           "-Dorg.lwjgl.librarypath=/g/natives/1.5.1", "-Dtarnwick.dir=/g",
                                           "-Duser.home=/g"};
    // Builds an expected command line in its fixed order: the two heap sizes, the four common
    // properties, then whatever differs between the cases.
    auto list = [&](std::string xmx, std::string xms, std::vector<std::string> tail) {
        std::vector<std::string> all = {xmx, xms};
        all.insert(all.end(), head.begin(), head.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        const char* name;
        int64_t mem;
        std::string uiJar;
        bool noIcon;
        std::vector<std::string> want;
    };
    // The wrapper's archive comes last on the class path, and its main class then takes the place
    // of the client's. Without an archive both the extra entry and TarnwickBoot disappear.
    const std::string wrappedCp = "/g/client/client.jar:/g/libraries/lwjgl.jar:/g/launcher-ui.jar";
    const std::string directCp = "/g/client/client.jar:/g/libraries/lwjgl.jar";
    // The initial heap is the smaller of the requested memory and 512 MB: 2048 gives 512, 384
    // gives 384, and 512 stays 512. The icon switch follows two heap sizes and four properties,
    // which makes it the seventh argument.
    const Case cases[] = {
        {"2048 caps the initial heap at 512", 2048, jar, false,
         list("-Xmx2048M", "-Xms512M", {"-cp", wrappedCp, "TarnwickBoot", "Ann", "-"})},
        {"384 stays below the cap", 384, jar, false,
         list("-Xmx384M", "-Xms384M", {"-cp", wrappedCp, "TarnwickBoot", "Ann", "-"})},
        {"512 is the cap itself", 512, jar, false,
         list("-Xmx512M", "-Xms512M", {"-cp", wrappedCp, "TarnwickBoot", "Ann", "-"})},
        {"no icon is the seventh argument", 2048, jar, true,
         list("-Xmx2048M", "-Xms512M", {"-Dtarnwick.icon=off", "-cp", wrappedCp, "TarnwickBoot", "Ann", "-"})},
        {"without the wrapper the client runs directly", 2048, "", false,
         list("-Xmx2048M", "-Xms512M", {"-cp", directCp, "net.minecraft.client.Minecraft", "Ann", "-"})},
        {"without the wrapper no icon changes nothing", 2048, "", true,
         list("-Xmx2048M", "-Xms512M", {"-cp", directCp, "net.minecraft.client.Minecraft", "Ann", "-"})},
    };
    for (const Case& c : cases) {
        // The same options object serves all the cases, so a class path extended in place would
        // grow from case to case and spoil the later comparisons.
        o.MemoryMB = c.mem;
        EXPECT_EQ(gameArguments(o, c.uiJar, c.noIcon), c.want) << c.name;
    }
    // The caller's class path is not extended in place.
    EXPECT_EQ(o.Classpath.size(), 2u);
}

TEST(TailLines, TableOfLogShapes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        size_t n;
        std::vector<std::string> want;
    };
    // Blank lines are dropped before n is applied, and white space is cut only at the end of a
    // line, including the CR of a CRLF ending. Five lines with n = 3 give "3", "4", "5", the
    // oldest first. The byte-order mark is kept as part of the first line.
    const Case cases[] = {
        {"blank lines and CR endings", "a\r\n\r\n  \t\nb \t\r\n\n\nc\r\n\r\n", 12, {"a", "b", "c"}},
        {"last n in file order", "1\n2\n3\n4\n5\n", 3, {"3", "4", "5"}},
        {"fewer than n", "only\n", 12, {"only"}},
        {"no final line feed", "x\ny", 12, {"x", "y"}},
        {"leading white space kept", "  indented\n", 12, {"  indented"}},
        {"a lone CR inside a line stays", "a\rb\n", 12, {"a\rb"}},
        {"byte-order mark and blank tail", "\xEF\xBB\xBFstart\n\n \n", 12, {"\xEF\xBB\xBFstart"}},
        {"empty file", "", 12, {}},
        {"n of zero", "a\nb\n", 0, {}},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, so a result may depend only on the present content.
        std::string path = dir / "log.txt";
        writeTextFile(path, c.text);
        EXPECT_EQ(tailLines(path, c.n), c.want) << c.name;
    }
    EXPECT_TRUE(tailLines(dir / "missing.log", 12).empty());
}

TEST(GameWindowUp, MarkerAnywhereAsPlainBytes) {
    // The marker has 27 characters, but its 15 Cyrillic letters take two bytes each in UTF-8,
    // which makes 42 bytes. The case cut to 41 bytes below relies on this: it ends in the middle
    // of the last letter.
    ASSERT_EQ(gameWindowMarker.size(), 42u);
    TempDir dir;
    const std::string marker(gameWindowMarker);
    struct Case {
        const char* name;
        std::string text;
        bool want;
    };
    // The NUL case gives its length explicitly, as the string would otherwise end after "a". It
    // fails for a search that treats the log as a C string and stops before the marker.
    const Case cases[] = {
        {"own line after the byte-order mark",
         "\xEF\xBB\xBF"
         "loading\n" +
             marker + "\n",
         true},
        {"inside other output, no line end", "xx" + marker + "yy", true},
        {"after a NUL byte", std::string("a\0b", 3) + marker, true},
        {"cut one byte short", marker.substr(0, 41), false},
        {"other output only", "tarnwick: окно\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        std::string path = dir / "game.log";
        writeTextFile(path, c.text);
        EXPECT_EQ(gameWindowUp(path), c.want) << c.name;
    }
    EXPECT_FALSE(gameWindowUp(dir / "missing.log"));
    EXPECT_FALSE(gameWindowUp(dir.path()));  // a directory cannot be read as a log
}

TEST_F(LaunchRunTest, MarkerSeenAtTheNextPollLongBeforeTheWindowEnds) {
    // The client prints the marker about 1.2 s after it starts, far inside the 60 s window, so an
    // early return can come only from the marker and not from the window running out.
    timings().startWindow = 60s;
    timings().startPoll = 100ms;
    std::string rep = dir_ / "report.txt";
    reportTo(rep);
    // Leaves a log from an earlier run, which the launch must move to game.prev.log instead of
    // overwriting it.
    writeTextFile(dir_ / "game/logs/game.log", "previous run\n");

    // The first switch turns the wrapper off, so the compiled client is started directly; the
    // second is the one for no icon.
    auto st = run(options("marker-late"), launchSwitches{true, false});
    // Taken at once, before any waiting, and from the system clock, because it is compared with
    // the client's currentTimeMillis(), which is wall-clock time too.
    auto returned = std::chrono::system_clock::now();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(*st) << "the game is up";
    report(rep);
    ASSERT_GT(pid_, 0);

    // The marker was written just before its time stamp; one poll later the launch must have returned.
    std::string stamp = readTextFile(rep + ".marker");
    // The client writes the stamp only after it has flushed the marker, so run() may return before
    // the stamp exists. The wait allows 40 × 25 ms = 1 s more.
    for (int i = 0; i < 40 && stamp.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        stamp = readTextFile(rep + ".marker");
    }
    ASSERT_FALSE(stamp.empty());
    auto markedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(stamp)));
    // The lag can be slightly negative when run() returns between the marker and the stamp; that
    // passes too. The limit of 1000 ms leaves ample room above the 100 ms poll while staying far
    // below the window.
    auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(returned - markedAt);
    EXPECT_LT(lag.count(), 1000) << "marker seen " << lag.count() << " ms after it was written";

    // The game lives on in a process group of its own.
    EXPECT_EQ(::kill(pid_, 0), 0);
    // A process whose group id equals its own pid leads its group. The teardown depends on this
    // when it signals the negative pid.
    EXPECT_EQ(::getpgid(pid_), pid_);
    EXPECT_NE(::getpgid(pid_), ::getpgrp());

    std::string log = readTextFile(dir_ / "game/logs/game.log");
    // The client writes no byte-order mark itself, so the launch must have put it there before the
    // first output. The check is for the very start of the file, so nothing of the previous run
    // may come first either.
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF"
                        "client starting as marker-late\n",
                        0),
              0u)
        << log;
    EXPECT_EQ(readTextFile(dir_ / "game/logs/game.prev.log"), "previous run\n");
    EXPECT_NE(logged().find("обёртка отключена ключом -nowrapper: игра заведёт внутри каталога свой .minecraft\n"),
              std::string::npos);
    EXPECT_NE(logged().find("запускаю игру: 256 МБ памяти, игрок marker-late\n"), std::string::npos);
    EXPECT_EQ(logged().find("иконка"), std::string::npos);
}

TEST_F(LaunchRunTest, ProcessGetsTheBuiltCommandLineDirectoryEnvironmentAndNullInput) {
    // The idle client sleeps for 60 s and never prints the marker, so here the end of the window
    // decides the outcome.
    timings().startWindow = 1500ms;
    std::string rep = dir_ / "report.txt";
    reportTo(rep);
    ::setenv("APPDATA", "/inherited/appdata", 1);
    launchOptions o = options("idle");
    // Below the 512 MB cap, so both heap sizes in the expected arguments are 384.
    o.MemoryMB = 384;

    auto st = run(o, launchSwitches{true, true});
    ::unsetenv("APPDATA");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(*st) << "a game still running when the window ends counts as started";
    auto seen = report(rep);

    const std::string game = dir_ / "game";
    EXPECT_EQ(withPrefix(seen, "cwd="), std::vector<std::string>{game});
    // The test has put another APPDATA into the environment, which the launch must replace for the
    // game instead of passing it on.
    EXPECT_EQ(withPrefix(seen, "APPDATA="), std::vector<std::string>{game});
    // read() gives -1 at the end of the input. The client reads before it writes its report, so an
    // input left open with nothing to deliver would block it and no report would appear.
    EXPECT_EQ(withPrefix(seen, "stdin="), std::vector<std::string>{"-1"});
    EXPECT_EQ(withPrefix(seen, "cp="), std::vector<std::string>{*classes_ / "classes"});
    EXPECT_EQ(withPrefix(seen, "arg="), (std::vector<std::string>{"idle", "-"}));
    std::vector<std::string> want = {"-Xmx384M",
                                     "-Xms384M",
                                     "-Djava.library.path=" + game + "/natives/1.5.1",
                                     "-Dorg.lwjgl.librarypath=" + game + "/natives/1.5.1",
                                     "-Dtarnwick.dir=" + game,
                                     "-Duser.home=" + game};
    // The whole list is compared, so an additional, missing or reordered JVM argument fails the
    // test. The class path is checked separately, through the java.class.path property.
    EXPECT_EQ(withPrefix(seen, "jvm="), want);
    EXPECT_EQ(logged().find("иконка"), std::string::npos) << "no icon has no effect without the wrapper";
}

TEST_F(LaunchRunTest, RelativeGameDirectoryIsAnchoredAtTheLauncherDirectory) {
    timings().startWindow = 1s;
    std::string rep = dir_ / "report.txt";
    reportTo(rep);
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // The current directory belongs to the whole process. The relative paths below have to resolve
    // inside the temporary directory while run() works.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    launchOptions o = options("idle");
    o.GameDir = "rel/game";
    o.NativesDir = "rel/game/natives/1.5.1";
    auto st = run(o, launchSwitches{true, false});
    // Goes back before the outcome is checked: a failed assertion leaves the test at once, and the
    // tests after it would then run in the wrong directory.
    ASSERT_EQ(::chdir(here), 0);
    ASSERT_TRUE(st) << st.error().message();

    auto seen = report(rep);
    const std::string game = dir_ / "rel/game";
    EXPECT_EQ(withPrefix(seen, "cwd="), std::vector<std::string>{game});
    auto jvm = withPrefix(seen, "jvm=");
    EXPECT_NE(std::find(jvm.begin(), jvm.end(), "-Dtarnwick.dir=" + game), jvm.end());
    // The game runs inside its own directory, so a relative path handed on unchanged would be
    // resolved a second time, as rel/game/rel/game/natives/1.5.1. Both properties must therefore
    // be absolute.
    EXPECT_NE(std::find(jvm.begin(), jvm.end(), "-Djava.library.path=" + game + "/natives/1.5.1"), jvm.end());
    EXPECT_TRUE(fileExists(game + "/logs/game.log"));
}

TEST_F(LaunchRunTest, EarlyFailureLogsTheLastTwelveLinesAndNamesTheLog) {
    timings().startWindow = 20s;
    std::string rep = dir_ / "report.txt";
    reportTo(rep);

    // The client fails by itself about a second after its output, well within the 20 s window, so
    // run() sees the exit and not the end of the window.
    auto st = run(options("fail-late"), launchSwitches{true, false});
    ASSERT_FALSE(st);
    const std::string logPath = dir_ / "game/logs/game.log";
    EXPECT_EQ(st.error().message(),
              "игра завершилась сразу после запуска: exit status 1 (подробности в " + logPath + ")");
    // The bare exit status stays available as the cause, apart from the longer message for the
    // player.
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), "exit status 1");

    std::string want;
    // The client prints its starting line and then 15 numbered ones, with two blank lines after
    // the 4th, 8th and 12th. Twelve lines that are not blank reach back from 15 to 4. Each is
    // expected with a two-space indent and without its trailing tab, spaces or CR.
    for (int i = 4; i <= 15; ++i)
        want += "  line " + std::to_string(i) + "\n";
    std::string out = logged();
    size_t at = out.find("  line 4\n");
    ASSERT_NE(at, std::string::npos) << out;
    // Compares up to the end of the output, so nothing may be logged after the tail.
    EXPECT_EQ(out.substr(at), want);
}

TEST_F(LaunchRunTest, EarlyCleanExitIsNoErrorAndNotStarted) {
    timings().startWindow = 20s;
    std::string rep = dir_ / "report.txt";
    reportTo(rep);
    auto before = std::chrono::steady_clock::now();
    auto st = run(options("clean-late"), launchSwitches{true, false});
    ASSERT_TRUE(st) << st.error().message();
    // The client ends about a second after it starts. The 15 s limit leaves time for a slow JVM
    // start and is still shorter than the window.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << "returned at the exit, not at the window end";
    EXPECT_FALSE(*st) << "a game that has ended is not up";
}

TEST_F(LaunchRunTest, UnwritableLogsDiscardOutputButTheGameStillRuns) {
    timings().startWindow = 20s;
    std::string rep = dir_ / "report.txt";
    reportTo(rep);
    // A plain file under this name keeps the logs directory from being created, and with it
    // game.log.
    writeTextFile(dir_ / "game/logs", "a file where the directory should be\n");

    auto st = run(options("fail-late"), launchSwitches{true, false});
    ASSERT_FALSE(st);
    // The message names the usual log path even though no log could be made there.
    EXPECT_EQ(st.error().message(),
              "игра завершилась сразу после запуска: exit status 1 (подробности в " + (dir_ / "game/logs/game.log") +
                  ")");
    // The report lies outside the game directory, so it proves that the client ran although its
    // output was discarded.
    EXPECT_FALSE(report(rep).empty()) << "the game was started";
    EXPECT_EQ(logged().find("  line"), std::string::npos) << "no lines can be shown from a log that was never made";
    EXPECT_EQ(readTextFile(dir_ / "game/logs"), "a file where the directory should be\n");
}

TEST_F(LaunchRunTest, JavaThatCannotStartIsReported) {
    launchOptions o = options("idle");
    o.Java = dir_ / "no/such/java";
    auto st = run(o, launchSwitches{true, false});
    ASSERT_FALSE(st);
    // Only the beginning is compared, because what follows is the detail of the failure. The error
    // code is checked separately below and must survive the added text.
    EXPECT_EQ(st.error().message().rfind("не смог запустить java: ", 0), 0u) << st.error().message();
    EXPECT_TRUE(st.error().is(ENOENT));
}

TEST_F(LaunchRunTest, ArchiveThatCannotBeWrittenStopsTheLaunchBeforeTheLog) {
    ASSERT_EQ(::mkdir((dir_ / "game").c_str(), 0755), 0);
    // A directory in the archive's place can never be given the archive's length or content.
    ASSERT_EQ(::mkdir((dir_ / "game/launcher-ui.jar").c_str(), 0755), 0);
    // The wrapper is left on here, unlike in the other launches, because only then is the archive
    // needed and prepared.
    auto st = run(options("idle"), launchSwitches{false, true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("не смог подготовить launcher-ui.jar: ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fileExists(dir_ / "game/logs")) << "nothing is started and no log file is touched";
    // The message that announces the start must be missing too, which shows that the archive is
    // prepared before it.
    EXPECT_EQ(logged().find("запускаю игру"), std::string::npos);
}

} // namespace
