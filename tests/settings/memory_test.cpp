// Memory sizing against fixture RAM figures: the figure from meminfo, the suggestion and the bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "memory.hpp"
#include "testutil.hpp"

namespace {

class MemoryWithRam : public ::testing::Test {
protected:
    void withMeminfo(const std::string& text) {
        writeTextFile(dir_ / "meminfo", text);
        meminfo_ = dir_ / "meminfo";
    }
    void withKiB(int64_t kib) {
        withMeminfo("MemFree:         1234 kB\nMemTotal:       " + std::to_string(kib) + " kB\nSwapTotal: 0 kB\n");
    }
    TempDir dir_;
    std::string meminfo_;  // the file the figures are read from
};

TEST_F(MemoryWithRam, RamFigureFromMeminfo) {
    struct Case {
        std::string text;
        int64_t want;
    } cases[] = {
        {"MemTotal:       16384000 kB\n", 16000},
        {"MemTotal: 1048575 kB\n", 1023},  // the remainder is dropped
        {"MemTotal:\t+2048 kB\n", 2},
        {"MemTotal: 2048 kB\nMemTotal: 4096000 kB\n", 2},  // the first line counts
        {"Other: 1\n MemTotal: 2048 kB\n", 0},             // must begin the line
        {"MemTotal:\n", 0},
        {"MemTotal: lots kB\n", 0},
        {"MemTotal: 12x kB\n", 0},
        {"MemTotal: -2048 kB\n", -2},
        {"MemTotal: +-2048 kB\n", 0},
        {"MemTotal: 99999999999999999999 kB\n", 0},
        {"MemFree: 100 kB\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        withMeminfo(c.text);
        EXPECT_EQ(totalRAMMB(meminfo_), c.want) << c.text;
    }
    meminfo_ = dir_ / "absent";
    EXPECT_EQ(totalRAMMB(meminfo_), 0);
    // Read afresh: a changed file shows at the next call.
    withKiB(8 * 1024 * 1024);
    EXPECT_EQ(totalRAMMB(meminfo_), 8192);
    withKiB(4 * 1024 * 1024);
    EXPECT_EQ(totalRAMMB(meminfo_), 4096);
}

TEST_F(MemoryWithRam, SuggestionFromRam) {
    struct Case {
        int64_t kib;  // -1: no meminfo file
        int64_t want;
    } cases[] = {
        {16LL * 1024 * 1024, 4096},  // 16 GB: the ceiling
        {6LL * 1024 * 1024, 3072},   // 6 GB: half
        {6LL * 1024 * 1024 + 3 * 1024, 3073},
        {6LL * 1024 * 1024 + 1024, 3072},  // 6145 MB: half with the remainder dropped
        {976LL * 1024, 1024},        // the floor
        {1024, 1024},
        {-1, 2048},
    };
    for (const Case& c : cases) {
        if (c.kib < 0)
            meminfo_ = dir_ / "absent";
        else
            withKiB(c.kib);
        EXPECT_EQ(suggestMemoryMB(meminfo_), c.want) << c.kib;
    }
    EXPECT_EQ(maxHeapLimitMB(), 32768);
}

TEST_F(MemoryWithRam, ClampRules) {
    const std::string below = "меньше 512 МБ игра не запустится, поднял до 512";
    const std::string above = "32-битная Java не адресует столько памяти, урезал до предела";
    const std::string reserve = "оставил запас для системы";
    struct Case {
        int64_t ramKiB;  // -1: no meminfo file
        int64_t mb;
        int64_t want;
        std::string note;
    } cases[] = {
        {-1, 100, 512, below},
        {-1, -5, 512, below},
        {-1, INT64_MIN, 512, below},
        {-1, 511, 512, below},
        {-1, 512, 512, ""},
        {-1, 32768, 32768, ""},
        {-1, 32769, 32768, above},
        {-1, INT64_MAX, 32768, above},
        {-1, 20000, 20000, ""},  // no RAM figure: only the two bounds apply
        {976 * 1024, 1024, 512, reserve},
        {976 * 1024, 512, 512, reserve},  // the note comes even when the value is unchanged
        {976 * 1024, 100, 512, below},
        {8192 * 1024, 7680, 7680, ""},
        {8192 * 1024, 7681, 7680, reserve},
        {8192 * 1024, 40000, 32768, above},  // the heap limit is tested before the RAM
        {64LL * 1024 * 1024, 32768, 32768, ""},
    };
    for (const Case& c : cases) {
        if (c.ramKiB < 0)
            meminfo_ = dir_ / "absent";
        else
            withKiB(c.ramKiB);
        ClampedMemory got = clampMemory(c.mb, meminfo_);
        EXPECT_EQ(got.mb, c.want) << c.mb << " with " << c.ramKiB;
        EXPECT_EQ(got.note, c.note) << c.mb << " with " << c.ramKiB;
    }
}

} // namespace
