// Files written whole or not at all: the temporary file beside the target, its names, commit and
// discard, on real directories.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "atomicfile.hpp"
#include "fileutil.hpp"
#include "testutil.hpp"

namespace {

// Follows a file from its creation under a temporary name, through writing, to the commit that
// renames it over the target, and checks the directory listing at each stage. Dropping or
// discarding the object, or a failed commit, must remove the temporary file and leave the target
// alone. Other tests cover a leftover under the fixed name, a directory moved while it is held
// open, and the recognition of temporary names. The helper returns the last entry other than the
// given one, or an empty string if there is none.
std::string onlyOtherEntry(const std::string& dir, const std::string& besides) {
    std::string found;
    for (const std::string& name : listDir(dir))
        if (name != besides)
            found = name;
    return found;
}

} // namespace

TEST(AtomicFile, CommitPutsTheBytesAtTheTargetUnderEachNaming) {
    struct Case {
        TemporaryName naming;
        const char* tempPattern;
    } cases[] = {
        {TemporaryName::part, R"(list\.dat\.part-[0-9]+)"},
        {TemporaryName::replacement, R"(list\.dat\.tmp-[0-9]+-[0-9]+)"},
        {TemporaryName::fixed, R"(list\.dat\.tmp)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tempPattern);
        TempDir tmp;
        writeTextFile(tmp / "list.dat", "old");
        auto file = AtomicFile::create(tmp / "list.dat", 0640, c.naming);
        ASSERT_TRUE(file) << file.error().message();
        // The name is taken from the directory itself, so tempPath() is compared with what is
        // really on disk. Without a temporary file temp would be empty and match no pattern.
        const std::string temp = onlyOtherEntry(tmp.path(), "list.dat");
        EXPECT_TRUE(std::regex_match(temp, std::regex(c.tempPattern))) << temp;
        EXPECT_EQ(file->tempPath(), tmp / temp);
        ASSERT_TRUE(file->write("new bytes"));
        EXPECT_EQ(readTextFile(tmp / "list.dat"), "old") << "nothing changes before the commit";
        ASSERT_TRUE(file->commit(c.naming == TemporaryName::replacement));
        EXPECT_EQ(readTextFile(tmp / "list.dat"), "new bytes");
        // The temporary name is gone too: the commit moves the file, it does not copy it.
        EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"list.dat"});
    }
}

TEST(AtomicFile, EveryWayOutButTheCommitLeavesTheTargetAndNothingBeside) {
    TempDir tmp;
    writeTextFile(tmp / "keep.txt", "old");
    {
        // The inner block ends this object's life before the listing is checked, so the cleanup is
        // the destructor's work.
        auto dropped = AtomicFile::create(tmp / "keep.txt", 0644, TemporaryName::part);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write("half"));
    }
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"keep.txt"}) << "dropped without a commit";

    auto discarded = AtomicFile::create(tmp / "keep.txt", 0644, TemporaryName::replacement);
    ASSERT_TRUE(discarded);
    discarded->discard();
    // discarded is still alive here, so discard() itself has removed the file without waiting for
    // the destructor.
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"keep.txt"});

    // A rename that fails (a directory with contents holds the name) removes the temporary file too.
    ASSERT_TRUE(mkdirAll(tmp / "busy/inner"));
    // Creation succeeds although busy is a directory, because the temporary file is its sibling;
    // only the rename in commit meets the conflict.
    auto blocked = AtomicFile::create(tmp / "busy", 0644, TemporaryName::part);
    ASSERT_TRUE(blocked);
    auto st = blocked->commit(false);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("rename "), std::string::npos) << st.error().message();
    // blocked has not been destroyed yet, so the failed commit did the cleaning up.
    EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"busy", "keep.txt"}));
    EXPECT_EQ(readTextFile(tmp / "keep.txt"), "old");
}

// The fixed name is reused: whatever a crash left there is replaced, never appended to.
TEST(AtomicFile, TheFixedNameTruncatesALeftover) {
    TempDir tmp;
    // The leftover is longer than the three new bytes, so without truncation a tail of x would
    // follow abc.
    writeTextFile(tmp / "servers.dat.tmp", std::string(4096, 'x'));
    auto file = AtomicFile::create(tmp / "servers.dat", 0666, TemporaryName::fixed);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("abc"));
    ASSERT_TRUE(file->commit(false));
    EXPECT_EQ(readTextFile(tmp / "servers.dat"), "abc");
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"servers.dat"});
}

// Made relative to a held directory, the file lands in that directory even when its path has moved
// meanwhile: nothing is resolved by name again.
TEST(AtomicFile, ADirectoryHeldOpenIsWhereTheFileLands) {
    TempDir tmp;
    ASSERT_TRUE(mkdirAll(tmp / "dest"));
    // This descriptor has to stay open until the commit, as the file is placed relative to it.
    UniqueFd dir(::open((tmp / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    auto file = AtomicFile::createAt(dir.get(), "lib.so", tmp / "dest/lib.so", 0755, TemporaryName::part);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->tempPath().rfind(tmp / "dest/lib.so.part-", 0), 0u) << file->tempPath();
    ASSERT_EQ(::rename((tmp / "dest").c_str(), (tmp / "moved").c_str()), 0);
    // A new directory takes the old path, so a rename that went by path would succeed there and be
    // noticed by the last check.
    ASSERT_TRUE(mkdirAll(tmp / "dest"));
    ASSERT_TRUE(file->write("elf"));
    ASSERT_TRUE(file->commit(false));
    EXPECT_EQ(readTextFile(tmp / "moved/lib.so"), "elf");
    EXPECT_TRUE(listDir(tmp / "dest").empty());
}

TEST(AtomicFile, RecognisesItsOwnNames) {
    // A part name ends in .part, with or without a number after it. A replacement name needs the
    // exact target name and two numbers, neither of them empty: tmp-12-0 passes, tmp-12- and
    // tmp--0 do not.
    struct Case {
        const char* name;
        bool part;
        bool replacementOfLauncherJson;
    } cases[] = {
        {"a.jar.part-123", true, false},         {"a.jar.part", true, false},
        {"a.jar.partial", false, false},         {"parted.jar", false, false},
        {"launcher.json.tmp-12-0", false, true}, {"launcher.json.tmp-12-", false, false},
        {"launcher.json.tmp--0", false, false},  {"launcher.json.tmp-x-0", false, false},
        {"launcher.json.tmp", false, false},     {"other.json.tmp-12-0", false, false},
        {"launcher.json", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AtomicFile::isPartName(c.name), c.part) << c.name;
        EXPECT_EQ(AtomicFile::isReplacementNameOf(c.name, "launcher.json"), c.replacementOfLauncherJson) << c.name;
    }
}
