// Local copies into place, on one file system and across two, and onto a full one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "fileutil.hpp"
#include "http_fixture.hpp"
#include "localcopy.hpp"
#include "paths.hpp"
#include "testutil.hpp"

using namespace testhttp;

TEST(CopyFile, CopiesThroughAPartFile) {
    TempDir tmp;
    writeTextFile(tmp / "src", "asset content");
    ASSERT_TRUE(copyFile(tmp / "src", tmp / "resources/sound/a.ogg"));
    EXPECT_EQ(readTextFile(tmp / "resources/sound/a.ogg"), "asset content");
    EXPECT_EQ(modeOf(tmp / "resources/sound/a.ogg"), 0600u);

    writeTextFile(tmp / "src2", "newer");
    ASSERT_TRUE(copyFile(tmp / "src2", tmp / "resources/sound/a.ogg"));
    EXPECT_EQ(readTextFile(tmp / "resources/sound/a.ogg"), "newer");
    EXPECT_EQ(listDir(tmp / "resources/sound"), std::vector<std::string>{"a.ogg"});

    auto missing = copyFile(tmp / "nope", tmp / "resources/b.ogg");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ENOENT));
    EXPECT_FALSE(pathExists(tmp / "resources/b.ogg"));

    // A directory in the way of the rename: the error comes back and the part file goes.
    ASSERT_TRUE(mkdirAll(tmp / "resources/dir.ogg/x"));
    auto blocked = copyFile(tmp / "src", tmp / "resources/dir.ogg");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(partFilesIn(tmp / "resources").empty());
}

// Sizes around the read size and across file systems (the kernel refuses an in-kernel copy between
// two of them, so the copy goes through the buffer instead): every byte arrives, nothing else is left.
TEST(CopyFile, EverySizeArrivesWholeOnOneFileSystemAndAcrossTwo) {
    TempDir tmp;
    std::vector<std::string> sources = {tmp / "same"};
    // /dev/shm is a tmpfs, the temporary directory usually is not.
    std::string shmTemplate = "/dev/shm/tarnwick-copy-XXXXXX";
    if (::mkdtemp(shmTemplate.data()))
        sources.push_back(shmTemplate);
    for (const std::string& srcDir : sources) {
        ASSERT_TRUE(mkdirAll(srcDir));
        const std::string destDir = tmp / ("resources/" + baseName(srcDir));
        for (size_t size : {size_t(0), size_t(1), size_t(128 << 10), size_t((128 << 10) + 1), size_t((3 << 20) + 17)}) {
            const std::string content = patternBytes(size);
            const std::string from = fmt::format("{}/src-{}", srcDir, size);
            writeTextFile(from, content);
            const std::string to = fmt::format("{}/copy-{}", destDir, size);
            ASSERT_TRUE(copyFile(from, to)) << from;
            EXPECT_EQ(readTextFile(to), content) << from;
        }
        EXPECT_TRUE(partFilesIn(destDir).empty());
    }
    if (sources.size() > 1) {
        ASSERT_TRUE(removeAll(sources.back()));
    }
    // A directory is no file to copy: refused before anything is created.
    auto dir = copyFile(tmp.path(), tmp / "resources/dir-copy");
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is(EISDIR));
    struct stat copied;
    EXPECT_NE(::lstat((tmp / "resources/dir-copy").c_str(), &copied), 0);
}

// A copy that fills the disk fails with the system's ENOSPC and leaves no part file.
TEST(CopyFile, FullDiskIsTheSystemsErrorAndLeavesNoPartFile) {
    TempDir tmp;
    const std::string mountPoint = tmp / "small";
    ScopedTmpfs disk(mountPoint, "size=1m");
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    writeTextFile(tmp / "big", patternBytes(3 << 20));
    auto got = copyFile(tmp / "big", mountPoint + "/resources/big.ogg");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ENOSPC)) << got.error().message();
    EXPECT_EQ(listDir(mountPoint + "/resources"), std::vector<std::string>{});
}
