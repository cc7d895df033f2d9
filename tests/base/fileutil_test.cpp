// The launcher's own files in the game directory on a disk that fills up, and local files that are
// far too big to be what they claim: the previous content survives, nothing empty is left behind,
// and nothing reads without bound.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config.hpp"
#include "fileutil.hpp"
#include "servers.hpp"
#include "testutil.hpp"
#include "uijar.hpp"

namespace {

// Fills the file system holding dir until a write says ENOSPC.
void fillDisk(const std::string& dir) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    // Whatever part of a page is left goes too.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.skipped().empty())
            GTEST_SKIP() << disk.skipped();
    }
    TempDir tmp;
    std::string game = tmp / "game";
    ScopedTmpfs disk{game, "size=256k"};
};

Config sampleConfig(const std::string& gameDir, const std::string& nickname) {
    Config c;
    c.GameDir = gameDir;
    c.Nickname = nickname;
    c.MemoryMB = 2048;
    c.BaseURL = "https://example.invalid/tarnwick";
    return c;
}

} // namespace

// The new settings need more room than the old file held: on a full disk the save fails and the old
// settings are still there, whole.
TEST_F(FullDisk, FailedConfigSaveKeepsThePreviousFile) {
    Config old = sampleConfig(game, "Steve");
    ASSERT_TRUE(old.save());
    const std::string before = readTextFile(game + "/launcher.json");
    fillDisk(game);

    Config bigger = sampleConfig(game, std::string(9000, 'n'));
    auto st = bigger.save();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ENOSPC)) << st.error().message();
    EXPECT_EQ(readTextFile(game + "/launcher.json"), before);
    EXPECT_EQ(loadConfig(game).Nickname, "Steve");
    EXPECT_EQ(listDir(game), (std::vector<std::string>{"filler", "launcher.json"}));
}

TEST_F(FullDisk, FailedServerListAndArchiveWritesLeaveNothingBehind) {
    fillDisk(game);
    auto added = ensureServerEntry(game, "Tarnwick", "127.0.0.1:25565");
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().is(ENOSPC)) << added.error().message();

    auto jar = ensureUIJar(game);
    ASSERT_FALSE(jar);
    EXPECT_TRUE(jar.error().is(ENOSPC)) << jar.error().message();

    EXPECT_EQ(listDir(game), std::vector<std::string>{"filler"});
}

TEST(LocalFileBounds, OversizedServerListIsDamagedNotRead) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
        {"huge sparse file",
         [](const std::string& p) {
             writeTextFile(p, std::string("\x0a\x00\x00", 3));
             ASSERT_EQ(::truncate(p.c_str(), int64_t(1) << 40), 0);
         }},
        {"one byte over the bound",
         [](const std::string& p) {
             writeTextFile(p, std::string("\x0a\x00\x00\x00", 4));
             ASSERT_EQ(::truncate(p.c_str(), int64_t(kServersDatLimit) + 1), 0);
         }},
    };
    for (const auto& c : cases) {
        TempDir own;
        const std::string path = own / "servers.dat";
        c.make(path);
        struct stat before = {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        auto r = ensureServerEntry(own.path(), "Tarnwick", "127.0.0.1:25565");
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(EFBIG)) << c.what << ": " << r.error().message();
        struct stat after = {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size) << c.what;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what << ": untouched";
        EXPECT_FALSE(fileExists(path + ".tmp")) << c.what;
    }

    // At the bound exactly the list is read (and found cut short, as any other damaged list).
    TempDir own;
    writeTextFile(own / "servers.dat", std::string("\x0a\x00\x00\x00", 4));
    ASSERT_EQ(::truncate((own / "servers.dat").c_str(), int64_t(kServersDatLimit)), 0);
    auto r = readServersDat(own / "servers.dat");
    EXPECT_TRUE(r) << r.error().message();
}

TEST(LocalFileBounds, OversizedConfigCountsAsDamaged) {
    TempDir tmp;
    // A valid document padded with white space to the bound is still read; one byte more is not.
    std::string doc = "{\"nickname\": \"Steve\", \"memoryMB\": 3000}";
    std::string atBound = doc + std::string(kConfigFileLimit - doc.size(), ' ');
    writeTextFile(tmp / "launcher.json", atBound);
    EXPECT_EQ(loadConfig(tmp.path()).Nickname, "Steve");
    writeTextFile(tmp / "launcher.json", atBound + " ");
    Config c = loadConfig(tmp.path());
    EXPECT_EQ(c.Nickname, "");
    EXPECT_EQ(c.MemoryMB, 0);

    ::unlink((tmp / "launcher.json").c_str());
    ASSERT_EQ(::symlink("/dev/zero", (tmp / "launcher.json").c_str()), 0);
    EXPECT_EQ(loadConfig(tmp.path()).Nickname, "");
}

TEST(LocalFileBounds, ReadFileAtMostTakesWhatFitsAndRefusesMore) {
    TempDir tmp;
    writeTextFile(tmp / "f", "12345");
    EXPECT_EQ(readFileAtMost(tmp / "f", 5).value(), "12345");
    auto over = readFileAtMost(tmp / "f", 4);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(EFBIG));
    EXPECT_NE(over.error().message().find(tmp / "f"), std::string::npos) << over.error().message();
    EXPECT_EQ(readFileAtMost("/dev/null", 4).value(), "");
    EXPECT_FALSE(readFileAtMost("/dev/zero", 100000));
    // A FIFO with no writer does not hold the reader.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    auto fifo = readFileAtMost(tmp / "fifo", 10);
    ASSERT_TRUE(fifo) << fifo.error().message();
    EXPECT_EQ(*fifo, "");
}
