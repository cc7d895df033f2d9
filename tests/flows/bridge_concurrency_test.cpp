// The settings record is written by the window's reader while request tasks take their copies of it.
// Under the race detector any unguarded access between the two fails the run; afterwards the record
// and launcher.json must hold the last settings line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge.hpp"
#include "config.hpp"
#include "launcherlog.hpp"
#include "progress.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;


TEST(BridgeConcurrency, SettingsLinesWhileRequestTasksRun) {
    TempDir dir;
    writeTextFile(dir / "meminfo", "MemTotal: 67108864 kB\n");
    timings().retryUnit = 1ms;
    // Only SET, PLAY and VERIFY arrive, so the terminal is never released.
    ConsoleRelease console(dir / "no-proc");
    const WindowHost host{console, dir / "meminfo"};

    // Request tasks are detached and may take their copy after this test has looked; the record they
    // copy from must outlive them, as the launcher's own record lives as long as the process.
    static Config& config = *new Config;
    config.GameDir = dir / "game";
    config.BaseURL = fmt::format("http://127.0.0.1:{}/dist", closedLoopbackPort());
    config.Nickname = "p0";
    config.MemoryMB = 1024;

    // The reader's side: requests mixed into a stream of settings, each request starting a task that
    // copies the record while the following lines change it.
    for (int i = 1; i <= 400; ++i) {
        if (i % 20 == 0)
            handleUICommand(config, i % 40 == 0 ? "VERIFY" : "PLAY", launchSwitches{}, host);
        handleUICommand(config, fmt::format("SET|p{}|{}", i, 1024 + i), launchSwitches{}, host);
    }

    // A request task just started may not have claimed the run state yet: give it time to, then wait
    // until it is done.
    std::this_thread::sleep_for(300ms);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!runState().begin() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    runState().finish(std::nullopt);
    // The last task may still be between finish and its closing line.
    std::this_thread::sleep_for(200ms);

    EXPECT_EQ(config.Nickname, "p400");
    EXPECT_EQ(config.MemoryMB, 1424);
    Config saved = loadConfig(config.GameDir);
    EXPECT_EQ(saved.Nickname, "p400");
    EXPECT_EQ(saved.MemoryMB, 1424);
}

}  // namespace
