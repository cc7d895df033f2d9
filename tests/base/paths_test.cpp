// Paths built and cleaned lexically.

#include <gtest/gtest.h>

#include "paths.hpp"

// Checks path cleaning by text alone: .. removes the element before it, vanishes at the root and
// stays at the head of a relative path; an empty result becomes a dot.
TEST(CleanPath, ResolvesLexically) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},  {"a/b/../c", "a/c"}, {"/../x", "/x"}, {"../../a", "../../a"}, {"a//b/./c/", "a/b/c"},
        {"/", "/"}, {"./", "."},         {"a/..", "."},
    };
    for (auto& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(joinPath("/home/u/", ".tarnwick"), "/home/u/.tarnwick");
    EXPECT_EQ(baseName("client/build-7.jar"), "build-7.jar");
    EXPECT_EQ(dirName("a/b/c"), "a/b");
}
