// ensureUIJar: the embedded archive written into the game directory, judged by its length alone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.hpp"
#include "gui_support.hpp"
#include "uijar.hpp"

namespace {

// The modes below are the launcher's; the process mask would otherwise take part in them.
class UIJarTest : public ::testing::Test {
protected:
    // The mask belongs to the whole process, so the previous one is kept and put back after each
    // test. With 022 a requested 0755 or 0644 comes out unchanged, while a mask of 077 would turn
    // 0755 into 0700 and break the mode checks.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }

    // Follows links, unlike the lstat call in the link test. A failed stat is recorded without
    // ending the test, and the caller then gets a zeroed struct.
    static struct stat statOf(const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }

private:
    mode_t oldMask_ = 0;
};

// An owning copy, so that the cases can append to it, cut it and compare it with file contents.
std::string embedded() { return std::string(embeddedUIJar()); }

}  // namespace

TEST_F(UIJarTest, EmbeddedBytesAreTheBuiltJar) {
    std::string built = readTextFile(gui::uiJar());
    // Has to stop the test here: an empty string is found at position 0 of any text, so the search
    // in the executable below would pass without proving anything.
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(embeddedUIJar().size(), built.size());
    EXPECT_TRUE(embeddedUIJar() == built);
    // The four bytes are the signature of a zip local file header, with which an ordinary jar
    // begins.
    EXPECT_EQ(embeddedUIJar().substr(0, 4), std::string_view("PK\x03\x04", 4));

    // The launcher players get carries the same bytes.
    std::string executable = readTextFile(launcherPath());
    EXPECT_NE(executable.find(built), std::string::npos);
}

TEST_F(UIJarTest, MissingDirectoryIsCreatedAndTheArchiveWrittenAndUsable) {
    TempDir tmp;
    std::string game = tmp / "a/b/game";
    auto path = ensureUIJar(game);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, game + "/launcher-ui.jar");
    EXPECT_EQ(readTextFile(*path), embedded());
    // The outermost and the innermost of the created directories are both checked. Masking with
    // 07777 drops the file type bits and leaves the permissions.
    EXPECT_EQ(statOf(tmp / "a").st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(game).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(*path).st_mode & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(statOf(*path).st_mode));

    // Java loads the boot wrapper from the written file: it gets as far as looking for the client.
    auto r = gui::run({gui::javaPath(), "-Djava.awt.headless=true", "-cp", *path, "TarnwickBoot"});
    // If Java could not read the archive, it would complain about TarnwickBoot itself. Missing the
    // client class instead means the wrapper was loaded and ran.
    EXPECT_NE(r.err.find("ClassNotFoundException: net.minecraft.client.Minecraft"), std::string::npos) << r.err;
}

TEST_F(UIJarTest, OnlyTheLengthDecidesWhetherTheFileIsRewritten) {
    const size_t n = embeddedUIJar().size();
    struct Case {
        const char* what;
        std::string existing;
        bool rewritten;
    };
    // The first row is the telling one: n bytes of 'x' are no archive at all, yet they stay
    // because their count is right.
    const std::vector<Case> cases = {
        {"right length, other bytes", std::string(n, 'x'), false},
        {"one byte more", embedded() + "x", true},
        {"one byte less", embedded().substr(0, n - 1), true},
        {"empty", "", true},
        {"much longer", embedded() + embedded(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string jar = tmp / "launcher-ui.jar";
        writeTextFile(jar, c.existing, 0600);
        // Taken before the call. Writing a new file and renaming it over the old one would
        // normally show up as another inode, and 0600 differs from the 0644 a newly created
        // archive gets.
        ino_t inode = statOf(jar).st_ino;
        auto path = ensureUIJar(tmp.path());
        ASSERT_TRUE(path) << path.error().message();
        EXPECT_EQ(*path, jar);
        EXPECT_EQ(readTextFile(jar), c.rewritten ? embedded() : c.existing);
        // Rewritten in place: the same file, keeping its mode.
        EXPECT_EQ(statOf(jar).st_ino, inode);
        EXPECT_EQ(statOf(jar).st_mode & 07777, 0600u);
    }
}

TEST_F(UIJarTest, ALinkIsFollowedForTheLengthAndTheWrite) {
    const size_t n = embeddedUIJar().size();
    for (bool rightLength : {true, false}) {
        SCOPED_TRACE(rightLength ? "target of the right length" : "target of another length");
        TempDir tmp;
        std::string target = tmp / "elsewhere.jar";
        std::string content = rightLength ? std::string(n, 'y') : "short";
        writeTextFile(target, content);
        ::mkdir((tmp / "game").c_str(), 0755);
        ASSERT_EQ(::symlink(target.c_str(), (tmp / "game/launcher-ui.jar").c_str()), 0);
        auto path = ensureUIJar(tmp / "game");
        ASSERT_TRUE(path) << path.error().message();
        // lstat looks at the link itself, so this catches a write that replaced the link with a
        // regular file while leaving the target untouched.
        struct stat lst = {};
        ASSERT_EQ(::lstat(path->c_str(), &lst), 0);
        EXPECT_TRUE(S_ISLNK(lst.st_mode));
        EXPECT_EQ(readTextFile(target), rightLength ? content : embedded());
    }
}

TEST_F(UIJarTest, FailuresNameThePathAndTheReason) {
    struct Case {
        const char* what;
        std::string gameRel;   // game directory below the temp dir
        std::string blocker;   // a regular file made below the temp dir first, or a directory when ending in "/"
        std::string inMessage;
    };
    const std::vector<Case> cases = {
        {"game directory under a regular file", "file/game", "file", "/file: "},
        {"archive path is a directory", "game", "game/launcher-ui.jar/", "launcher-ui.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // Each row needs a non-empty blocker, since back() is undefined on an empty string. For
        // "game/launcher-ui.jar/" the slash is cut off and a directory takes the archive's place.
        if (c.blocker.back() == '/')
            ASSERT_TRUE(mkdirAll(tmp / c.blocker.substr(0, c.blocker.size() - 1)));
        else
            writeTextFile(tmp / c.blocker, "not a directory");
        auto path = ensureUIJar(tmp / c.gameRel);
        ASSERT_FALSE(path);
        // In the first row the message must name the regular file in the way, "/file: ", and not
        // merely the game directory below it.
        EXPECT_NE(path.error().message().find(c.inMessage), std::string::npos) << path.error().message();
        EXPECT_NE(path.error().sysErrno(), 0) << path.error().message();
    }
}
