// The timing knob: "name=duration" entries, each from 1ms to a day. A malformed, zero, negative or
// oversized entry, or one whose name is unknown, is refused by name and leaves every timing as it was.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

struct RestoreTimings {
    Timings saved = timings();
    ~RestoreTimings() { timings() = saved; }
};

bool sameTimings(const Timings& a, const Timings& b) {
    return a.retryUnit == b.retryUnit && a.stallLimit == b.stallLimit && a.stallTick == b.stallTick &&
        a.headerTimeout == b.headerTimeout && a.connectTimeout == b.connectTimeout &&
        a.jsonDeadline == b.jsonDeadline && a.progressThrottle == b.progressThrottle && a.prompt == b.prompt &&
        a.startPoll == b.startPoll && a.startWindow == b.startWindow && a.quitDelay == b.quitDelay &&
        a.readerWait == b.readerWait;
}

// Each refused value sits after a sound entry, which must not be applied either.
const std::vector<std::string> refusedEntries = {
    "stallTick=0ms",
    "stallTick=0s",
    "retry=-5ms",
    "stall=-1m",
    "retry=9223372036854775807s",   // n * 1000 overflows
    "prompt=153722867280912931m",   // n * 60000 overflows
    "stall=99999999999999999999999ms",  // beyond 64 bits
    "startWindow=86400001ms",       // a day and a millisecond
    "startWindow=1441m",
    "json=5",
    "json=5h",
    "json=ms",
    "json=",
    "json= 5s",
    "retry",
    "stal=1ms",     // a misspelt name would leave the stall limit at its default without a word
    "STALL=1ms",
    "stall =1ms",
};

TEST(TimingOverrides, SoundEntriesApplyWithinTheirRange) {
    RestoreTimings restore;
    timings() = Timings{};
    EXPECT_EQ(applyTimingOverrides("retry=10ms, stall=2s ,stallTick=1ms,prompt=1440m,startWindow=86400000ms,,"),
              std::vector<std::string>{});
    EXPECT_EQ(timings().retryUnit, 10ms);
    EXPECT_EQ(timings().stallLimit, 2s);
    EXPECT_EQ(timings().stallTick, 1ms);
    EXPECT_EQ(timings().prompt, 24h);
    EXPECT_EQ(timings().startWindow, 24h);
    EXPECT_EQ(timings().jsonDeadline, Timings{}.jsonDeadline);
}

TEST(TimingOverrides, RefusedEntryIsNamedAndNothingIsApplied) {
    RestoreTimings restore;
    for (const std::string& entry : refusedEntries) {
        SCOPED_TRACE(entry);
        timings() = Timings{};
        auto problems = applyTimingOverrides("retry=10ms," + entry + ",stall=2s");
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("\"" + entry + "\""), std::string::npos) << problems[0];
        EXPECT_TRUE(sameTimings(timings(), Timings{})) << "the defaults stay";
    }
}

// The built executable says what it refuses on stderr, in English, naming the variable, and goes on.
TEST(TimingOverrides, ExecutableReportsARefusedValueAndRuns) {
    for (const std::string& entry : refusedEntries) {
        SCOPED_TRACE(entry);
        TempDir home;
        ChildOptions o;
        o.argv = {launcherPath(), "-help"};
        o.env = {{"HOME", home.path()}, {"TARNWICK_TIMINGS", "retry=1ms," + entry}};
        o.stdinPath = "/dev/null";
        ChildResult r = runChild(o);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        const std::string expected = "TARNWICK_TIMINGS: \"" + entry + "\"";
        EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nTARNWICK_TIMINGS is ignored; the built-in timings stay in force\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("-verify"), std::string::npos) << "the usage follows: " << r.err;
    }
    TempDir home;
    ChildOptions sound;
    sound.argv = {launcherPath(), "-help"};
    sound.env = {{"HOME", home.path()}, {"TARNWICK_TIMINGS", "retry=1ms,stall=1m"}};
    sound.stdinPath = "/dev/null";
    ChildResult r = runChild(sound);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err.find("TARNWICK_TIMINGS"), std::string::npos) << r.err;
}

} // namespace
