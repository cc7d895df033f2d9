// The guards that keep names from outside inside their directory, each with the values that must pass
// and the ones that must not.

#include <gtest/gtest.h>

#include "pathguard.hpp"

// Feeds the path guards names that must pass and names that must be refused, checking the joined
// path or the error text. safeJoin drops empty and dot elements, resolves .. and takes a leading
// slash as part of the name, so /abs/file lands at /d/abs/file. The result must lie below the
// directory: a/.. comes back to /d itself and is refused.
TEST(SafeJoin, KeepsEveryEntryStrictlyInsideTheDestination) {
    struct Case {
        std::string dir, name;
        std::string want;  // empty: refused
    } cases[] = {
        {"/d", "a/b", "/d/a/b"},
        {"/d/", "a//b/./c", "/d/a/b/c"},
        {"/d", "a/../b", "/d/b"},
        {"/d", "/abs/file", "/d/abs/file"},
        {"/d", "...", "/d/..."},
        {"/d", "a/b/", "/d/a/b"},
        {"rel/d", "x", "rel/d/x"},
        {"/d", "../evil", ""},
        {"/d", "a/../../evil", ""},
        {"/d", "../d2/x", ""},  // a sibling that shares the prefix text
        {"/d", "../d", ""},
        {"/d", ".", ""},  // the destination itself
        {"/d", "", ""},
        {"/d", "a/..", ""},
        {"/d", "/", ""},
        {"/d", std::string("a\0b", 3), ""},
    };
    for (auto& c : cases) {
        auto got = safeJoin(c.dir, c.name);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.dir << " + " << c.name << " gave " << *got;
            // The name is compared as a std::string, so the NUL case must appear in the message
            // with all three bytes.
            EXPECT_EQ(got.error().message(), "подозрительный путь в архиве: " + c.name);
        } else {
            ASSERT_TRUE(got) << c.dir << " + " << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.dir << " + " << c.name;
        }
    }
}

// Unlike safeJoin, joinInside refuses an absolute value such as /etc/passwd. Two dots count only
// as a whole element, so a..b/c and ..a/b pass.
TEST(JoinInside, RefusesValuesThatLeaveTheDirectory) {
    for (const char* ok : {"a/b.jar", "a/./b.jar", "a..b/c", "..a/b"})
        EXPECT_TRUE(joinInside("/g/libraries", ok)) << ok;
    for (const char* bad : {"../x.jar", "a/../../x.jar", "/etc/passwd", "a/..", ".."}) {
        auto r = joinInside("/g/libraries", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message().find(bad), std::string::npos) << r.error().message();
    }
}

// The manifest's own directory is dropped: client/build-7.jar in /g/client gives
// /g/client/build-7.jar, with no second client. A path that ends in a slash, . or .. names no
// file.
TEST(ManifestFileIn, NamesThatAreNoFileAreRefused) {
    EXPECT_EQ(manifestFileIn("/g/client", "client/build-7.jar").value(), "/g/client/build-7.jar");
    EXPECT_EQ(manifestFileIn("/g/cache", "jre.tar.gz").value(), "/g/cache/jre.tar.gz");
    for (const char* path : {"client/..", "..", "client/.", "client/", ""}) {
        auto r = manifestFileIn("/g/client", path);
        ASSERT_FALSE(r) << path;
        EXPECT_NE(r.error().message().find(fmt::format("\"{}\"", path)), std::string::npos) << r.error().message();
    }
    // A NUL would cut the name at the system call: "..\0x" would open the parent directory.
    for (std::string path : {std::string("client/..\0x", 11), std::string("build.jar\0", 10)}) {
        auto r = manifestFileIn("/g/client", path);
        ASSERT_FALSE(r) << r.value();
        // The error shows the NUL as the escape \x00, so the bytes after it stay visible.
        EXPECT_NE(r.error().message().find("\\x00"), std::string::npos) << r.error().message();
    }
}

// The first two characters name the directory and the whole hash names the file, which is why at
// least two are needed.
TEST(ObjectRelPath, EveryHashLandsInsideTheStore) {
    EXPECT_EQ(objectRelPath("a94a8fe5ccb19ba61c4c0873d391e987982fbbd3").value(),
              "a9/a94a8fe5ccb19ba61c4c0873d391e987982fbbd3");
    EXPECT_EQ(objectRelPath("ab").value(), "ab/ab");
    EXPECT_EQ(objectRelPath(".a").value(), ".a/.a") << "a dot is no element of its own here";
    for (const char* tooShort : {"", "a"}) {
        auto r = objectRelPath(tooShort);
        ASSERT_FALSE(r) << tooShort;
        EXPECT_NE(r.error().message().find("короче двух знаков"), std::string::npos) << r.error().message();
    }
    // The prefix matters as much as the whole: ..x is an ordinary file name alone, but it would
    // become ../..x, outside the store.
    for (const char* escaping : {"..", "../etc/passwd", "ab/../../x", "..x", "./"}) {
        auto r = objectRelPath(escaping);
        ASSERT_FALSE(r) << escaping;
        EXPECT_NE(r.error().message().find("ведёт за пределы хранилища"), std::string::npos) << r.error().message();
        EXPECT_NE(r.error().message().find(escaping), std::string::npos) << r.error().message();
    }
}
