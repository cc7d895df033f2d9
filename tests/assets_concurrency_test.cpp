// The asset worker pool under load; also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "assets.hpp"
#include "download.hpp"
#include "fileutil.hpp"
#include "testutil.hpp"
#include "install_fixtures.hpp"

namespace {

// Runs the asset walk with many steps at once and checks how many run together, that each name is
// handed out once, and how a failing step ends the walk. The workers call the test's lambda at the
// same time, so what it changes is atomic or under a mutex, and the results are read after the
// walk returns. The later tests use real file copies and downloads from a local HTTP server.
// Giving the index fewer hashes than names makes several names share one object.
assetIndex numbered(int n, int distinctHashes) {
    assetIndex index;
    // With 37 hashes, i = 38 gives sound/0038.ogg the same hash as sound/0001.ogg, since 38 % 37 =
    // 1.
    for (int i = 0; i < n; ++i)
        index.Objects[fmt::format("sound/{:04}.ogg", i)] = {.Hash = fmt::format("{:040x}", i % distinctHashes)};
    return index;
}

} // namespace

TEST(AssetWorkers, ExactlyEightStepsRunAtOnce) {
    assetIndex index = numbered(24, 24);
    std::mutex lock;
    std::condition_variable changed;
    int active = 0, peak = 0;
    // Each step waits until eight are running (or a second passes): with fewer workers the peak
    // stays below eight, with more it goes above.
    Status st = walkAssets("x", index, [&](const std::string&, const std::string&) -> Status {
        std::unique_lock g(lock);
        ++active;
        peak = std::max(peak, active);
        changed.notify_all();
        // Waiting releases the lock, which lets the other steps enter and be counted. The time
        // limit turns too few workers into a failed check below instead of a hang.
        changed.wait_for(g, std::chrono::seconds(1), [&] { return active >= kAssetWorkers; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --active;
        return {};
    });
    ASSERT_TRUE(st);
    // The number is spelled out, so a change to kAssetWorkers has to be made here as well.
    EXPECT_EQ(peak, 8);
}

TEST(AssetWorkers, EveryNameOnceUnderContention) {
    for (int round = 0; round < 20; ++round) {
        assetIndex index = numbered(300, 37);
        std::mutex lock;
        std::multiset<std::string> seen;
        std::atomic<int> calls{0};
        Status st = walkAssets("x", index, [&](const std::string& name, const std::string& hash) -> Status {
            calls.fetch_add(1);
            // Steps only look names up in the index, so this needs no lock; the mutex guards seen.
            if (index.Objects.at(name).Hash != hash)
                return fail("wrong hash for " + name);
            std::lock_guard g(lock);
            seen.insert(name);
            return {};
        });
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_EQ(calls.load(), 300);
        ASSERT_EQ(seen.size(), 300u);
        // A name handed out twice and another one lost would still add up to 300, so each is
        // counted by itself.
        for (const auto& [name, object] : index.Objects)
            ASSERT_EQ(seen.count(name), 1u) << name;
    }
}

TEST(AssetWorkers, FailuresRacingEachOtherLeaveOneError) {
    for (int round = 0; round < 50; ++round) {
        // name[9] is the last digit of the number, and '0' is 48, so names ending in 0, 3, 6 or 9
        // fail: 80 of the 200.
        assetIndex index = numbered(200, 200);
        std::atomic<int> calls{0};
        Status st = walkAssets("x", index, [&](const std::string& name, const std::string&) -> Status {
            calls.fetch_add(1);
            // Every third step fails; several workers fail at nearly the same time.
            if (name[9] % 3 == 0)
                return fail("сбой " + name);
            return {};
        });
        ASSERT_FALSE(st);
        ASSERT_TRUE(st.error().message().starts_with("сбой sound/")) << st.error().message();
        // The bound is loose because steps already running on other workers may still finish after
        // the first error.
        ASSERT_LT(calls.load(), 200) << "the walk did not stop after the first error";
    }
}

// The real file operations the steps use, with shared destinations: one object file for many names.
TEST(AssetWorkers, SharedLegacyDestinationsStayWhole) {
    TempDir tmp;
    std::vector<std::string> sources;
    for (int i = 0; i < 4; ++i) {
        sources.push_back(tmp / fmt::format("src{}", i));
        writeTextFile(sources.back(), std::string(64 * 1024, char('a' + i)));
    }
    // Forty names share each destination, so copies to one path overlap. Each source is a single
    // repeated letter, which makes a mixed or short result visible.
    assetIndex index = numbered(160, 4);
    Status st = walkAssets("x", index, [&](const std::string& name, const std::string& hash) -> Status {
        int which = std::stoi(hash.substr(36), nullptr, 16);
        std::string dest = tmp / fmt::format("out/{}", which);
        if (auto copied = copyFile(sources[size_t(which)], dest); !copied)
            return copied;
        // The file is read while other steps may be replacing it; only the reading has to succeed,
        // the digest is not compared.
        auto digest = fileDigest(dest, "sha1");
        if (!digest)
            return fail(digest.error());
        (void)name;
        return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(readTextFile(tmp / fmt::format("out/{}", i)), std::string(64 * 1024, char('a' + i)));
}

// Many names over a few objects, fetched by the eight workers for real: each object crosses the
// network once, and every legacy copy ends up whole.
TEST(AssetWorkers, SharedObjectsAreFetchedOnceOverHTTP) {
    FileServer server;
    TempDir home;
    nlohmann::json objects = nlohmann::json::object();
    std::vector<std::string> contents;
    for (int i = 0; i < 5; ++i) {
        contents.push_back(std::string(size_t(20000 + i * 777), char('k' + i)));
        std::string hash = sha1Hex(contents.back());
        server.put("/objects/" + hash.substr(0, 2) + "/" + hash, contents.back());
    }
    for (int i = 0; i < 120; ++i)
        objects[fmt::format("sound/alias{:03}.ogg", i)] = {{"hash", sha1Hex(contents[size_t(i % 5)])}, {"size", 1}};
    server.put("/index.json", nlohmann::json{{"objects", objects}}.dump());
    ::setenv("TARNWICK_ASSET_STORE_URL", server.url("/objects/").c_str(), 1);
    versionInfo info;
    info.AssetIndex.URL = server.url("/index.json");

    // The store address is read from the process environment, so it is set before this call and
    // removed before the first assertion can leave the test.
    assetsResult r = ensureAssets(home / "game", info);
    ::unsetenv("TARNWICK_ASSET_STORE_URL");
    ASSERT_FALSE(r.error) << r.error->message();
    // Five objects fetched plus 120 legacy copies make 125.
    EXPECT_EQ(r.Fixed, 5 + 120);
    for (const std::string& content : contents) {
        std::string hash = sha1Hex(content);
        EXPECT_EQ(server.hits("/objects/" + hash.substr(0, 2) + "/" + hash), 1);
    }
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(readTextFile(home / fmt::format("game/resources/sound/alias{:03}.ogg", i)), contents[size_t(i % 5)]);
}
