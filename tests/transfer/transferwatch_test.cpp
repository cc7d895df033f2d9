// The stall detector and the MiB progress of one transfer, on their own.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "http_fixture.hpp"
#include "progress.hpp"
#include "testutil.hpp"
#include "text.hpp"
#include "timings.hpp"
#include "transferwatch.hpp"

using namespace testhttp;

using namespace std::chrono_literals;

// The watcher looks every 10 ms. A transfer touched every 10 ms never trips a limit of seconds, however
// late a loaded machine wakes this thread; one left alone trips a limit of 100 ms.
TEST(StallWatch, StopReportsWhetherItTripped) {
    ScopedTimings saved;
    timings().stallTick = 10ms;
    {
        CancelHandle cancel;
        auto watch = watchStall(cancel, 5s);
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(10ms);
            watch->touch();
        }
        EXPECT_FALSE(watch->stop());
        EXPECT_FALSE(cancel.cancelled());
    }
    {
        CancelHandle cancel;
        auto watch = watchStall(cancel, 100ms);
        for (int i = 0; i < 500 && !cancel.cancelled(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(cancel.cancelled());
        EXPECT_TRUE(watch->stop());
    }
}

TEST(CountingReader, ReportsEachNewMebibyteOnceUntilTheTotal) {
    ScopedTimings saved;
    timings().progressThrottle = 0ms;
    constexpr int64_t MiB = 1 << 20;
    struct Case {
        int64_t total;
        std::vector<int64_t> chunks;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        // Less than a MiB in all: nothing.
        {5 * MiB, {MiB - 1}, {}},
        // A chunk that crosses several MiB at once reports only where it lands.
        {5 * MiB, {MiB / 2, 3 * MiB, 2 * MiB}, {"l 3/5", "l 5/5"}},
        // Past the total (the server sent more than it said): reporting ends at the total.
        {5 * MiB + 10, {5 * MiB, MiB, MiB}, {"l 5/5"}},
        // Many small reads within one MiB report once.
        {6 * MiB, {MiB / 4, MiB / 4, MiB / 4, MiB / 4, MiB / 4}, {"l 1/6"}},
    };
    for (const Case& c : cases) {
        CapturedOutput out;
        countingReader counter{"l", 0, c.total, 0, false};
        for (int64_t n : c.chunks)
            counter.count(n);
        EXPECT_EQ(progressReports(out.text()), c.reports) << goQuote(out.text());
    }
}
