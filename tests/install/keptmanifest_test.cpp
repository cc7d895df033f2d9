// The last manifest a run checked completely, kept beside launcher.json, and the choice between the
// fetched manifest and the kept one when the distribution cannot be reached.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "install_fixtures.hpp"
#include "keptmanifest.hpp"
#include "signature.hpp"

namespace {

const std::string kRaw = "{\"version\": \"b7\", \"client\": {\"path\": \"client/b7.jar\", \"sha1\": \"ab\"}}\n";

int64_t mtimeNs(const std::string& path) {
    struct stat st = {};
    ::stat(path.c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

TEST(KeptManifest, KeepsTheBytesAndTheSignatureAndWritesOnlyWhatChanged) {
    TempDir game;
    auto m = decodeManifest(kRaw, "http://dist/");
    ASSERT_TRUE(m);
    m->Signature = "signature-bytes";
    keepManifest(game.path(), *m);
    const std::string path = keptManifestPath(game.path());
    EXPECT_EQ(readTextFile(path), kRaw);
    EXPECT_EQ(readTextFile(path + ".sig"), "signature-bytes");

    const int64_t before = mtimeNs(path);
    keepManifest(game.path(), *m);
    EXPECT_EQ(mtimeNs(path), before) << "the same manifest again writes nothing";

    // An unsigned manifest leaves no signature of another one beside it.
    m->Signature.clear();
    keepManifest(game.path(), *m);
    EXPECT_FALSE(fileExists(path + ".sig"));

    auto kept = loadKeptManifest(game.path(), "http://elsewhere//");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->Version, "b7");
    EXPECT_EQ(kept->Raw, kRaw);
    EXPECT_EQ(kept->BaseURL, "http://elsewhere");
}

TEST(KeptManifest, OnlyAPlayOnAnUnreachableDistributionFallsBackToIt) {
    FileServer server;
    server.put("/down/manifest.json", "busy", 503);
    server.put("/fine/manifest.json", "{\"version\": \"b8\", \"client\": {\"path\": \"client/b8.jar\"}}");
    TempDir game, empty;
    auto m = decodeManifest(kRaw, "");
    ASSERT_TRUE(m);
    keepManifest(game.path(), *m);

    struct Case {
        const char* name;
        std::string base;
        bool play;
        std::string dir;
        std::optional<std::string> version;  // none: the fetch's error
    } cases[] = {
        {"reachable", server.url("/fine"), true, game.path(), "b8"},
        {"503", server.url("/down"), true, game.path(), "b7"},
        {"port closed", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()), true, game.path(), "b7"},
        {"404", server.url("/moved"), true, game.path(), std::nullopt},
        {"503 but no play", server.url("/down"), false, game.path(), std::nullopt},
        {"503 and nothing kept", server.url("/down"), true, empty.path(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.GameDir = c.dir;
        config.BaseURL = c.base;
        auto run = manifestForRun(config, c.play);
        if (!c.version) {
            ASSERT_FALSE(run);
            EXPECT_TRUE(run.error().message().starts_with("манифест недоступен: ")) << run.error().message();
            continue;
        }
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_EQ(run->manifest.Version, *c.version);
        EXPECT_EQ(run->offline.has_value(), *c.version == "b7");
        if (run->offline) {
            EXPECT_TRUE(run->offline->message().starts_with("манифест недоступен: ")) << run->offline->message();
        }
    }
}

// A launcher built with the distribution's key plays offline only from a kept manifest whose kept
// signature still holds: the kept files sit in the player's directory, where anything may have changed.
TEST(KeptManifest, WithAKeyOnlyASoundKeptSignatureIsPlayedFrom) {
    auto key = makeDistributionKey();
    ASSERT_TRUE(key) << key.error().message();
    auto stranger = makeDistributionKey();
    ASSERT_TRUE(stranger) << stranger.error().message();
    auto sound = signBytes(key->privatePEM, kRaw);
    auto foreign = signBytes(stranger->privatePEM, kRaw);
    ASSERT_TRUE(sound && foreign);
    setDistributionKey(key->publicKey);
    struct Case {
        const char* name;
        std::string signature;
        bool usable;
    } cases[] = {
        {"no kept signature", "", false},
        {"signed by another key", *foreign, false},
        {"garbage", "not a signature", false},
        {"sound", *sound, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir game;
        auto m = decodeManifest(kRaw, "http://dist");
        ASSERT_TRUE(m);
        m->Signature = c.signature;
        keepManifest(game.path(), *m);
        auto kept = loadKeptManifest(game.path(), "http://dist");
        EXPECT_EQ(bool(kept), c.usable) << (kept ? "" : kept.error().message());
    }
    setDistributionKey("");
}
