// Console release against real process trees: a stand-in terminal emulator (this binary started under
// the name "xterm" or "konsole"), a shell inside it, optional relay processes for depth, and a
// launcher-side helper (this binary again) that releases the console.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fatal.hpp"
#include "launcherlog.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "release.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* beforeReleaseLine = "строка до освобождения";
constexpr const char* afterReleaseLine = "строка после освобождения";
constexpr const char* afterHangupLine = "всё ещё работаю после обрыва";
constexpr const char* fatalMessage = "сбой после освобождения";

std::string selfExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, size_t(n));
}

void appendLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

[[noreturn]] void execArgs(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// ---- modes of this binary when it runs as a part of the process tree ----

volatile sig_atomic_t termReceived = 0;
void onTerm(int) { termReceived = 1; }

// --fake-terminal <children> <report> [--mirror <dir> <children file 0|1>] -- <command...>
// Runs the command as its first child (in a process group of its own, as a terminal does for its
// shell) and, for two children, "sleep" as a second tab. On SIGTERM it records it and hangs up the
// first child's group, as a closing emulator would.
[[noreturn]] void fakeTerminal(std::vector<std::string> args) {
    int children = std::stoi(args.at(0));
    int report = ::open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    size_t i = 2;
    if (args.at(i) == "--mirror") {
        // A copy of our /proc entry whose children file may be missing, for the unreadable case.
        std::string dir = args.at(i + 1) + "/" + std::to_string(::getpid());
        bool withChildren = args.at(i + 2) == "1";
        std::string real = "/proc/" + std::to_string(::getpid());
        ::mkdir(args.at(i + 1).c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        (void)!::symlink((real + "/comm").c_str(), (dir + "/comm").c_str());
        (void)!::symlink((real + "/stat").c_str(), (dir + "/stat").c_str());
        std::string task = dir + "/task";
        ::mkdir(task.c_str(), 0755);
        std::string taskSelf = task + "/" + std::to_string(::getpid());
        ::mkdir(taskSelf.c_str(), 0755);
        if (withChildren) {
            std::string realChildren = real + "/task/" + std::to_string(::getpid()) + "/children";
            (void)!::symlink(realChildren.c_str(), (taskSelf + "/children").c_str());
        }
        i += 3;
    }
    if (args.at(i) != "--")
        ::_exit(125);
    std::vector<std::string> command(args.begin() + long(i) + 1, args.end());

    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: waitpid must wake up
    ::sigaction(SIGTERM, &sa, nullptr);

    pid_t shell = ::fork();
    if (shell == 0) {
        ::setpgid(0, 0);
        execArgs(command);
    }
    pid_t secondTab = -1;
    if (children >= 2) {
        secondTab = ::fork();
        if (secondTab == 0)
            execArgs({"/bin/sleep", "30"});
    }
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(shell, &status, 0);
        if (r == shell)
            break;
        if (r < 0 && errno == EINTR && termReceived) {
            termReceived = 0;
            appendLine(report, "SIGTERM");
            ::kill(-shell, SIGHUP);
            appendLine(report, "SIGHUP sent");
        }
    }
    appendLine(report, "first child ended");
    if (secondTab > 0) {
        ::kill(secondTab, SIGKILL);
        ::waitpid(secondTab, nullptr, 0);
    }
    ::_exit(0);
}

// --relay <k> <command...>: k more processes between the caller and the command.
[[noreturn]] void relay(std::vector<std::string> args) {
    int depth = std::stoi(args.at(0));
    std::vector<std::string> command(args.begin() + 1, args.end());
    if (depth <= 0)
        execArgs(command);
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::string> next = {selfExe(), "--relay", std::to_string(depth - 1)};
        next.insert(next.end(), command.begin(), command.end());
        execArgs(next);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

bool reportHas(const std::string& report, const std::string& text) {
    return readTextFile(report).find(text) != std::string::npos;
}

// --release-helper <gameDir> <terminal report or -> [--proc-root <dir>]
// The launcher's side: a line before, the release (twice), a line after; when the terminal is
// expected to hang up, it waits for that and proves it is still alive.
[[noreturn]] void releaseHelper(std::vector<std::string> args) {
    const std::string gameDir = args.at(0);
    const std::string report = args.at(1);
    ConsoleRelease console(args.size() >= 4 && args[2] == "--proc-root" ? args[3] : kProcRoot);
    logf("{}", beforeReleaseLine);
    console.release(gameDir);
    console.release(gameDir + "-second");
    logf("{}", afterReleaseLine);
    if (report != "-") {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!reportHas(report, "SIGHUP sent") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(200ms);
        logf("{}", afterHangupLine);
    }
    ::_exit(0);
}

// --fatal-helper <gameDir>: release, then a fatal error, at a terminal where a prompt could be answered.
[[noreturn]] void fatalHelper(std::vector<std::string> args) {
    ConsoleRelease console("/nonexistent-proc-root");  // no walk up into the test runner's terminal
    console.release(args.at(0));
    fatal(Error(fatalMessage), console.released());
}

__attribute__((constructor)) void helperModes(int argc, char** argv, char**) {
    if (argc < 2)
        return;
    std::string mode = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (mode == "--fake-terminal")
        fakeTerminal(rest);
    if (mode == "--relay")
        relay(rest);
    if (mode == "--release-helper")
        releaseHelper(rest);
    if (mode == "--fatal-helper")
        fatalHelper(rest);
}

// ---- test side ----

std::string terminalNamed(const TempDir& dir, const std::string& name) {
    std::string path = dir / name;
    if (!fileExists(path)) {
        EXPECT_EQ(::symlink(selfExe().c_str(), path.c_str()), 0) << path;
    }
    return path;
}

ChildResult runTree(std::vector<std::string> argv) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.timeout = 30s;
    return runChild(options);
}

std::string launcherLog(const std::string& gameDir) { return readTextFile(gameDir + "/logs/launcher.log"); }

bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readTextFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

struct WalkCase {
    const char* name;
    int relays;        // processes between the shell and the launcher side
    int tabs;          // children of the emulator
    bool expectClosed;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class TerminalWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TerminalWalk, ClosesOnlyALoneEmulatorWithinSixSteps) {
    const WalkCase& c = GetParam();
    TempDir dir;
    std::string gameDir = dir / "game";
    std::string report = dir / "terminal.report";
    std::string helperCmd = fmt::format("'{}' --relay {} '{}' --release-helper '{}' '{}'; :", selfExe(), c.relays,
                                        selfExe(), gameDir, c.expectClosed ? report : "-");
    auto result = runTree({terminalNamed(dir, "xterm"), "--fake-terminal", std::to_string(c.tabs), report, "--",
                           "/bin/sh", "-c", helperCmd});
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;

    std::string terminalReport = readTextFile(report);
    EXPECT_NE(terminalReport.find("first child ended"), std::string::npos) << terminalReport;
    EXPECT_EQ(countOf(terminalReport, "SIGTERM"), c.expectClosed ? 1u : 0u) << terminalReport;

    // Before the release the terminal gets the output; after it, the launcher log does.
    EXPECT_NE(result.out.find(beforeReleaseLine), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(afterReleaseLine), std::string::npos) << result.out;
    std::string log = launcherLog(gameDir);
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(log.find(afterReleaseLine), std::string::npos) << log;
    EXPECT_EQ(log.find(beforeReleaseLine), std::string::npos) << log;
    // The second release, with another directory, did nothing.
    EXPECT_FALSE(fileExists(gameDir + "-second"));
    if (c.expectClosed) {
        EXPECT_TRUE(waitForText(gameDir + "/logs/launcher.log", afterHangupLine, 10s))
            << "the launcher side did not survive the hang-up: " << launcherLog(gameDir);
    }
}

INSTANTIATE_TEST_SUITE_P(Release, TerminalWalk,
                         ::testing::Values(WalkCase{"ShellInLoneTerminal", 0, 1, true},
                                           WalkCase{"SecondTabOpen", 0, 2, false},
                                           WalkCase{"EmulatorSixthUp", 4, 1, true},
                                           WalkCase{"EmulatorSeventhUp", 5, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Release, FirstEmulatorFoundEndsTheWalkEvenWhenBusy) {
    // xterm (one child: konsole) → konsole (two children) → sh → launcher side.
    TempDir dir;
    std::string gameDir = dir / "game";
    std::string outer = dir / "outer.report";
    std::string inner = dir / "inner.report";
    std::string helperCmd = fmt::format("'{}' --release-helper '{}' -; :", selfExe(), gameDir);
    auto result =
        runTree({terminalNamed(dir, "xterm"), "--fake-terminal", "1", outer, "--", terminalNamed(dir, "konsole"),
                 "--fake-terminal", "2", inner, "--", "/bin/sh", "-c", helperCmd});
    ASSERT_FALSE(result.timedOut);
    EXPECT_NE(readTextFile(inner).find("first child ended"), std::string::npos);
    EXPECT_EQ(readTextFile(inner).find("SIGTERM"), std::string::npos) << readTextFile(inner);
    EXPECT_EQ(readTextFile(outer).find("SIGTERM"), std::string::npos) << readTextFile(outer);
    EXPECT_NE(launcherLog(gameDir).find(afterReleaseLine), std::string::npos);
}

TEST(Release, EmulatorWithUnreadableChildrenFileIsLeftOpen) {
    // The launcher side reads a copy of the emulator's /proc entry; with its children file the
    // emulator is closed (the copy is faithful), without it nothing is sent.
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "children file readable" : "children file missing");
        TempDir dir;
        std::string gameDir = dir / "game";
        std::string report = dir / "terminal.report";
        std::string mirror = dir / "proc";
        auto result = runTree({terminalNamed(dir, "xterm"), "--fake-terminal", "1", report, "--mirror", mirror,
                               readable ? "1" : "0", "--", selfExe(), "--release-helper", gameDir,
                               readable ? report : "-", "--proc-root", mirror});
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(readTextFile(report).find("SIGTERM") != std::string::npos, readable) << readTextFile(report);
        EXPECT_NE(launcherLog(gameDir).find(afterReleaseLine), std::string::npos);
    }
}

TEST(Release, FatalAfterReleaseWritesBothLinesToTheLogAndAsksNothing) {
    TempDir dir;
    std::string gameDir = dir / "game";
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string self = selfExe();
        execArgs({self, "--fatal-helper", gameDir});
    }
    // Everything the helper shows at its terminal; a prompt would keep it waiting for an answer.
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                screen.append(buf, size_t(n));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    ASSERT_TRUE(ended) << "fatal kept waiting after the release; terminal showed: " << screen;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(screen.find("Нажмите Enter"), std::string::npos) << screen;
    std::string log = launcherLog(gameDir);
    EXPECT_NE(log.find(std::string("\nОШИБКА: ") + fatalMessage + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("tarnwick — ошибка: ") + fatalMessage), std::string::npos) << log;
}

// ---- the /proc readers on real processes and on crafted files ----

TEST(ProcReaders, RealProcessWithSpacesAndParenthesisInItsName) {
    TempDir dir;
    std::string oddName = dir / "a) b (c";
    ASSERT_EQ(::symlink("/bin/sleep", oddName.c_str()), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        execArgs({oddName, "30"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (procComm(child, kProcRoot) != "a) b (c" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(procComm(child, kProcRoot), "a) b (c");
    EXPECT_EQ(procPPID(child, kProcRoot), ::getpid());
    auto own = procChildCount(::getpid(), kProcRoot);
    EXPECT_TRUE(own.ok);
    EXPECT_GE(own.count, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(procPPID(child, kProcRoot), 0) << "a reaped process has no stat file";
    EXPECT_EQ(procComm(child, kProcRoot), "");
}

struct StatCase {
    const char* name;
    const char* stat;  // nullptr: no file
    int ppid;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class StatParser : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatParser, ParentIdAfterTheLastParenthesis) {
    TempDir root;
    const auto& c = GetParam();
    if (c.stat)
        writeTextFile(root / "4242/stat", c.stat);
    int got = procPPID(4242, root.path());
    EXPECT_EQ(got, c.ppid);
}

INSTANTIATE_TEST_SUITE_P(
    ProcReaders, StatParser,
    ::testing::Values(StatCase{"Plain", "4242 (bash) S 77 4242 4242 0 -1 4194560 1 0\n", 77},
                      StatCase{"NameWithSpacesAndParens", "4242 (x) y) S (z) S 88 4242 4242 0\n", 88},
                      StatCase{"NameEndsWithParenAndSpace", "4242 (a) ) R 99 1 1\n", 99},
                      StatCase{"TabsAndSign", "4242 (w)\tS\t+12 1\n", 12},
                      StatCase{"NoClosingParenthesis", "4242 (bash S 77 4242\n", 0},
                      StatCase{"TooFewFields", "4242 (bash) S\n", 0},
                      StatCase{"ParentNotANumber", "4242 (bash) S 7x 1\n", 0}, StatCase{"NoFile", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcReaders, CommAndChildrenFiles) {
    TempDir root;
    writeTextFile(root / "10/comm", "  xterm \n");
    writeTextFile(root / "10/task/10/children", "11 12 13 ");
    writeTextFile(root / "20/task/20/children", "");
    EXPECT_EQ(procComm(10, root.path()), "xterm");
    EXPECT_EQ(procComm(20, root.path()), "");
    auto three = procChildCount(10, root.path());
    auto none = procChildCount(20, root.path());
    auto unreadable = procChildCount(30, root.path());
    EXPECT_TRUE(three.ok);
    EXPECT_EQ(three.count, 3);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.count, 0);
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.count, 0);
}

}  // namespace
