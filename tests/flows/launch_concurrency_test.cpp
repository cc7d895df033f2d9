// The launch's two tasks: run() watching the log and the clock, and the waiter that hands over the
// game's exit. Small shell scripts stand in for Java so that an exit can be placed right at the end of
// the start window, where the two race, many times over.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "launch.hpp"
#include "output.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

class LaunchRace : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = timings();
        sink_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        setOutputStreams(sink_, sink_);
    }
    void TearDown() override {
        setOutputStreams(1, 2);
        ::close(sink_);
        timings() = saved_;
    }

    // A stand-in for Java that records its pid in the game directory and then runs body.
    launchOptions game(const std::string& name, const std::string& body) {
        std::string script = dir_ / (name + ".sh");
        writeTextFile(script, "#!/bin/sh\necho $$ > pid\n" + body + "\n", 0755);
        launchOptions o;
        o.Java = script;
        o.GameDir = dir_ / name;
        o.NativesDir = dir_ / (name + "/natives");
        o.Classpath = {dir_ / "client.jar"};
        o.Nickname = "Ann";
        o.MemoryMB = 512;
        return o;
    }

    pid_t pidOf(const launchOptions& o) {
        std::string text;
        for (int i = 0; i < 200 && text.empty(); ++i) {
            text = readTextFile(o.GameDir + "/pid");
            if (text.empty())
                std::this_thread::sleep_for(10ms);
        }
        return text.empty() ? -1 : pid_t(std::stoi(text));
    }

    // True once the process is gone and reaped; a zombie nobody waited for still answers kill(0).
    static bool reaped(pid_t pid, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir dir_;
    Timings saved_;
    int sink_ = -1;
};

TEST_F(LaunchRace, ExitAtTheEndOfTheWindowGivesExactlyOneOutcome) {
    timings().startWindow = 40ms;
    timings().startPoll = 5ms;
    struct Case {
        const char* name;
        const char* body;
        bool failing;
    };
    const Case cases[] = {
        {"fail", "echo broken; sleep 0.04; exit 3", true},
        {"clean", "sleep 0.04; exit 0", false},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 15; ++i) {
            SCOPED_TRACE(fmt::format("{} #{}", c.name, i));
            launchOptions o = game(fmt::format("{}{}", c.name, i), c.body);
            auto st = run(o, launchSwitches{true, false});
            // Up when the window ended first: a started game is no error, whatever it did next.
            const bool started = st && *st;
            if (c.failing && !started) {
                ASSERT_FALSE(st) << "not started, so the failure must be reported";
                EXPECT_EQ(st.error().message(),
                          "игра завершилась сразу после запуска: exit status 3 (подробности в " + o.GameDir +
                              "/logs/game.log)");
            } else {
                EXPECT_TRUE(st) << "a clean exit is no error";
            }
            pid_t pid = pidOf(o);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(reaped(pid, 5s)) << "the waiter reaps the game whichever way run() ended";
        }
    }
}

TEST_F(LaunchRace, WaiterOutlivesTheLaunchAndStillReapsTheGame) {
    timings().startWindow = 20ms;
    timings().startPoll = 5ms;
    launchOptions o = game("late", "sleep 0.3; exit 1");
    auto st = run(o, launchSwitches{true, false});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(*st);
    pid_t pid = pidOf(o);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0) << "still running when run() returned";
    EXPECT_TRUE(reaped(pid, 5s));
}

TEST_F(LaunchRace, LaunchesFromSeveralThreadsKeepTheirOwnOutcomes) {
    timings().startWindow = 5s;
    timings().startPoll = 5ms;
    const std::string marker(gameWindowMarker);
    launchOptions up = game("up", "printf 'x%sy' '" + marker + "'; sleep 0.5");
    launchOptions down = game("down", "echo dying; exit 7");
    std::optional<Result<bool>> upResult, downResult;
    std::thread a([&] { upResult = run(up, launchSwitches{true, false}); });
    std::thread b([&] { downResult = run(down, launchSwitches{true, false}); });
    a.join();
    b.join();
    ASSERT_TRUE(upResult && downResult);
    ASSERT_TRUE(*upResult) << upResult->error().message();
    EXPECT_TRUE(**upResult) << "the game that showed its window is up";
    ASSERT_FALSE(*downResult);
    EXPECT_EQ(downResult->error().cause()->message(), "exit status 7");
    EXPECT_TRUE(reaped(pidOf(up), 5s));
    EXPECT_TRUE(reaped(pidOf(down), 5s));
}

// When no thread can be made to wait for the game, run() watches for the exit itself: a game that dies
// at once is still reported (not taken for started at the end of the window) and reaped.
TEST_F(LaunchRace, WithoutAWaiterThreadAnEarlyExitIsStillSeenAndReaped) {
    timings().startWindow = 3s;
    timings().startPoll = 5ms;
    struct Case {
        const char* name;
        const char* body;
        const char* error;  // empty: no error
        bool started;
    };
    const Case cases[] = {
        {"dies", "echo broken; exit 3", "exit status 3", false},
        {"killed", "kill -9 $$", "signal: killed", false},
        {"clean", "exit 0", "", false},
        {"runs", "exec sleep 30", "", true},
    };
    // As when the system is out of threads.
    const exitWaiterStarter noThread = [](std::function<void()>) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launchOptions o = game(c.name, c.body);
        auto before = std::chrono::steady_clock::now();
        auto st = run(o, launchSwitches{true, false}, noThread);
        auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(st && *st, c.started);
        pid_t pid = pidOf(o);
        ASSERT_GT(pid, 0);
        if (c.started) {
            EXPECT_TRUE(st) << st.error().message();
            EXPECT_EQ(::kill(pid, 0), 0) << "still running";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            continue;
        }
        EXPECT_LT(took, 2s) << "seen at the exit, not at the end of the window";
        if (*c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(),
                      fmt::format("игра завершилась сразу после запуска: {} (подробности в {})", c.error,
                                  o.GameDir + "/logs/game.log"));
        } else {
            EXPECT_TRUE(st) << st.error().message();
        }
        // Reaped by run() itself: nothing else is left that could wait for it.
        EXPECT_TRUE(reaped(pid, 50ms));
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace
