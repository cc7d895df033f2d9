/*
 * Compares path cleaning and splitting, string quoting in Go's form and error wrapping with
 * expected results. The tests share no state, and the table cases print their input when they
 * fail.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "paths.hpp"
#include "text.hpp"

TEST(CleanPath, ResolvesLexically) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},           {"a/b/../c", "a/c"}, {"/../x", "/x"},  {"../../a", "../../a"},
        {"a//b/./c/", "a/b/c"}, {"/", "/"},        {"./", "."},     {"a/..", "."},
    };
    // Climbing above the root stops there, so "/../x" gives "/x", while "../../a" keeps its dots
    // because a relative path has nothing to resolve them against.
    for (auto& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(joinPath("/home/u/", ".tarnwick"), "/home/u/.tarnwick");
    EXPECT_EQ(baseName("client/build-7.jar"), "build-7.jar");
    EXPECT_EQ(dirName("a/b/c"), "a/b");
}

TEST(GoQuote, FollowsStrconvQuote) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\ny\tz", "\"x\\ny\\tz\""},
        {"Привет", "\"Привет\""},
        {std::string("\xff"), "\"\\xff\""},
        {std::string("\x01"), "\"\\x01\""},
        {"\u00a0", "\"\\u00a0\""},
        {"\u2028", "\"\\u2028\""},
    };
    for (auto& c : cases)
        EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(ErrorValue, CauseIsTestableThroughWrapping) {
    Error disk = Error::system(ENOSPC, "write", "/x/y");
    // Two prefixes go around the system error, so is() has to reach ENOSPC through both layers.
    Error outer = Error::prefixed("y", Error::prefixed("archive", disk));
    EXPECT_TRUE(outer.is(ENOSPC));
    EXPECT_FALSE(outer.is(ENOENT));
    EXPECT_EQ(outer.message(), "y: archive: write /x/y: No space left on device");
    Error plain(outer.message());
    EXPECT_FALSE(plain.is(ENOSPC)) << "a plain message keeps no cause";
}
