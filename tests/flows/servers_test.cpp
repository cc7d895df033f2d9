// servers.dat: the server entry kept in the game's list, in real files.
// Fixture files are encoded byte by byte (nbt_bytes.hpp), independently of the writer under test.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <initializer_list>

#include "fileutil.hpp"
#include "nbt.hpp"
#include "nbt_bytes.hpp"
#include "servers.hpp"
#include "testutil.hpp"

namespace {

using namespace nbtbytes;

// Tag 8 marks a string. Name goes before ip, the order in which ensureServerEntry writes a new
// entry, so files it extends can be compared with this output byte for byte.
std::string server(std::string_view name, std::string_view ip) {
    return compound({named(8, "name", str(name)), named(8, "ip", str(ip))});
}

// The time is kept beside the content because rewriting a file with identical bytes would not show
// in the content alone.
struct FileStamp {
    std::string bytes;
    timespec mtime{};
};
// EXPECT does not stop the test, so a file that is not there is reported as a failure and the
// zeroed stat still gives a defined time.
FileStamp stamp(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {readTextFile(path), st.st_mtim};
}
// Both halves of the time are compared, since a rewrite within the same second differs only in the
// nanoseconds.
void expectUnchanged(const std::string& path, const FileStamp& before) {
    FileStamp now = stamp(path);
    EXPECT_EQ(now.bytes, before.bytes) << path;
    EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec);
}

// The result refers into root, so root must outlive it. A key that is absent fails the test here;
// a value of another kind just comes back as an empty list, which the caller's size check has to
// catch.
const nbtList& serversOf(const nbtCompound& root) {
    const nbtValue* v = root.find("servers");
    EXPECT_NE(v, nullptr);
    // Static, so that the reference returned for the fallback stays valid after the call.
    static const nbtList none;
    if (!v || !v->get<nbtList>())
        return none;
    return *v->get<nbtList>();
}
// Gives a marker instead of following a null pointer when v is no compound, the key is absent or
// its value is no string. The caller's comparison then fails with readable text.
std::string stringAt(const nbtValue& v, std::string_view key) {
    auto c = v.get<nbtCompound>();
    if (!c || !c->find(key) || !c->find(key)->get<std::string>())
        return "<missing>";
    return *c->find(key)->get<std::string>();
}

class ServersTest : public ::testing::Test {
protected:
    // File modes depend on the umask, so it is fixed for the test that checks them. It belongs to
    // the whole process, hence the old value is put back in TearDown.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }

    // The order of these members matters: gameDir is built from tmp and dat from gameDir, and
    // members are initialised in the order they are declared.
    TempDir tmp;
    std::string gameDir = tmp / "game";
    std::string dat = gameDir + "/servers.dat";

private:
    mode_t oldMask_ = 0;
};

TEST_F(ServersTest, NewFileIsByteExact) {
    // Several folder levels are absent, so the call has to create the whole path before it can
    // write.
    std::string deepGame = tmp / "not/yet/game";
    auto outcome = ensureServerEntry(deepGame, "Tarnwick", "mc.tarnwick.ru:25565");
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, ServerEntryChange::added);
    // Written out by hand: compound tag 0a with a two-byte empty root name, list tag 09 named
    // servers, element tag 0a, count 1, then two strings under tag 08. The last two zero bytes end
    // the server and the root. Strings holding zero bytes need an explicit length, or they would
    // be cut at the first zero.
    std::string want = std::string("\x0a\x00\x00", 3) + "\x09" + str("servers") + "\x0a" + be32(1) + "\x08" +
        str("name") + str("Tarnwick") + "\x08" + str("ip") + str("mc.tarnwick.ru:25565") + std::string("\0\0", 2);
    EXPECT_EQ(readTextFile(deepGame + "/servers.dat"), want);
    // With the fixture's umask, 0666 & ~022 gives 0644.
    struct stat st = {};
    ASSERT_EQ(::stat((deepGame + "/servers.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "0666 less the umask";
    // Content passes through a .tmp neighbour, which must be gone once the call succeeds.
    EXPECT_FALSE(fileExists(deepGame + "/servers.dat.tmp"));
}

TEST_F(ServersTest, ExistingEntryIsRenamedOnlyForACaseDifference) {
    // The stored name is replaced only if it equals the wanted one after case folding but differs
    // in bytes. Any other name, even an empty one, counts as the player's own and stays.
    struct Case {
        std::string stored;
        std::string wanted;
        ServerEntryChange outcome;
    } cases[] = {
        {"TARNWICK", "Tarnwick", ServerEntryChange::renamed},
        {"tarnwick", "Tarnwick", ServerEntryChange::renamed},
        {"TARNWIC\u212A", "Tarnwick", ServerEntryChange::renamed},  // KELVIN SIGN folds with k
        {"ТАРНВИК", "Тарнвик", ServerEntryChange::renamed},
        {"тАРНВИк", "Тарнвик", ServerEntryChange::renamed},
        {"Tarnwick", "Tarnwick", ServerEntryChange::unchanged},
        {"Мой сервер", "Tarnwick", ServerEntryChange::unchanged},
        {"Tarnwick 2", "Tarnwick", ServerEntryChange::unchanged},
        {"TARNWİCK", "Tarnwick", ServerEntryChange::unchanged},  // dotted capital I is not a case of i
        {"", "Tarnwick", ServerEntryChange::unchanged},
    };
    for (auto& c : cases) {
        writeTextFile(dat, file(compound({named(9, "servers", list(10, 1, {server(c.stored, "host")}))})));
        FileStamp before = stamp(dat);
        auto outcome = ensureServerEntry(gameDir, c.wanted, "host");
        ASSERT_TRUE(outcome) << c.stored << ": " << outcome.error().message();
        EXPECT_EQ(*outcome, c.outcome) << c.stored;
        // Unchanged means that the file is not written at all, not that it is written again with
        // the same content.
        if (c.outcome == ServerEntryChange::unchanged) {
            expectUnchanged(dat, before);
            continue;
        }
        auto root = readServersDat(dat);
        ASSERT_TRUE(root);
        // Still one element: the entry was renamed where it stood, with no second one added beside
        // it.
        ASSERT_EQ(serversOf(*root).vals.size(), 1u);
        EXPECT_EQ(stringAt(serversOf(*root).vals[0], "name"), c.wanted);
        EXPECT_EQ(stringAt(serversOf(*root).vals[0], "ip"), "host");
    }
}

TEST_F(ServersTest, RewriteKeepsEverythingElse) {
    // Here ip comes before name and there is an extra key, so a writer that sorted keys or kept
    // only the known ones would be noticed.
    std::string otherServer = compound(
        {named(8, "ip", str("other.example:25565")), named(8, "name", str("Other")), named(1, "hideAddress", "\x01")});
    // The negative weight checks that the sign survives being read and written.
    std::string ours = compound({named(8, "name", str("TARNWICK")), named(1, "acceptTextures", std::string(1, '\x02')),
                                 named(8, "ip", str("mc.tarnwick.ru")), named(3, "weight", be32(-7))});
    // Besides ordinary values this holds forms that are read but not written back alike: a list
    // with element tag 0, a list with count -3, a named root and bytes after the root's end.
    writeTextFile(dat,
                  file(compound({
                           named(3, "version", be32(4)),
                           named(9, "empty", list(0, 0, {})),
                           named(9, "emptyStrings", list(8, 0, {})),
                           named(9, "negative", list(1, -3, {})),
                           named(9, "names", list(8, 2, {str("a"), str("b")})),
                           named(9, "servers", list(10, 2, {otherServer, ours})),
                       }),
                       "ignored root name") +
                      "trailing bytes are ignored");

    auto outcome = ensureServerEntry(gameDir, "Tarnwick", "mc.tarnwick.ru");
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, ServerEntryChange::renamed);

    // Compounds keep their order, so the rewrite is predictable to the byte.
    std::string oursRenamed =
        compound({named(8, "name", str("Tarnwick")), named(1, "acceptTextures", std::string(1, '\x02')),
                  named(8, "ip", str("mc.tarnwick.ru")), named(3, "weight", be32(-7))});
    // The differences from the input are the empty root name, no trailing bytes, element tag 0
    // turned into 10, and count -3 turned into 0 with its element tag 1 kept.
    std::string want = file(compound({
        named(3, "version", be32(4)),
        named(9, "empty", list(10, 0, {})),  // an empty list without an element tag is written as compounds
        named(9, "emptyStrings", list(8, 0, {})),
        named(9, "negative", list(1, 0, {})),
        named(9, "names", list(8, 2, {str("a"), str("b")})),
        named(9, "servers", list(10, 2, {otherServer, oursRenamed})),
    }));
    EXPECT_EQ(readTextFile(dat), want);
}

TEST_F(ServersTest, OtherHostsGetTheirOwnEntry) {
    writeTextFile(dat, file(compound({named(9, "servers", list(10, 1, {server("Tarnwick", "mc.tarnwick.ru")}))})));
    // Hosts are compared with their port, so mc.tarnwick.ru does not match mc.tarnwick.ru:25566.
    // The new entry goes to the end of the list, and two entries may share a name.
    auto outcome = ensureServerEntry(gameDir, "Tarnwick", "mc.tarnwick.ru:25566");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ServerEntryChange::added);
    EXPECT_EQ(readTextFile(dat),
              file(compound({named(
                  9, "servers",
                  list(10, 2, {server("Tarnwick", "mc.tarnwick.ru"), server("Tarnwick", "mc.tarnwick.ru:25566")}))})));

    // The first matching compound counts; elements that are no server are passed over.
    writeTextFile(
        dat,
        file(compound({named(
            9, "servers",
            list(10, 3, {compound({named(3, "ip", be32(1))}), server("Mine", "h"), server("TARNWICK", "h")}))})));
    // The first element has an int under ip and is skipped. "Mine" then matches h and ends the
    // search, so the later TARNWICK keeps its capitals although it differs only in case.
    outcome = ensureServerEntry(gameDir, "Tarnwick", "h");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ServerEntryChange::unchanged) << "the first compound with that ip has a name the player chose";
}

TEST_F(ServersTest, ServersKeyOfAnotherKindOrEmptyIsReplaced) {
    // In each case no server is stored, so one is added and the list gets element tag 10 whatever
    // stood there before. The key named other must survive.
    struct Case {
        const char* label;
        std::string content;
    } cases[] = {
        {"missing key", file(compound({named(3, "other", be32(9))}))},
        {"int under servers", file(compound({named(3, "other", be32(9)), named(3, "servers", be32(5))}))},
        {"negative count", file(compound({named(3, "other", be32(9)), named(9, "servers", list(10, -1, {}))}))},
        {"empty list of strings", file(compound({named(3, "other", be32(9)), named(9, "servers", list(8, 0, {}))}))},
    };
    for (auto& c : cases) {
        writeTextFile(dat, c.content);
        auto outcome = ensureServerEntry(gameDir, "Tarnwick", "h");
        ASSERT_TRUE(outcome) << c.label << ": " << outcome.error().message();
        EXPECT_EQ(*outcome, ServerEntryChange::added) << c.label;
        // One expected result serves all the cases, because other comes first in each and servers
        // ends up after it, whether replaced or appended.
        EXPECT_EQ(
            readTextFile(dat),
            file(compound({named(3, "other", be32(9)), named(9, "servers", list(10, 1, {server("Tarnwick", "h")}))})))
            << c.label;
    }
}

TEST_F(ServersTest, UnreadableFilesAreLeftUntouched) {
    std::string nested = compound({named(3, "x", be32(1))});
    std::string deep512, deep513;
    {
        // The root is depth 0; each compound inside it one deeper.
        auto nest = [](int levels) {
            // Starts from one empty compound, wraps it levels - 1 times and puts the result into
            // the root. For 512 that is 511 wraps, so the innermost compound lies at depth 512;
            // for 513 it lies one deeper.
            std::string payload = compound({});
            for (int i = 0; i < levels - 1; ++i)
                payload = compound({named(10, "n", payload)});
            return file(compound({named(10, "n", payload)}));
        };
        deep512 = nest(512);
        deep513 = nest(513);
    }
    // The gzip case shows that nothing is unpacked: its first byte, 1f, is taken as root tag 31.
    // The lists with count INT32_MAX hold far less data than they claim, so reading has to end
    // with the input.
    struct Case {
        const char* label;
        std::string content;
        std::string message;  // exact, or a part of it after '~'
    } cases[] = {
        {"tag 2 inside a server",
         file(compound({named(9, "servers", list(10, 1, {compound({named(2, "port", be16(25565))})}))})),
         "тег 2 в servers.dat не поддерживается"},
        {"tag 200", file(compound({named(200, "x", "")})), "тег 200 в servers.dat не поддерживается"},
        {"list of end tags", file(compound({named(9, "l", list(0, 1, {}))})), "тег 0 в servers.dat не поддерживается"},
        {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), "неожиданный корневой тег 31"},
        {"root int", "\x03" + str("") + be32(1), "неожиданный корневой тег 3"},
        {"empty file", "", "~EOF"},
        {"cut in a string", file(compound({named(8, "name", str("Tarnwick"))})).substr(0, 14), "~unexpected EOF"},
        {"no end of root", file(compound({named(3, "x", be32(1))})).substr(0, 10), "~EOF"},
        {"huge count of compounds", file(compound({named(9, "servers", list(10, INT32_MAX, {nested, nested}))})),
         "~EOF"},
        {"huge count of bytes", file(compound({named(9, "b", list(1, INT32_MAX, {"\x01\x02"}))})), "~EOF"},
        {"nested 513 deep", deep513, "~512"},
    };
    for (auto& c : cases) {
        writeTextFile(dat, c.content);
        FileStamp before = stamp(dat);
        auto outcome = ensureServerEntry(gameDir, "Tarnwick", "h");
        ASSERT_FALSE(outcome) << c.label;
        std::string msg = outcome.error().message();
        // The part after '~' is only searched for, so "~EOF" also accepts a message with
        // "unexpected EOF". Messages without the mark must match in full.
        if (c.message.starts_with("~"))
            EXPECT_NE(msg.find(c.message.substr(1)), std::string::npos) << c.label << ": " << msg;
        else
            EXPECT_EQ(msg, c.message) << c.label;
        // A file that could not be read must not be replaced, since the player's other servers
        // would be lost with it.
        expectUnchanged(dat, before);
        EXPECT_FALSE(fileExists(dat + ".tmp")) << c.label;
    }

    // The accepted side of the depth limit, tried through the reader alone.
    writeTextFile(dat, deep512);
    auto root = readServersDat(dat);
    ASSERT_TRUE(root) << "512 levels are what the game itself accepts: " << root.error().message();
}

TEST_F(ServersTest, HostTooLongForTheFormatIsRefused) {
    // A string's length is stored in two bytes, so 65535 is the most it can state.
    std::string longHost(70000, 'h');
    auto fresh = ensureServerEntry(gameDir, "Tarnwick", longHost);
    ASSERT_FALSE(fresh);
    EXPECT_NE(fresh.error().message().find("65535"), std::string::npos) << fresh.error().message();
    // The refusal must leave nothing behind, neither an empty list nor a temporary file.
    EXPECT_FALSE(fileExists(dat));
    EXPECT_FALSE(fileExists(dat + ".tmp"));

    writeTextFile(dat, file(compound({named(9, "servers", list(10, 1, {server("Tarnwick", "h")}))})));
    FileStamp before = stamp(dat);
    ASSERT_FALSE(ensureServerEntry(gameDir, "Tarnwick", longHost));
    expectUnchanged(dat, before);

    // Exactly at the limit. The file holds only host h, so this one is added as a second entry.
    auto exact = ensureServerEntry(gameDir, "Tarnwick", std::string(65535, 'x'));
    ASSERT_TRUE(exact) << "65535 bytes still fit: " << exact.error().message();
    EXPECT_EQ(*exact, ServerEntryChange::added);
}

TEST_F(ServersTest, FailuresAroundTheFile) {
    // No host: no file access at all, not even to a file that would not read.
    writeTextFile(dat, "garbage");
    FileStamp before = stamp(dat);
    // The content would be refused as an unexpected root tag, so success shows that the empty host
    // is handled before any reading.
    auto none = ensureServerEntry(gameDir, "Tarnwick", "");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, ServerEntryChange::unchanged);
    expectUnchanged(dat, before);
    // The same early return comes before the game folder is created.
    auto noDir = ensureServerEntry(tmp / "absent", "Tarnwick", "");
    ASSERT_TRUE(noDir);
    EXPECT_FALSE(fileExists(tmp / "absent"));

    // A read error other than "missing" is returned, not taken for an empty list.
    ASSERT_TRUE(removeAll(dat));
    // A folder in the file's place gives an error other than "no such file", which is the only one
    // that may lead to a new list.
    ASSERT_TRUE(mkdirAll(dat));
    auto isDir = ensureServerEntry(gameDir, "Tarnwick", "h");
    ASSERT_FALSE(isDir);
    EXPECT_TRUE(isDir.error().is(EISDIR)) << isDir.error().message();
    EXPECT_TRUE(isDirectory(dat));

    // The temporary file cannot be made: the real file keeps its content.
    ASSERT_TRUE(removeAll(dat));
    writeTextFile(dat, file(compound({named(9, "servers", list(10, 1, {server("TARNWICK", "h")}))})));
    before = stamp(dat);
    // A folder under the temporary name blocks opening it for writing. Unlike removed permissions,
    // this also works when the tests run as root.
    ASSERT_TRUE(mkdirAll(dat + ".tmp"));
    auto blocked = ensureServerEntry(gameDir, "Tarnwick", "h");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(EISDIR)) << blocked.error().message();
    expectUnchanged(dat, before);

    // The game directory cannot be created.
    writeTextFile(tmp / "plainfile", "x");
    // A path that leads through a plain file cannot be made into folders, hence ENOTDIR.
    auto noGameDir = ensureServerEntry(tmp / "plainfile/game", "Tarnwick", "h");
    ASSERT_FALSE(noGameDir);
    EXPECT_TRUE(noGameDir.error().is(ENOTDIR)) << noGameDir.error().message();

    // A stale temporary file from an earlier failure is simply overwritten.
    ASSERT_TRUE(removeAll(dat + ".tmp"));
    // Longer than the proper content, so if the old file were not truncated, leftover z bytes
    // would show in the comparison below.
    writeTextFile(dat + ".tmp", std::string(500, 'z'));
    auto renamed = ensureServerEntry(gameDir, "Tarnwick", "h");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(*renamed, ServerEntryChange::renamed);
    EXPECT_EQ(readTextFile(dat), file(compound({named(9, "servers", list(10, 1, {server("Tarnwick", "h")}))})));
}

// A list's elements carry no tags of their own: a list that already holds something other than
// compounds cannot take a server without turning into garbage, so nothing is written.
TEST_F(ServersTest, MixedListIsNotWritten) {
    // A list of strings is readable in itself, so the refusal comes from having to add a compound
    // to it. The empty list of strings in ServersKeyOfAnotherKindOrEmptyIsReplaced has nothing to
    // lose and is replaced.
    writeTextFile(dat, file(compound({named(9, "servers", list(8, 1, {str("not a server")}))})));
    FileStamp before = stamp(dat);
    auto outcome = ensureServerEntry(gameDir, "Tarnwick", "h");
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("servers.dat"), std::string::npos) << outcome.error().message();
    expectUnchanged(dat, before);
}

} // namespace
