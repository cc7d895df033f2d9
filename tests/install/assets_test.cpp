/*
 * Checks the order in which an asset index is walked, how a walk ends and reports progress, and
 * how an installation is repaired from an index. The walk tests pass their own step functions and
 * use a single worker wherever the exact order or count matters. The later tests publish contents
 * and an index on a local server, run ensureAssets against it, and compare the number of files put
 * in place with the files on disk and the requests served. The store address travels through an
 * environment variable, which has to be set before ensureAssets runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "assets.hpp"
#include "fileutil.hpp"
#include "install_fixtures.hpp"
#include "timings.hpp"

namespace {

// Builds an index from name and hash pairs, leaving the sizes at their default. A name given twice
// keeps its last hash.
assetIndex indexOf(std::initializer_list<std::pair<std::string, std::string>> objects) {
    assetIndex index;
    for (const auto& [name, hash] : objects)
        index.Objects[name] = assetIndex::object{.Hash = hash};
    return index;
}

// Records the names in the order the steps are called. Adding takes the lock because steps may run
// on several workers at once; the tests read the names without it, but only after the walk has
// returned.
struct callLog {
    std::mutex lock;
    std::vector<std::string> names;
    void add(const std::string& name) {
        std::lock_guard g(lock);
        names.push_back(name);
    }
};

} // namespace

TEST(WalkAssets, AnIndexWithoutSizesIsWalkedInByteOrder) {
    // JSON object order is not byte order; "Z" < "a" < "ä" by bytes.
    assetIndex index;
    // The expected order also depends on whole paths: "Sound/" precedes "music/" because 'S' is
    // 0x53 and 'm' is 0x6d, and "sound/" follows at 0x73.
    ASSERT_TRUE(assetIndex::fromJSON(nlohmann::json::parse(R"({"objects": {
        "sound/ä.ogg": {"hash": "01"}, "sound/a.ogg": {"hash": "02"}, "Sound/Z.ogg": {"hash": "03"},
        "music/calm1.ogg": {"hash": "04"}, "sound/Z.ogg": {"hash": "05"}}})"),
                                     index));
    callLog calls;
    ASSERT_TRUE(walkAssetsOn(1, "проверяю ассеты", index, [&](const std::string& name, const std::string&) -> Status {
        calls.add(name);
        return {};
    }));
    EXPECT_EQ(
        calls.names,
        (std::vector<std::string>{"Sound/Z.ogg", "music/calm1.ogg", "sound/Z.ogg", "sound/a.ogg", "sound/ä.ogg"}));
}

TEST(WalkAssets, SpreadsSmallObjectsAmongLargeOnesAndRepeatsComeLast) {
    // Sorted by name, small objects come in runs that leave the link idle while each costs a round
    // trip; the walk starts with the largest and spreads the small ones by their share of the bytes.
    // A second name of an object has nothing left to fetch, so it waits until every object is out.
    assetIndex index;
    // The eight distinct objects hold 1660 bytes. After the first 1000 of them, about 60 percent,
    // the expected order places five of the six small objects, taken from the end of the name
    // order, then b/mid.ogg, and c/1.txt after it.
    index.Objects = {
        {"a/big.ogg", {.Hash = "01", .Size = 1000}},
        {"b/mid.ogg", {.Hash = "02", .Size = 600}},
        {"c/1.txt", {.Hash = "03", .Size = 10}},
        {"c/2.txt", {.Hash = "04", .Size = 10}},
        {"c/3.txt", {.Hash = "05", .Size = 10}},
        {"c/4.txt", {.Hash = "06", .Size = 10}},
        {"c/5.txt", {.Hash = "07", .Size = 10}},
        {"c/6.txt", {.Hash = "08", .Size = 10}},
        {"0/same-as-big.ogg", {.Hash = "01", .Size = 1000}},
    };
    callLog calls;
    ASSERT_TRUE(walkAssetsOn(1, "x", index, [&](const std::string& name, const std::string&) -> Status {
        calls.add(name);
        return {};
    }));
    // "0/same-as-big.ogg" sorts first, so it is the object's first name and "a/big.ogg" the repeat.
    EXPECT_EQ(calls.names,
              (std::vector<std::string>{"0/same-as-big.ogg", "c/6.txt", "c/5.txt", "c/4.txt", "c/3.txt", "c/2.txt",
                                        "b/mid.ogg", "c/1.txt", "a/big.ogg"}));
}

TEST(WalkAssets, EmptyIndexReportsNothingAndSucceeds) {
    // Captured around the walk to show that an empty index prints no progress line at all, not
    // even one counting zero files.
    CapturedOutput out;
    int calls = 0;
    ASSERT_TRUE(walkAssets("проверяю ассеты", assetIndex{}, [&](const std::string&, const std::string&) -> Status {
        ++calls;
        return {};
    }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(out.text(), "");
}

TEST(WalkAssets, FirstErrorWinsAndLaterNamesAreSkipped) {
    assetIndex index;
    for (int i = 0; i < 100; ++i)
        index.Objects[fmt::format("n{:03}", i)] = {.Hash = fmt::format("{:02x}", i)};

    // One worker: the failure is seen before the next name is taken, so nothing after it runs.
    callLog calls;
    // n020 would fail as well, but it must never be reached. The hash is the number in
    // hexadecimal, so n010 carries "0a" in its message.
    Status st = walkAssetsOn(1, "x", index, [&](const std::string& name, const std::string& hash) -> Status {
        calls.add(name);
        if (name == "n010" || name == "n020")
            return failf("сломался {} ({})", name, hash);
        return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "сломался n010 (0a)");
    // Eleven calls are n000 to n010, with the failing one included.
    EXPECT_EQ(calls.names.size(), 11u);

    // Eight workers: every step fails; exactly one error comes back and the walk still ends.
    callLog all;
    st = walkAssets("x", index, [&](const std::string& name, const std::string&) -> Status {
        all.add(name);
        return failf("сломался {}", name);
    });
    ASSERT_FALSE(st);
    // Which worker reports first is not fixed, so only the prefix shared by n000 to n099 can be
    // expected.
    EXPECT_TRUE(st.error().message().starts_with("сломался n0")) << st.error().message();
    // Each of the eight workers may already hold one name when the first failure is noted, so up
    // to eight steps can run, but none of them may take a second name.
    EXPECT_LE(all.names.size(), 8u) << "names handed out after the failure must be skipped";
}

TEST(WalkAssets, ProgressCountsOnlySuccessfulSteps) {
    assetIndex index = indexOf({{"a", "aa"}, {"b", "bb"}, {"c", "cc"}});
    CapturedOutput out;
    ASSERT_TRUE(
        walkAssetsOn(1, "проверяю ассеты", index, [](const std::string&, const std::string&) -> Status { return {}; }));
    EXPECT_NE(out.text().find("проверяю ассеты — 3 из 3 файлов"), std::string::npos) << out.text();

    // "c" comes last, so "a" and "b" have already succeeded when it fails. The count may reach 2,
    // and seeing 3 would mean that the failed step was counted.
    CapturedOutput failed;
    ASSERT_FALSE(walkAssetsOn(1, "проверяю ассеты", index, [](const std::string& name, const std::string&) -> Status {
        return name == "c" ? fail("нет") : Status{};
    }));
    EXPECT_EQ(failed.text().find("3 из 3"), std::string::npos) << failed.text();
}

// Gives each test its own server and an empty home directory, with the version document's index
// address and the object store both pointing at that server. Tests call publish, or put an index
// themselves, before ensureAssets.
class Assets : public ::testing::Test {
protected:
    void SetUp() override {
        // Pauses between repeated download attempts would otherwise slow down the tests in which a
        // fetch fails.
        timings().retryUnit = std::chrono::milliseconds(1);
        ::setenv("TARNWICK_ASSET_STORE_URL", server.url("/objects").c_str(), 1);
        info.ID = "1.5.1";
        info.AssetIndex.URL = server.url("/indexes/pre-1.6.json");
    }
    // The variable outlives the fixture, and the address it holds belongs to a server that goes
    // away with the test.
    void TearDown() override { ::unsetenv("TARNWICK_ASSET_STORE_URL"); }

    // Publishes objects and an index naming them; returns the hash of each content.
    std::map<std::string, std::string> publish(const std::map<std::string, std::string>& nameToContent,
                                               bool upperCaseHashes = false) {
        // Names with equal content share one hash and so one address on the server: a hash
        // starting "0a1b" is served below /objects/0a/. That lets a test count how often a shared
        // object is fetched.
        nlohmann::json objects = nlohmann::json::object();
        std::map<std::string, std::string> hashes;
        for (const auto& [name, content] : nameToContent) {
            std::string hash = sha1Hex(content);
            if (upperCaseHashes)
                for (char& ch : hash)
                    ch = char(std::toupper(static_cast<unsigned char>(ch)));
            // The store's address is formed from the hash as the index writes it.
            server.put("/objects/" + hash.substr(0, 2) + "/" + hash, content);
            hashes[name] = hash;
            objects[name] = {{"hash", hash}, {"size", content.size()}};
        }
        server.put("/indexes/pre-1.6.json", nlohmann::json{{"map_to_resources", true}, {"objects", objects}}.dump());
        return hashes;
    }

    std::string objectPath(const std::string& hash) {
        return game + "/assets/objects/" + hash.substr(0, 2) + "/" + hash;
    }

    TempDir home;
    FileServer server;
    // Must stay below home, because members are initialized in the order of their declaration and
    // this one uses it.
    std::string game = home / "game";
    versionInfo info;
};

TEST_F(Assets, FreshInstallTwoPerAssetAndSharedObjectsFetchedOnce) {
    auto hashes = publish({{"sound/step/grass1.ogg", "grass"},
                           {"sound3/step/grass1.ogg", "grass"},
                           {"music/calm1.ogg", "calm"},
                           {"lang/ru.lang", "язык"}});
    CapturedOutput out;
    assetsResult r = ensureAssets(game, info);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.Fixed, 3 + 4) << "three objects, four legacy copies";
    EXPECT_NE(out.text().find("  ассеты: положено заново 7 файлов\n"), std::string::npos) << out.text();
    std::string grass = hashes["sound/step/grass1.ogg"];
    EXPECT_EQ(server.hits("/objects/" + grass.substr(0, 2) + "/" + grass), 1);
    EXPECT_EQ(readTextFile(objectPath(grass)), "grass");
    EXPECT_EQ(readTextFile(game + "/resources/sound3/step/grass1.ogg"), "grass");
    EXPECT_EQ(readTextFile(game + "/resources/lang/ru.lang"), "язык");
}

// The cases run one after another on the same installation, and each counts on the previous call
// having repaired everything. A file left broken would be added to the next case's count.
TEST_F(Assets, RepairsExactlyWhatIsWrong) {
    auto hashes = publish({{"a.ogg", "alpha"}, {"b.ogg", "beta"}, {"c.ogg", "gamma"}});
    ASSERT_FALSE(ensureAssets(game, info).error);

    struct Case {
        const char* what;
        std::function<void()> damage;
        // Files put back, objects and legacy copies counted separately: losing both for c.ogg
        // gives 2, while a damaged object beside a good copy gives 1.
        int64_t want;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"legacy copy missing", [&] { ::unlink((game + "/resources/a.ogg").c_str()); }, 1},
        {"legacy copy with other content", [&] { writeTextFile(game + "/resources/b.ogg", "other"); }, 1},
        {"object and copy missing",
         [&] {
             ::unlink(objectPath(hashes["c.ogg"]).c_str());
             ::unlink((game + "/resources/c.ogg").c_str());
         },
         2},
        {"object damaged, copy fine", [&] { writeTextFile(objectPath(hashes["a.ogg"]), "alphx"); }, 1},
    };
    for (const auto& c : cases) {
        c.damage();
        CapturedOutput out;
        assetsResult r = ensureAssets(game, info);
        ASSERT_FALSE(r.error) << c.what;
        EXPECT_EQ(r.Fixed, c.want) << c.what;
        EXPECT_EQ(out.text().find("ассеты: положено заново") != std::string::npos, c.want > 0) << c.what;
    }
    // "alphx" is as long as "alpha", so this damage could not have been noticed by comparing
    // sizes.
    EXPECT_EQ(readTextFile(objectPath(hashes["a.ogg"])), "alpha");
    EXPECT_EQ(readTextFile(game + "/resources/b.ogg"), "beta");
}

TEST_F(Assets, UpperCaseHashesStillFindIntactCopies) {
    auto hashes = publish({{"a.ogg", "alpha"}, {"b.ogg", "beta"}}, true);
    assetsResult first = ensureAssets(game, info);
    ASSERT_FALSE(first.error) << first.error->message();
    EXPECT_EQ(first.Fixed, 4);
    assetsResult again = ensureAssets(game, info);
    ASSERT_FALSE(again.error);
    // The first run places two objects and two copies. Zero here shows that upper-case letters in
    // the index's hashes do not make intact files look damaged.
    EXPECT_EQ(again.Fixed, 0);
}

TEST_F(Assets, UnsafeNamesAndHashesAreRefusedByName) {
    struct Case {
        std::string name;
        std::string hash;
        // Text the error must contain. Very short hashes are expected in quotes, because a bare
        // "a" or ".." could turn up in a message by accident.
        std::string named;
    } cases[] = {
        {"../escaped.ogg", "", "../escaped.ogg"},
        {"sound/../../escaped.ogg", "", "sound/../../escaped.ogg"},
        {"/tmp/escaped.ogg", "", "/tmp/escaped.ogg"},
        {"ok.ogg", "ab/../../../escaped", "ab/../../../escaped"},
        {"ok.ogg", "..", "\"..\""},
        {"ok.ogg", "..escaped", "..escaped"},
        {"ok.ogg", "a", "\"a\""},
        {"ok.ogg", "", "\"\""},
    };
    for (const auto& c : cases) {
        TempDir where;
        // Rows about a bad name get a well-formed hash, so that the name alone can cause the
        // refusal. Rows for ok.ogg keep the hash they list.
        std::string hash = c.hash.empty() && c.name != "ok.ogg" ? sha1Hex("content") : c.hash;
        server.put("/indexes/pre-1.6.json",
                   nlohmann::json{{"objects", {{c.name, {{"hash", hash}, {"size", 7}}}}}}.dump());
        int before = server.totalHits();
        assetsResult r = ensureAssets(where / "game", info);
        ASSERT_TRUE(r.error) << c.name << " " << c.hash;
        EXPECT_NE(r.error->message().find(c.named), std::string::npos) << r.error->message();
        EXPECT_EQ(r.Fixed, 0);
        EXPECT_EQ(server.totalHits(), before + 1) << "only the index was read";
        // The refusal has to come before anything is written: not even the game directory may
        // exist.
        EXPECT_FALSE(fileExists(where / "game")) << c.name;
        EXPECT_FALSE(fileExists(where / "escaped.ogg"));
    }
}

TEST_F(Assets, IndexFailuresComeBackUnchanged) {
    // The hash is a number instead of a string, so reading the index fails and the error must
    // mention that field.
    server.put("/indexes/pre-1.6.json", R"({"objects": {"a": {"hash": 5}}})");
    assetsResult r = ensureAssets(game, info);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.Fixed, 0);
    EXPECT_NE(r.error->message().find("hash"), std::string::npos) << r.error->message();

    // This index is well formed, but its object was never put on the server. The failure therefore
    // comes from the fetch, and no legacy copy may be left behind.
    server.put("/indexes/pre-1.6.json", nlohmann::json{{"objects", {{"a.ogg", {{"hash", sha1Hex("gone")}}}}}}.dump());
    r = ensureAssets(game, info);
    ASSERT_TRUE(r.error) << "an object the store does not have";
    EXPECT_FALSE(fileExists(game + "/resources/a.ogg"));
}
