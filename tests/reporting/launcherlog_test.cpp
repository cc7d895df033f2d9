// The launcher log: rotated to its ".prev" name once per process, started with a byte-order mark,
// and handed out as the same open file to every later caller.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcherlog.hpp"
#include "paths.hpp"
#include "testutil.hpp"

namespace {

const std::string bom = "\xEF\xBB\xBF";

class LauncherLog : public ::testing::Test {
protected:
    TempDir dir_;
    LogSink sink_;
};

TEST_F(LauncherLog, FirstRunCreatesLogsWithOnlyTheMark) {
    std::string game = dir_ / "a/game";
    int fd = sink_.open(game);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readTextFile(game + "/logs/launcher.log"), bom);
    EXPECT_FALSE(fileExists(game + "/logs/launcher.prev.log"));
    struct stat st;
    ASSERT_EQ(::stat((game + "/logs/launcher.log").c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    ASSERT_EQ(::stat((game + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    // Not inherited by accident: children get it only through an explicit dup2.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LauncherLog, PreviousRunIsKeptAndOlderOneDropped) {
    std::string logs = dir_ / "logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    writeTextFile(logs + "/launcher.log", "last run\n");
    writeTextFile(logs + "/launcher.prev.log", "run before last\n");
    int fd = sink_.open(dir_.path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readTextFile(logs + "/launcher.prev.log"), "last run\n");
    EXPECT_EQ(readTextFile(logs + "/launcher.log"), bom);

    // Later calls, whatever directory they name, get the same open file and rotate nothing.
    ASSERT_EQ(::write(fd, "строка\n", std::string("строка\n").size()), ssize_t(std::string("строка\n").size()));
    TempDir elsewhere;
    EXPECT_EQ(sink_.open(dir_.path()), fd);
    EXPECT_EQ(sink_.open(elsewhere.path()), fd);
    EXPECT_FALSE(fileExists(elsewhere / "logs"));
    EXPECT_EQ(readTextFile(logs + "/launcher.prev.log"), "last run\n");
    EXPECT_EQ(readTextFile(logs + "/launcher.log"), bom + "строка\n");
}

TEST_F(LauncherLog, FailedAttemptIsNotRemembered) {
    writeTextFile(dir_ / "logs", "a regular file where the directory should be");
    EXPECT_EQ(sink_.open(dir_.path()), -1);
    EXPECT_EQ(readTextFile(dir_ / "logs"), "a regular file where the directory should be");
    // The next call tries again, and another directory works.
    TempDir other;
    int fd = sink_.open(other.path());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(readTextFile(other / "logs/launcher.log"), bom);
}

TEST(KeepPrevious, NamesAndMissingFiles) {
    struct Case {
        std::string path;      // relative to the temp dir
        std::string previous;  // where its content must end up
    } cases[] = {
        {"logs/launcher.log", "logs/launcher.prev.log"},
        {"logs/game.log", "logs/game.prev.log"},
        {"logs/archive.tar.gz", "logs/archive.tar.prev.gz"},
        {"logs/noext", "logs/noext.prev"},
        {"my.logs/noext", "my.logs/noext.prev"},  // a "." in a directory name does not count
        {"logs/.hidden", "logs/.prev.hidden"},
        {"logs/trailing.", "logs/trailing.prev."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir / c.path;
        ASSERT_EQ(::mkdir(dirName(path).c_str(), 0755), 0);
        writeTextFile(path, "current");
        writeTextFile(dir / c.previous, "older");
        keepPrevious(path);
        EXPECT_FALSE(fileExists(path)) << c.path;
        EXPECT_EQ(readTextFile(dir / c.previous), "current") << c.path;
    }

    // Nothing there: nothing is created, removed or moved.
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "logs").c_str(), 0755), 0);
    writeTextFile(dir / "logs/launcher.prev.log", "keep me");
    keepPrevious(dir / "logs/launcher.log");
    EXPECT_FALSE(fileExists(dir / "logs/launcher.log"));
    EXPECT_EQ(readTextFile(dir / "logs/launcher.prev.log"), "keep me");
}

} // namespace
