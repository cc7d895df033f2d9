// Publisher URLs mapped onto a mirror's "<authority>/<path>" layout, and the URLs that must not map.

#include <gtest/gtest.h>

#include "mirrorpath.hpp"

// Runs tables of URLs through mirrorRelativePath, which drops the scheme, lowercases the host and
// keeps port and percent escapes as written, or refuses the URL. mirroredURL then puts the
// resulting path below a mirror's base.
TEST(MirrorPath, MapsHostPortAndPathAsWgetLaysThemOut) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://piston-meta.mojang.com/mc/game/version_manifest_v2.json",
         "piston-meta.mojang.com/mc/game/version_manifest_v2.json"},
        {"http://127.0.0.1:8080/assets/ab/abcdef", "127.0.0.1:8080/assets/ab/abcdef"},
        {"HTTPS://Resources.Download.Example/ab/ab12", "resources.download.example/ab/ab12"},
        {"https://[::1]:8443/x/y.jar", "[::1]:8443/x/y.jar"},
        {"https://h/dir%20one/my%20file.jar", "h/dir%20one/my%20file.jar"},
    };
    for (auto& c : cases) {
        auto got = mirrorRelativePath(c.url);
        ASSERT_TRUE(got) << c.url << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.url;
    }
}

TEST(MirrorPath, RefusesWhatCouldLeaveTheMirrorOrCannotBeLaidOut) {
    // Escapes are judged by what they decode to: %2e%2E is "..", %2f a slash and %00 a NUL byte,
    // while %zz and %2 are not complete escapes.
    const char* refused[] = {
        "ftp://h/a",       "h/a",
        "https:///a",      "https://u:p@h/a",
        "https://h",       "https://h/",
        "https://h/a?x=1", "https://h/a#f",
        "https://h/../a",  "https://h/a/../../b",
        "https://h/./a",   "https://h//a",
        "https://h/a/",    "https://h/%2e%2E/a",
        "https://h/a%2fb", "https://h/a%00b",
        "https://h/a%zz",  "https://h/a%2",
    };
    for (const char* url : refused) {
        auto got = mirrorRelativePath(url);
        EXPECT_FALSE(got) << url << " gave " << (got ? *got : "");
        if (!got) {
            EXPECT_NE(got.error().message().find(url), std::string::npos) << got.error().message();
        }
    }
}

TEST(MirrorPath, MirroredURLJoinsBaseAndLayoutWithOneSlash) {
    // The base is tried with and without its final slash, and both must give the same URL.
    for (const char* base : {"http://127.0.0.1:9000/mirror", "http://127.0.0.1:9000/mirror/"}) {
        auto got = mirroredURL(base, "https://libraries.example/org/lwjgl/lwjgl.jar");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "http://127.0.0.1:9000/mirror/libraries.example/org/lwjgl/lwjgl.jar");
    }
    // A path that mirrorRelativePath refuses must fail here too, not be joined to the base.
    EXPECT_FALSE(mirroredURL("http://m", "https://h/../etc/passwd"));
}
