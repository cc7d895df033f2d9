// launcher.json byte for byte, the lenient reading of damaged or odd files, the default directory,
// and the settings the executable writes at start-up, as an ordinary user's file tree has them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "config.hpp"
#include "endpoints.hpp"
#include "platform.hpp"
#include "testutil.hpp"

namespace {

// The mask can only be read by setting it, so it is cleared for a moment and put back at once. It
// belongs to the whole process: a file made by another thread between the two calls would be
// created without any mask. The mode checks below need it because the kernel strips these bits at
// creation, so with a mask of 077 a requested 0755 becomes 0700.
mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// All four fields hold values unlike those loadConfig gives for a missing file, so in the decoding
// tests a field that was left alone can be told from one that was reset. The 3000 and the nickname
// here are what many rows below expect to find unchanged.
Config sample() {
    Config c;
    c.Nickname = "Игрок";
    c.MemoryMB = 3000;
    c.GameDir = "/home/u/.tarnwick";
    c.BaseURL = "https://example.net/tarnwick";
    return c;
}

// The arguments go in raw, so the caller supplies quotes and escapes itself: a text field is
// passed as "\"Old\"", a number as "3000". Expected bytes are thus spelled out by hand and owe
// nothing to the encoder under test. Key order, the two-space indent and the single closing
// newline are all part of the comparison.
std::string fileWith(const std::string& nick, const std::string& mem, const std::string& dir, const std::string& url) {
    return "{\n  \"nickname\": " + nick + ",\n  \"memoryMB\": " + mem + ",\n  \"gameDir\": " + dir +
        ",\n  \"baseURL\": " + url + "\n}\n";
}

TEST(ConfigEncoding, ExactBytes) {
    struct Case {
        std::string nick;
        std::string want;  // the nickname as written
    } cases[] = {
        {"", "\"\""},
        {"Игрок", "\"Игрок\""},
        {"<b>&co", "\"\\u003cb\\u003e\\u0026co\""},
        {"a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("a\xff"
                     "b\xc3",
                     4),
         "\"a\\ufffdb\\ufffd\""},
        // A surrogate code point spelled in UTF-8 is not valid UTF-8: each of its bytes is replaced.
        {std::string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\""},
        {"😀", "\"😀\""},
    };
    // Only the nickname differs from the sample, so a mismatch points at the escaping of that one
    // string.
    for (const Case& c : cases) {
        Config config = sample();
        config.Nickname = c.nick;
        EXPECT_EQ(encodeConfig(config),
                  fileWith(c.want, "3000", "\"/home/u/.tarnwick\"", "\"https://example.net/tarnwick\""))
            << c.want;
    }
    // INT64_MIN has no positive counterpart in 64 bits, so a writer that negated the number before
    // printing its digits would overflow. The empty directory must still be written as a key with
    // "", not dropped.
    Config negative = sample();
    negative.MemoryMB = INT64_MIN;
    negative.GameDir = "";
    EXPECT_EQ(encodeConfig(negative),
              fileWith("\"Игрок\"", "-9223372036854775808", "\"\"", "\"https://example.net/tarnwick\""));
}

TEST(ConfigEncoding, ReadsBackWhatItWrote) {
    const std::string names[] = {"<script>&amp;", "a\u2028b", "Вася Пупкин", "tab\there", "q\"\\", "\x01"};
    for (const std::string& name : names) {
        Config written = sample();
        written.Nickname = name;
        // The same awkward text goes through a second field, so the escaping is shown not to be
        // special to the nickname.
        written.GameDir = name + "/dir";
        Config read;
        decodeConfigLenient(encodeConfig(written), read);
        EXPECT_EQ(read.Nickname, name);
        EXPECT_EQ(read.GameDir, name + "/dir");
        EXPECT_EQ(read.MemoryMB, 3000);
        EXPECT_EQ(read.BaseURL, written.BaseURL);
    }
}

// Two kinds of bad input are kept apart. In well-formed JSON a value of the wrong type loses just
// its own field, so {"memoryMB":"4096","nickname":"Вася"} keeps 3000 but takes the name. A syntax
// error anywhere discards the whole text, so even a nickname that stands before a bad escape must
// not be applied.
TEST(ConfigDecoding, LenientAsEncodingJson) {
    const Config base = sample();
    // An expected value equal to the one in base means the decoder must leave that field alone.
    // The game directory appears in the first row's text but is not compared here.
    struct Case {
        std::string label;
        std::string text;
        std::string nick;
        // Memory must be written as a plain integer within 64 bits: 1e3 and 2048.0 are whole
        // numbers and still leave 3000. At the edges, 9223372036854775808 is one too many and is
        // ignored, while -9223372036854775808 fits and is taken.
        int64_t mem;
        std::string url;
    } cases[] = {
        {"all keys", R"({"nickname":"a","memoryMB":1024,"gameDir":"g","baseURL":"u"})", "a", 1024, "u"},
        {"string memory, name kept", R"({"memoryMB":"4096","nickname":"Вася"})", "Вася", 3000, base.BaseURL},
        {"fraction", R"({"memoryMB":1.5,"nickname":"x"})", "x", 3000, base.BaseURL},
        {"exponent", R"({"memoryMB":1e3})", base.Nickname, 3000, base.BaseURL},
        {"whole fraction", R"({"memoryMB":2048.0})", base.Nickname, 3000, base.BaseURL},
        {"above int64", R"({"memoryMB":9223372036854775808})", base.Nickname, 3000, base.BaseURL},
        {"int64 min", R"({"memoryMB":-9223372036854775808})", base.Nickname, INT64_MIN, base.BaseURL},
        {"minus zero", R"({"memoryMB":-0})", base.Nickname, 0, base.BaseURL},
        {"negative", R"({"memoryMB":-7})", base.Nickname, -7, base.BaseURL},
        {"nulls", R"({"memoryMB":null,"nickname":null,"baseURL":null})", base.Nickname, 3000, base.BaseURL},
        {"number for text", R"({"nickname":5,"baseURL":true})", base.Nickname, 3000, base.BaseURL},
        {"object and array", R"({"nickname":{"a":[1]},"memoryMB":[2],"baseURL":"v"})", base.Nickname, 3000, "v"},
        {"case-insensitive keys", R"({"NICKNAME":"n","MemoryMb":700,"BaseUrl":"w"})", "n", 700, "w"},
        {"Kelvin sign folds to k", "{\"nic\u212Aname\":\"kelvin\"}", "kelvin", 3000, base.BaseURL},
        {"long s folds to s", "{\"baſeURL\":\"x\"}", base.Nickname, 3000, "x"},
        {"near miss ignored", R"({"nick_name":"n","memory":1,"url":"x"})", base.Nickname, 3000, base.BaseURL},
        {"later duplicate wins", R"({"nickname":"a","nickname":"b","memoryMB":1,"MEMORYMB":2})", "b", 2, base.BaseURL},
        {"exact then folded", R"({"memoryMB":5,"memorymb":6})", base.Nickname, 6, base.BaseURL},
        {"wrong-typed duplicate keeps earlier", R"({"memoryMB":5,"memoryMB":"x"})", base.Nickname, 5, base.BaseURL},
        {"empty url taken as written", R"({"baseURL":""})", base.Nickname, 3000, ""},
        {"escapes", R"({"nickname":"\u003c\u0026\ud83d\ude00\/\n"})", "<&😀/\n", 3000, base.BaseURL},
        {"lone surrogate", R"({"nickname":"a\ud800b\udc00"})", "a\uFFFDb\uFFFD", 3000, base.BaseURL},
        {"bad utf-8 kept as replacement", std::string("{\"nickname\":\"a\xff\"}"), "a\uFFFD", 3000, base.BaseURL},
        {"white space", " \t\r\n{ \"nickname\" : \"s\" } \n", "s", 3000, base.BaseURL},
        // Damaged: nothing at all changes.
        {"empty", "", base.Nickname, 3000, base.BaseURL},
        {"not json", "nickname=x", base.Nickname, 3000, base.BaseURL},
        {"byte-order mark", "\xEF\xBB\xBF{\"nickname\":\"bom\"}", base.Nickname, 3000, base.BaseURL},
        {"top-level array", R"([{"nickname":"arr"}])", base.Nickname, 3000, base.BaseURL},
        {"top-level string", R"("nickname")", base.Nickname, 3000, base.BaseURL},
        {"top-level null", "null", base.Nickname, 3000, base.BaseURL},
        {"trailing comma", R"({"nickname":"t",})", base.Nickname, 3000, base.BaseURL},
        {"trailing garbage", R"({"nickname":"t"} x)", base.Nickname, 3000, base.BaseURL},
        {"two objects", R"({"nickname":"t"}{})", base.Nickname, 3000, base.BaseURL},
        {"truncated", R"({"nickname":"t","memoryMB":10)", base.Nickname, 3000, base.BaseURL},
        {"bad escape late", R"({"nickname":"t","x":"\q"})", base.Nickname, 3000, base.BaseURL},
        {"raw control char", "{\"nickname\":\"a\tb\"}", base.Nickname, 3000, base.BaseURL},
        {"leading zero", R"({"nickname":"t","memoryMB":01})", base.Nickname, 3000, base.BaseURL},
        {"plus sign", R"({"memoryMB":+1})", base.Nickname, 3000, base.BaseURL},
        {"single quotes", R"({'nickname':'t'})", base.Nickname, 3000, base.BaseURL},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, because the decoder changes the object in place and a value
        // left by one row would hide a failure in the next.
        Config config = base;
        decodeConfigLenient(c.text, config);
        EXPECT_EQ(config.Nickname, c.nick) << c.label;
        EXPECT_EQ(config.MemoryMB, c.mem) << c.label;
        EXPECT_EQ(config.BaseURL, c.url) << c.label;
    }
}

TEST(ConfigDecoding, DeepNestingIsRefusedWithoutCrashing) {
    Config config = sample();
    // The nickname comes before 200000 open brackets, so finding the old name afterwards shows
    // that the text was refused as a whole and not applied up to the deep part. A parser that
    // recursed without a limit could run out of stack here.
    std::string deep = "{\"nickname\":\"d\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    decodeConfigLenient(deep, config);
    EXPECT_EQ(config.Nickname, "Игрок");
    // 500 levels must still be accepted, so a depth limit has to lie somewhere from 500 up to just
    // under 200000.
    std::string fine = "{\"nickname\":\"d\",\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
    decodeConfigLenient(fine, config);
    EXPECT_EQ(config.Nickname, "d");
}

TEST(LoadConfig, DefaultsAndFileValues) {
    TempDir dir;
    // With no file the directory passed in becomes GameDir, and a memory of 0 stands for no value
    // chosen yet.
    Config missing = loadConfig(dir.path());
    EXPECT_EQ(missing.Nickname, "");
    EXPECT_EQ(missing.MemoryMB, 0);
    EXPECT_EQ(missing.GameDir, dir.path());
    EXPECT_EQ(missing.BaseURL, defaultBaseURL());
    EXPECT_TRUE(defaultBaseURL().starts_with("https://"));
    EXPECT_TRUE(defaultBaseURL().ends_with("/tarnwick"));

    // The empty baseURL is the point of this file. The decoder itself takes "" as written, as a
    // row of the decoding table shows, so it is loadConfig that must put the default address back.
    writeTextFile(dir / "launcher.json", R"({"nickname":"n","memoryMB":2000,"gameDir":"/elsewhere","baseURL":""})");
    Config read = loadConfig(dir.path());
    EXPECT_EQ(read.Nickname, "n");
    EXPECT_EQ(read.MemoryMB, 2000);
    EXPECT_EQ(read.GameDir, "/elsewhere");  // informative only; start-up replaces it
    EXPECT_EQ(read.BaseURL, defaultBaseURL());

    // A directory in place of the file reads as missing.
    TempDir other;
    ASSERT_EQ(::mkdir((other / "launcher.json").c_str(), 0755), 0);
    EXPECT_EQ(loadConfig(other.path()).BaseURL, defaultBaseURL());
}

TEST(ConfigSave, CreatesDirectoryAndReplacesTheFileWhole) {
    TempDir dir;
    Config config = sample();
    // None of a, b and game exists yet, so the save has to make the whole chain of directories.
    config.GameDir = dir / "a/b/game";
    ASSERT_TRUE(config.save());
    EXPECT_EQ(readTextFile(dir / "a/b/game/launcher.json"), encodeConfig(config));
    struct stat st;
    ASSERT_EQ(::stat((dir / "a/b/game").c_str(), &st), 0);
    // 0755 and 0644 are the modes asked for; the process mask is taken off them so that the test
    // passes whatever mask the runner uses.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
    ASSERT_EQ(::stat((dir / "a/b/game/launcher.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());

    // An existing file keeps its mode; it is replaced by a new file (renamed over it), so that a
    // failed write can never leave it cut short.
    ASSERT_EQ(::chmod((dir / "a/b/game/launcher.json").c_str(), 0600), 0);
    // This still comes from the stat call before the chmod, which is fine because changing a
    // file's mode does not change its inode.
    ino_t before = st.st_ino;
    config.Nickname = "x";
    ASSERT_TRUE(config.save());
    ASSERT_EQ(::stat((dir / "a/b/game/launcher.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // For a rename over the old file both files must exist at the same moment, so their inode
    // numbers cannot be equal. Equal numbers would mean the old file had been written in place.
    EXPECT_NE(st.st_ino, before);
    EXPECT_EQ(readTextFile(dir / "a/b/game/launcher.json"), encodeConfig(config));
    EXPECT_EQ(listDir(dir / "a/b/game"), std::vector<std::string>{"launcher.json"}) << "no temporary file left";

    // A game directory that cannot be made is an error that names it.
    writeTextFile(dir / "blocker", "");
    // A regular file stands where a parent directory is needed, so creating the path fails for any
    // user, root included. Taking away permissions instead would not stop root.
    config.GameDir = dir / "blocker/game";
    auto failed = config.save();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("blocker"), std::string::npos) << failed.error().message();
}

TEST(DefaultGameDir, HomeJoinedAndNormalised) {
    const char* saved = std::getenv("HOME");
    // The text is copied because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run in the loop.
    std::string savedHome = saved ? saved : "";
    struct Case {
        const char* home;  // nullptr: unset
        const char* want;
    } cases[] = {
        {"/home/u", "/home/u/.tarnwick"},
        {"/home/u/", "/home/u/.tarnwick"},
        {"/home//u/./x/..", "/home/u/.tarnwick"},
        {"/", "/.tarnwick"},
        {"", ".tarnwick"},
        {nullptr, ".tarnwick"},
    };
    // An empty HOME and an unset one are separate rows, both giving the relative path .tarnwick.
    // In the third row /home//u/./x/.. loses the double slash and the dot, then x cancels against
    // the two dots, leaving /home/u.
    for (const Case& c : cases) {
        if (c.home)
            ::setenv("HOME", c.home, 1);
        else
            ::unsetenv("HOME");
        // A failed EXPECT lets the loop go on, so the restoring code after it is still reached. An
        // ASSERT would return from the test and leave a changed HOME to the tests that follow.
        EXPECT_EQ(defaultGameDir(), c.want) << (c.home ? c.home : "(unset)");
    }
    // The pointer is tested here, not the saved text, because an empty text cannot tell a HOME
    // that was unset from one that was empty.
    if (saved)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Start-up in the real executable: a damaged launcher.json is replaced by a clean one, the values
// of the file are kept where the options say nothing, and a negative file memory stays.
TEST(StartupSettings, DamagedFileIsRewrittenAndOptionsApplied) {
    // A loopback address at which the test expects no server. The run saves its settings, then
    // fails to fetch anything and ends with status 1, so no real network is needed.
    const std::string closedURL = "http://127.0.0.1:9/tarnwick";
    struct Case {
        std::string label;
        std::string before;  // "" = no file
        // The sign of the memory counts differently by source: "-mem -5" on the command line
        // leaves the file's 2500 in force, while a -7 in the file is kept as it is.
        std::vector<std::string> args;
        std::string wantNick;
        std::string wantMem;  // "" = the suggestion (any positive number)
        std::string wantUrl;
    } cases[] = {
        {"not json", "this is not json", {}, "", "", closedURL},
        {"byte-order mark", "\xEF\xBB\xBF{\"nickname\":\"bom\",\"memoryMB\":2000}", {}, "", "", closedURL},
        {"no file", "", {}, "", "", closedURL},
        {"string memory", R"({"memoryMB":"2048","nickname":"Вася"})", {}, "Вася", "", closedURL},
        {"file values kept",
         R"({"nickname":"a","memoryMB":2500,"baseURL":"http://127.0.0.1:9/x"})",
         {"-mem", "-5"},
         "a",
         "2500",
         "http://127.0.0.1:9/x"},
        {"options win", R"({"nickname":"a","memoryMB":2500})", {"-name", "b", "-mem", "1500"}, "b", "1500", closedURL},
        {"negative file memory stays", R"({"memoryMB":-7})", {}, "", "-7", closedURL},
    };
    for (const Case& c : cases) {
        TempDir home;
        std::string game = home / "game";
        // Without a file the game directory is not made either, so in that row the launcher must
        // create both.
        if (!c.before.empty()) {
            ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
            writeTextFile(game + "/launcher.json", c.before);
        }
        ChildOptions o;
        o.argv = {launcherPath(), "-verify", "-dir", game};
        // The address is given as an option except in the "file values kept" row, where it has to
        // come from the file itself.
        if (c.wantUrl == closedURL && c.label != "file values kept")
            o.argv.insert(o.argv.end(), {"-url", closedURL});
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        // Short retry and timeout values keep the expected connection failure from slowing each
        // row. HOME points into the temporary tree so that the run stays away from the real home
        // directory.
        o.env = {{"HOME", home.path()}, {"TARNWICK_TIMINGS", "retry=1ms,connect=2s,header=2s,json=2s"}};
        // Reading from /dev/null reports end of input at once, so a prompt after the error cannot
        // hold the run up.
        o.stdinPath = "/dev/null";
        ChildResult r = runChild(o);
        EXPECT_EQ(r.exitStatus, 1) << c.label << "\n" << r.err;
        std::string text = readTextFile(game + "/launcher.json");
        Config parsed;
        // Starting from zero makes the check for a suggested amount fail if the file holds no
        // usable number.
        parsed.MemoryMB = 0;
        decodeConfigLenient(text, parsed);
        std::string url = c.wantUrl.empty() ? defaultBaseURL() : c.wantUrl;
        if (c.wantMem.empty()) {
            EXPECT_GT(parsed.MemoryMB, 0) << c.label;
        } else {
            EXPECT_EQ(std::to_string(parsed.MemoryMB), c.wantMem) << c.label;
        }
        // Clean means exactly the encoder's bytes for what was read.
        Config want{c.wantNick, parsed.MemoryMB, game, url};
        // The memory in the expected object is the one just read back, so the suggested amount
        // need not be known in advance. What this comparison adds is the layout: a leftover
        // byte-order mark, an extra key or another order of keys would fail it.
        EXPECT_EQ(text, encodeConfig(want)) << c.label;
    }
}


// What a player's start-up does to the settings file they have, run as an ordinary user: the file, a
// link to it and its permissions are the player's, and the save never takes any of them away.
TEST(StartupSettings, SaveKeepsThePlayersFileLinkAndPermissions) {
    // The old name, directory and address all differ from what the run is given, so after a save
    // it is clear which values were replaced. The 3000 is set by no option and must be carried
    // over from here.
    const std::string oldText = fileWith("\"Old\"", "3000", "\"/somewhere\"", "\"http://127.0.0.1:9/old\"");
    // The root doubles as the player's HOME and holds the game directory, along with the shared
    // directory that two of the rows create beside it.
    struct Tree {
        std::string root;
        std::string game;
    };
    // Sets both the access and the modification time to that far in the past. The nanosecond count
    // is split into whole seconds and a remainder because timespec needs the second part below one
    // billion. An ASSERT that fails in here ends just the lambda, and the row carries on.
    auto ageBy = [](const std::string& path, std::chrono::seconds age) {
        const auto when = std::chrono::system_clock::now() - age;
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
        timespec t{time_t(sinceEpoch.count() / 1000000000), long(sinceEpoch.count() % 1000000000)};
        timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    // This uses lstat and so describes a link itself, whereas inodeOf follows it to the target.
    // Pass the target's own path when its permissions are wanted, as the shared settings row does.
    auto modeOf = [](const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    auto inodeOf = [](const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    };
    auto noTemporaryFiles = [](const std::string& dir) {
        for (const std::string& name : listDir(dir))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << dir << "/" << name;
    };
    // The loop runs the steps in a fixed order: prepare, hand the tree to the player, lockDown,
    // the launcher, check. An ASSERT inside one of these functions leaves that function only; the
    // later steps still run.
    struct Row {
        const char* what;
        std::function<void(const Tree&)> prepare;  // before the tree is handed to the player
        std::function<void(const Tree&)> lockDown;  // after: permissions the player cannot undo by accident
        std::function<void(const Tree&)> check;
    };
    // Carries the inode from lockDown to check in the read-only directory row. The functions
    // capture it by reference, so it has to be declared before the table and outlive it.
    ino_t inodeBefore = 0;
    const Row rows[] = {
        {"an unreadable file is kept byte for byte and mode",
         [&](const Tree& t) { writeTextFile(t.game + "/launcher.json", oldText); },
         [&](const Tree& t) { ASSERT_EQ(::chmod((t.game + "/launcher.json").c_str(), 0), 0); },
         [&](const Tree& t) {
             // The mode is compared before anything else, since the chmod that follows overwrites
             // it. That chmod is needed to read the bytes back when the test does not run as root.
             EXPECT_EQ(modeOf(t.game + "/launcher.json"), 0u);
             ASSERT_EQ(::chmod((t.game + "/launcher.json").c_str(), 0600), 0);
             EXPECT_EQ(readTextFile(t.game + "/launcher.json"), oldText);
             noTemporaryFiles(t.game);
         }},
        {"a link stays a link and its target takes the settings",
         [&](const Tree& t) {
             ASSERT_EQ(::mkdir((t.root + "/shared").c_str(), 0755), 0);
             // 0600 differs from the 0644 a new file is given, so a target replaced without regard
             // for its old mode would show up in the check.
             writeTextFile(t.root + "/shared/settings.json", oldText, 0600);
             // A relative link is resolved from the directory that holds it, so from game this
             // leads up to the root and into shared, wherever the temporary tree lies.
             ASSERT_EQ(::symlink("../shared/settings.json", (t.game + "/launcher.json").c_str()), 0);
         },
         [](const Tree&) {},
         [&](const Tree& t) {
             char target[256] = {};
             // readlink adds no terminating zero. The zeroed buffer and the length one short of
             // its size make sure there is one for the string comparison.
             ASSERT_GT(::readlink((t.game + "/launcher.json").c_str(), target, sizeof target - 1), 0)
                 << "the link is gone";
             EXPECT_STREQ(target, "../shared/settings.json");
             EXPECT_EQ(modeOf(t.root + "/shared/settings.json"), 0600u);
             Config read;
             decodeConfigLenient(readTextFile(t.root + "/shared/settings.json"), read);
             EXPECT_EQ(read.Nickname, "Neo");
             // The 3000 was in the target before the run, so the launcher must have read its
             // settings through the link as well as written them through it.
             EXPECT_EQ(read.MemoryMB, 3000);
             // Both directories are searched because a temporary file could have been made beside
             // the link or beside its target.
             noTemporaryFiles(t.game);
             noTemporaryFiles(t.root + "/shared");
         }},
        {"a link to a file not made yet makes it there",
         [&](const Tree& t) {
             ASSERT_EQ(::mkdir((t.root + "/shared").c_str(), 0755), 0);
             // The link dangles at this point: shared exists, new.json does not. The save has to
             // create the target and not take the missing file as a reason to replace the link.
             ASSERT_EQ(::symlink(((t.root) + "/shared/new.json").c_str(), (t.game + "/launcher.json").c_str()), 0);
         },
         [](const Tree&) {},
         [&](const Tree& t) {
             struct stat st = {};
             ASSERT_EQ(::lstat((t.game + "/launcher.json").c_str(), &st), 0);
             EXPECT_TRUE(S_ISLNK(st.st_mode));
             Config made;
             decodeConfigLenient(readTextFile(t.root + "/shared/new.json"), made);
             EXPECT_EQ(made.Nickname, "Neo");
             // A child process inherits its parent's mask, so the mask of this test is the one to
             // expect on a file the launcher made.
             EXPECT_EQ(modeOf(t.root + "/shared/new.json"), 0644u & ~currentUmask());
         }},
        {"a read-only directory with a writable file is saved in place",
         [&](const Tree& t) { writeTextFile(t.game + "/launcher.json", oldText); },
         [&](const Tree& t) {
             inodeBefore = inodeOf(t.game + "/launcher.json");
             // Without write permission on the directory no entry can be created, renamed or
             // removed in it, which rules out a rename and leaves writing into the existing file.
             // Root would not be held back by this, hence the run as an ordinary user.
             ASSERT_EQ(::chmod(t.game.c_str(), 0555), 0);
         },
         [&](const Tree& t) {
             EXPECT_EQ(loadConfig(t.game).Nickname, "Neo");
             EXPECT_EQ(loadConfig(t.game).MemoryMB, 3000);
             EXPECT_EQ(inodeOf(t.game + "/launcher.json"), inodeBefore);
             // The row with stale files expects a launcher.lock as well; here it cannot be
             // created, and the save must succeed without it.
             EXPECT_EQ(listDir(t.game), std::vector<std::string>{"launcher.json"});
             // Gives back the permission an ordinary user needs to delete what is inside when the
             // temporary tree is cleaned up.
             ASSERT_EQ(::chmod(t.game.c_str(), 0755), 0);
         }},
        {"a stale temporary file of an earlier save is swept, a fresh one left",
         [&](const Tree& t) {
             writeTextFile(t.game + "/launcher.json", oldText);
             // Four names for one rule. The first has the right prefix and a number pair and will
             // be old, so it must go. The second has the same form but will be recent. The third
             // lacks the numbers, and the fourth belongs to another file, so both must stay
             // whatever their age.
             writeTextFile(t.game + "/launcher.json.tmp-4242-0", "{");
             writeTextFile(t.game + "/launcher.json.tmp-4243-7", "{");
             writeTextFile(t.game + "/launcher.json.tmp-notours", "{");
             writeTextFile(t.game + "/other.json.tmp-4242-0", "{");
         },
         [&](const Tree& t) {
             // The ages are set after the files are written, since writing would bring the
             // modification time back to now. Two hours must count as stale and 50 minutes as
             // fresh, so the limit has to lie between them.
             ageBy(t.game + "/launcher.json.tmp-4242-0", std::chrono::hours(2));
             ageBy(t.game + "/launcher.json.tmp-notours", std::chrono::hours(2));
             ageBy(t.game + "/other.json.tmp-4242-0", std::chrono::hours(2));
             ageBy(t.game + "/launcher.json.tmp-4243-7", std::chrono::minutes(50));
         },
         [&](const Tree& t) {
             EXPECT_EQ(
                 listDir(t.game),
                 (std::vector<std::string>{"launcher.json", "launcher.json.tmp-4243-7", "launcher.json.tmp-notours",
                                           "launcher.lock", "other.json.tmp-4242-0"}));
             EXPECT_EQ(loadConfig(t.game).Nickname, "Neo");
         }},
        {"a link to a device is written through, never replaced",
         [&](const Tree& t) { ASSERT_EQ(::symlink("/dev/null", (t.game + "/launcher.json").c_str()), 0); },
         [](const Tree&) {},
         [&](const Tree& t) {
             char target[64] = {};
             ASSERT_GT(::readlink((t.game + "/launcher.json").c_str(), target, sizeof target - 1), 0);
             EXPECT_STREQ(target, "/dev/null");
             struct stat st = {};
             // Follows the path to see that it is still a character device; a rename over the
             // link's target would have left a regular file there.
             ASSERT_EQ(::stat("/dev/null", &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             noTemporaryFiles(t.game);
             noTemporaryFiles("/dev");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own tree, so changed permissions and leftover files cannot reach the
        // next one.
        TempDir tmp;
        const Tree tree{tmp.path(), tmp / "game"};
        ASSERT_EQ(::mkdir(tree.game.c_str(), 0755), 0);
        row.prepare(tree);
        // Comes after prepare, so that the files made there are handed over too, and before
        // lockDown, which takes permissions away and sets the file ages.
        giveToPlayer(tree.root);
        row.lockDown(tree);
        ChildOptions o;
        o.argv = asPlayer(
            {launcherPath(), "-verify", "-dir", tree.game, "-name", "Neo", "-url", "http://127.0.0.1:9/tarnwick"});
        o.env = {{"HOME", tree.root}, {"TARNWICK_TIMINGS", "retry=1ms,connect=2s,header=2s,json=2s"}};
        o.stdinPath = "/dev/null";
        ChildResult r = runChild(o);
        // Status 1 is expected in each row, including the one whose settings file cannot be read:
        // trouble with the settings does not end the run early, the unreachable address does.
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("ОШИБКА: "), std::string::npos) << "the run went on to the manifest: " << r.err;
        row.check(tree);
    }
}

} // namespace
