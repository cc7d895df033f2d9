// The publisher's documents taken only with the digest that vouches for them, kept in the game
// directory and used again while their digests match, against an in-process server that counts
// requests.

#include <gtest/gtest.h>

#include <cstdlib>

#include "gamedocs.hpp"
#include "install_fixtures.hpp"
#include "timings.hpp"

namespace {

// The two marks are filled in by the fixture, since the index address is known only once the
// server exists.
const std::string kVersionDoc =
    R"({"id": "1.5.1", "libraries": [], "assetIndex": {"id": "pre-1.6", "url": "@INDEX@", "sha1": "@SHA1@"}})";
const std::string kIndex = R"({"objects": {"a.ogg": {"hash": "0a1b", "size": 2}}})";

// Sets up a chain of digests: the list vouches for the version document, and that document vouches
// for the index. Changing one document means recomputing the digest held by the one before it.
class GameDocs : public ::testing::Test {
protected:
    GameDocs() {
        timings().retryUnit = std::chrono::milliseconds(1);
        ::setenv("TARNWICK_VERSION_LIST_URL", server.url("/list.json").c_str(), 1);
        version = kVersionDoc;
        // The counts 7 and 6 are the lengths of the two marks. Both must be replaced before the
        // document is served and before listing takes its digest, or the served bytes would not
        // match.
        version.replace(version.find("@INDEX@"), 7, server.url("/index.json"));
        version.replace(version.find("@SHA1@"), 6, sha1Hex(kIndex));
        server.put("/version.json", version);
        server.put("/index.json", kIndex);
        listing(sha1Hex(version));
    }
    ~GameDocs() override { ::unsetenv("TARNWICK_VERSION_LIST_URL"); }

    // Publishes the list again with the given digest for the same document, so a test can make the
    // list disagree with what the server sends.
    void listing(const std::string& sha1) {
        server.put(
            "/list.json",
            nlohmann::json{{"versions", {{{"id", "1.5.1"}, {"url", server.url("/version.json")}, {"sha1", sha1}}}}}
                .dump());
    }
    // Computed from the document as it stands after the marks are filled in, so it matches what
    // the server sends.
    pinnedDocument pin() const { return {server.url("/version.json"), sha1Hex(version)}; }

    FileServer server;
    TempDir game;
    std::string version;
};

TEST_F(GameDocs, PinnedDocumentsAreKeptAndUsedAgainWithoutARequest) {
    const pinnedDocument p = pin();
    auto info = loadVersion(game.path(), &p, noMirrors());
    ASSERT_TRUE(info) << info.error().message();
    auto index = loadAssetIndex(game.path(), *info, noMirrors());
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->Objects.at("a.ogg").Hash, "0a1b");
    EXPECT_EQ(server.hits("/list.json"), 0) << "a pin makes the version list unnecessary";
    // The kept copies must equal the served text byte for byte, because their digests are checked
    // again on the next load.
    EXPECT_EQ(readTextFile(keptVersionPath(game.path())), version);
    EXPECT_EQ(readTextFile(keptAssetIndexPath(game.path())), kIndex);

    // Counted after both documents are in place, so the second round of loads must add no request
    // of any kind.
    const int before = server.totalHits();
    auto again = loadVersion(game.path(), &p, noMirrors());
    ASSERT_TRUE(again);
    ASSERT_TRUE(loadAssetIndex(game.path(), *again, noMirrors()));
    EXPECT_EQ(server.totalHits(), before);
}

TEST_F(GameDocs, ADamagedKeptDocumentIsFetchedAgain) {
    const pinnedDocument p = pin();
    auto info = loadVersion(game.path(), &p, noMirrors());
    ASSERT_TRUE(info);
    ASSERT_TRUE(loadAssetIndex(game.path(), *info, noMirrors()));
    // "{}" is still valid JSON, so a check that only tried to parse the kept files would accept
    // it.
    for (const std::string& kept : {keptVersionPath(game.path()), keptAssetIndexPath(game.path())})
        writeTextFile(kept, "{}");
    ASSERT_TRUE(loadAssetIndex(game.path(), *loadVersion(game.path(), &p, noMirrors()), noMirrors()));
    // One request from the first load and one after the damage.
    EXPECT_EQ(server.hits("/version.json"), 2);
    EXPECT_EQ(server.hits("/index.json"), 2);
    EXPECT_EQ(readTextFile(keptVersionPath(game.path())), version);
    EXPECT_EQ(readTextFile(keptAssetIndexPath(game.path())), kIndex);
}

// A document whose bytes are not the ones its digest names is refused whoever vouches for it, and
// never kept: a pin, the version list's entry, the version document's word on the index.
TEST_F(GameDocs, ADocumentWithAnotherDigestIsRefusedAndNotKept) {
    struct row {
        const char* name;
        // A function rather than a ready result, because the second row has to publish its wrong
        // digest just before it loads. That change must not happen while the table is being built.
        std::function<Result<versionInfo>()> load;
        std::string wanted;
    };
    const pinnedDocument wrongPin{server.url("/version.json"), sha1Hex("something else")};
    const std::vector<row> rows = {
        {"pinned", [&] { return loadVersion(game.path(), &wrongPin, noMirrors()); }, wrongPin.SHA1},
        {"listed",
         [&] {
             listing(sha1Hex("something else"));
             return loadVersion(game.path(), nullptr, noMirrors());
         },
         sha1Hex("something else")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto info = r.load();
        ASSERT_FALSE(info);
        // The whole message is compared: the address, the digest that was expected from the pin or
        // the list, and the one computed from the received bytes.
        EXPECT_EQ(info.error().message(),
                  fmt::format("{}: хеш не совпал (ожидался {}, получен {})", server.url("/version.json"), r.wanted,
                              sha1Hex(version)));
        // Checked for each row, so a document kept by the first cannot influence the second.
        EXPECT_FALSE(fileExists(keptVersionPath(game.path())));
    }

    versionInfo info;
    // Filled in by hand, since both loads above were refused and left no version document to take
    // the index address from.
    info.AssetIndex.URL = server.url("/index.json");
    info.AssetIndex.SHA1 = sha1Hex("another index");
    auto index = loadAssetIndex(game.path(), info, noMirrors());
    ASSERT_FALSE(index);
    EXPECT_NE(index.error().message().find("хеш не совпал"), std::string::npos) << index.error().message();
    EXPECT_FALSE(fileExists(keptAssetIndexPath(game.path())));
}

TEST_F(GameDocs, OfflineOnlyTheKeptCopiesCount) {
    // The reason given here must reappear at the end of both offline error messages below.
    const Mirrors offline = Mirrors::offline(Error("манифест недоступен: нет связи"));
    // Has to run before the online load further down, while nothing has been kept in the game
    // directory.
    auto missing = loadVersion(game.path(), nullptr, offline);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "документ версии 1.5.1 не сохранён или повреждён, а скачать его негде: манифест недоступен: нет связи");

    // Kept through the version list: offline, without a pin, the digest it was kept with vouches for it.
    auto info = loadVersion(game.path(), nullptr, noMirrors());
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(loadAssetIndex(game.path(), *info, noMirrors()));
    const int before = server.totalHits();
    const pinnedDocument p = pin();
    // The cast gives both list elements the same pointer type. A plain nullptr beside &p would
    // leave the loop's list without a type to deduce.
    for (const pinnedDocument* pinned : {static_cast<const pinnedDocument*>(nullptr), &p}) {
        auto kept = loadVersion(game.path(), pinned, offline);
        ASSERT_TRUE(kept) << kept.error().message();
        ASSERT_TRUE(loadAssetIndex(game.path(), *kept, offline));
    }
    EXPECT_EQ(server.totalHits(), before);

    // One extra space leaves the JSON readable but changes its digest, so the copy counts as
    // damaged, and offline it cannot be replaced.
    writeTextFile(keptAssetIndexPath(game.path()), kIndex + " ");
    auto damaged = loadAssetIndex(game.path(), *info, offline);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(),
              "индекс ассетов не сохранён или повреждён, а скачать его негде: манифест недоступен: нет связи");
    EXPECT_EQ(server.totalHits(), before);
}

} // namespace
