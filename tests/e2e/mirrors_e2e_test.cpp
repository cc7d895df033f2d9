// A fresh install through mirrors when the publisher is down, blocked, throttled or answers with a
// provider's page: the built launcher's -verify against a local world whose publisher paths are served
// (or not) by a faulty server on 127.0.0.1, with the world's mirror tree on nginx beside them.

#include <gtest/gtest.h>

#include <memory>

#include "fault_publisher.hpp"
#include "install_fixtures.hpp"

namespace {

// Short enough that a silent or throttled publisher costs about a second, not the real limits.
constexpr const char* kTimings = "retry=10ms,publisherConnect=1s,publisherStall=1s,stallTick=100ms";
constexpr const char* kTakeover = "беру файлы с зеркала";

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string authorityOf(const std::string& base) { return base.substr(base.find("://") + 3); }

// The hashes of the served asset index, in the index's order of names.
std::vector<std::string> objectHashes(const LocalWorld& world) {
    auto version = nlohmann::json::parse(readTextFile(world.www("mojang/v1/packages/version/1.5.1.json")));
    std::string url = version["assetIndex"]["url"];
    auto index = nlohmann::json::parse(readTextFile(world.www(url.substr(url.find("/mojang/") + 1))));
    std::vector<std::string> hashes;
    for (const auto& [name, object] : index["objects"].items())
        hashes.push_back(object["hash"]);
    return hashes;
}

std::string objectPath(const std::string& hash) { return "/assets/" + hash.substr(0, 2) + "/" + hash; }

ChildResult verify(const LocalWorld& world, const std::string& gameDir, const std::string& home,
                   const std::string& mirrors) {
    ChildOptions o;
    o.argv = {launcherPath(), "-dir", gameDir, "-url", world.baseURL(), "-verify"};
    o.env = world.launcherEnv();
    o.env["HOME"] = home;
    o.env["TARNWICK_MIRRORS"] = mirrors;
    o.env["TARNWICK_TIMINGS"] = kTimings;
    o.stdinPath = "/dev/null";
    o.timeout = std::chrono::milliseconds(120000);
    return runChild(o);
}

enum class publisherKind { closedPort, silent, faulty };

struct faultCase {
    const char* name;
    publisherKind kind;
    // The fault of a faulty publisher, given the hashes of the world's objects.
    std::function<faultRule(const std::vector<std::string>& hashes)> fault;
};

class PublisherFaults : public ::testing::TestWithParam<faultCase> {};

TEST_P(PublisherFaults, FreshInstallCompletesFromTheMirrorNamedOnce) {
    const faultCase& c = GetParam();
    std::unique_ptr<FaultyFileServer> faulty;
    std::unique_ptr<SilentPort> silent;
    std::string publisher;
    switch (c.kind) {
    case publisherKind::closedPort: publisher = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()); break;
    case publisherKind::silent:
        silent = std::make_unique<SilentPort>();
        publisher = silent->base();
        break;
    case publisherKind::faulty:
        faulty = std::make_unique<FaultyFileServer>();
        publisher = faulty->base();
        break;
    }
    LocalWorld world("small", publisher);
    if (faulty) {
        faulty->serveFrom(world.root() + "/www");
        faulty->setFault(c.fault(objectHashes(world)));
    }
    TempDir game, home;

    ChildResult first = verify(world, game.path(), home.path(), world.mirrorURL());
    const std::string log = first.out + first.err;
    ASSERT_EQ(first.exitStatus, 0) << log;
    EXPECT_NE(log.find(fmt::format("исправлено файлов: {}", world.expect()["fresh_fixed"].get<int64_t>())),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, kTakeover), 1) << log;
    const std::string takeover = fmt::format("  {} недоступен (", authorityOf(publisher));
    EXPECT_NE(log.find(takeover), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("{} {}", kTakeover, world.mirrorURL())), std::string::npos) << log;
    if (faulty) {
        EXPECT_GT(faulty->hits(), 0);
    }

    // Whatever came from where, every file now has the digest its document names.
    ChildResult second = verify(world, game.path(), home.path(), world.mirrorURL());
    EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("все файлы на месте и целы"), std::string::npos) << second.out << second.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublisherFaults,
    ::testing::Values(
        faultCase{"PortClosed", publisherKind::closedPort, {}}, faultCase{"SilentServer", publisherKind::silent, {}},
        faultCase{"Forbidden403", publisherKind::faulty, [](auto&) { return everyRequestAnswers(403); }},
        faultCase{"Unavailable451", publisherKind::faulty, [](auto&) { return everyRequestAnswers(451); }},
        faultCase{"OneObject404", publisherKind::faulty,
                  [](const std::vector<std::string>& h) { return statusFor(objectPath(h.at(3)), 404); }},
        faultCase{"BlockPageForVersionList", publisherKind::faulty,
                  [](auto&) { return replaceBody("version_manifest_v2.json", kBlockPage); }},
        faultCase{"VersionListWithoutTheVersion", publisherKind::faulty,
                  [](auto&) { return replaceBody("version_manifest_v2.json", "{}"); }},
        faultCase{"BlockPageForAssetIndex", publisherKind::faulty,
                  [](auto&) { return replaceBody("pre-1.6.json", kBlockPage); }},
        faultCase{"BlockPageForOneObject", publisherKind::faulty,
                  [](const std::vector<std::string>& h) { return replaceBody(objectPath(h.at(5)), kBlockPage); }},
        faultCase{"ThrottledAndStalling", publisherKind::faulty, [](auto&) { return stallAfter(100); }}),
    [](const ::testing::TestParamInfo<faultCase>& info) { return std::string(info.param.name); });

// Mirrors that are wrong themselves: served from the world's mirror tree by a faulty server.
class WrongMirrors : public ::testing::Test {
protected:
    WrongMirrors() : publisher("http://127.0.0.1:" + std::to_string(closedLoopbackPort())), world("small", publisher) {
        hashes = objectHashes(world);
        for (FaultyFileServer* m : {&first, &second})
            m->serveFrom(world.root() + "/www/mirror");
    }
    std::string mirrored(const std::string& hash) const { return "/" + authorityOf(publisher) + objectPath(hash); }

    std::string publisher;
    LocalWorld world;
    std::vector<std::string> hashes;
    FaultyFileServer first, second;
    TempDir game, home;
};

TEST_F(WrongMirrors, ADamagedObjectAndAMissingFileLoseToTheNextMirror) {
    first.setFault(anyOf({replaceBody(mirrored(hashes.at(2)), "damaged"), statusFor(mirrored(hashes.at(7)), 404)}));
    ChildResult r = verify(world, game.path(), home.path(), first.base() + " " + world.mirrorURL());
    const std::string log = r.out + r.err;
    ASSERT_EQ(r.exitStatus, 0) << log;
    EXPECT_NE(log.find(fmt::format("исправлено файлов: {}", world.expect()["fresh_fixed"].get<int64_t>())),
              std::string::npos)
        << log;
    // The first mirror delivered the documents, so it is the one named; the next one only filled in.
    EXPECT_EQ(occurrences(log, kTakeover), 1) << log;
    EXPECT_NE(log.find(fmt::format("{} {}", kTakeover, first.base())), std::string::npos) << log;
}

TEST_F(WrongMirrors, AllWrongFailsNamingEveryFailure) {
    first.setFault(statusFor(mirrored(hashes.at(2)), 404));
    second.setFault(replaceBody(mirrored(hashes.at(2)), "damaged"));
    ChildResult r = verify(world, game.path(), home.path(), first.base() + " " + second.base());
    const std::string log = r.out + r.err;
    ASSERT_EQ(r.exitStatus, 1) << log;
    const std::string hash = hashes.at(2);
    const std::string publisherURL = publisher + objectPath(hash);
    // One error line: the publisher's failure, then each mirror's.
    size_t at = log.find("ОШИБКА: " + publisherURL + ": ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const size_t m1 = line.find(fmt::format("; зеркало {}: {}/{}: сервер ответил 404", first.base(), first.base(),
                                            authorityOf(publisher) + objectPath(hash)));
    const size_t m2 = line.find(fmt::format("; зеркало {}: {}: хеш не совпал (ожидался {}", second.base(), hash, hash));
    EXPECT_NE(m1, std::string::npos) << line;
    EXPECT_NE(m2, std::string::npos) << line;
    EXPECT_LT(m1, m2) << line;
}

enum class changedDocument { versionList, versionDocument, assetIndex };

struct changedCase {
    const char* name;
    changedDocument what;
    bool pinned;    // the manifest pins the version document
    bool completes; // otherwise the run fails naming the digest
};

class ChangedDocuments : public WrongMirrors, public ::testing::WithParamInterface<changedCase> {};

// The first mirror serves a document of its own making: one that names a library at a place of its
// choosing, an index with an asset of its choosing, or a version list that names another digest for the
// version document. Nothing of such a document may reach the game directory: the next source's document
// is taken, or the run fails naming the digest.
TEST_P(ChangedDocuments, AreNeverUsed) {
    const changedCase& c = GetParam();
    if (c.pinned)
        world.pinVersion();
    const std::string servedVersion = readTextFile(world.versionDocPath());
    const std::string bogusDigest = sha1Hex("another version document");
    std::string part, body;
    switch (c.what) {
    case changedDocument::versionList: {
        auto list = nlohmann::json::parse(readTextFile(world.www("mojang/mc/game/version_manifest_v2.json")));
        for (auto& v : list["versions"])
            if (v["id"] == "1.5.1")
                v["sha1"] = bogusDigest;
        part = "version_manifest_v2.json";
        body = list.dump(2);
        break;
    }
    case changedDocument::versionDocument: {
        auto version = nlohmann::json::parse(servedVersion);
        for (auto& lib : version["libraries"])
            if (lib.contains("downloads") && lib["downloads"].contains("artifact")) {
                lib["downloads"]["artifact"]["path"] = "evil/evil.jar";
                break;
            }
        part = "1.5.1.json";
        body = version.dump(2);
        break;
    }
    case changedDocument::assetIndex: {
        auto version = nlohmann::json::parse(servedVersion);
        std::string url = version["assetIndex"]["url"];
        auto index = nlohmann::json::parse(readTextFile(world.www(url.substr(url.find("/mojang/") + 1))));
        index["objects"]["evil/evil.ogg"] = {{"hash", hashes.at(0)}, {"size", 1}};
        part = "pre-1.6.json";
        body = index.dump(2);
        break;
    }
    }
    first.setFault(replaceBody(part, body));

    ChildResult r = verify(world, game.path(), home.path(), first.base() + " " + world.mirrorURL());
    const std::string log = r.out + r.err;
    if (c.completes) {
        ASSERT_EQ(r.exitStatus, 0) << log;
        EXPECT_NE(log.find(fmt::format("исправлено файлов: {}", world.expect()["fresh_fixed"].get<int64_t>())),
                  std::string::npos)
            << log;
        // What the game directory keeps of the documents is what the publisher wrote.
        EXPECT_EQ(readTextFile(game / "documents/1.5.1.json"), servedVersion);
    } else {
        ASSERT_EQ(r.exitStatus, 1) << log;
        EXPECT_NE(log.find(fmt::format("хеш не совпал (ожидался {}", bogusDigest)), std::string::npos) << log;
        EXPECT_FALSE(fileExists(game / "documents/1.5.1.json"));
    }
    EXPECT_FALSE(fileExists(game / "libraries/evil")) << log;
    EXPECT_FALSE(fileExists(game / "resources/evil")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedDocuments,
    ::testing::Values(changedCase{"VersionListUnpinned", changedDocument::versionList, false, false},
                      changedCase{"VersionListPinned", changedDocument::versionList, true, true},
                      changedCase{"VersionDocumentUnpinned", changedDocument::versionDocument, false, true},
                      changedCase{"VersionDocumentPinned", changedDocument::versionDocument, true, true},
                      changedCase{"AssetIndexUnpinned", changedDocument::assetIndex, false, true},
                      changedCase{"AssetIndexPinned", changedDocument::assetIndex, true, true}),
    [](const ::testing::TestParamInfo<changedCase>& info) { return std::string(info.param.name); });

} // namespace
