// The asset worker pool under load; also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "assets.hpp"
#include "download.hpp"
#include "fileutil.hpp"
#include "install_fixtures.hpp"
#include "localcopy.hpp"
#include "testutil.hpp"

namespace {

assetIndex numbered(int n, int distinctHashes) {
    assetIndex index;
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
        changed.wait_for(g, std::chrono::seconds(1), [&] { return active >= kAssetWorkers; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --active;
        return {};
    });
    ASSERT_TRUE(st);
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
            if (index.Objects.at(name).Hash != hash)
                return fail("wrong hash for " + name);
            std::lock_guard g(lock);
            seen.insert(name);
            return {};
        });
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_EQ(calls.load(), 300);
        ASSERT_EQ(seen.size(), 300u);
        for (const auto& [name, object] : index.Objects)
            ASSERT_EQ(seen.count(name), 1u) << name;
    }
}

TEST(AssetWorkers, FailuresRacingEachOtherLeaveOneError) {
    for (int round = 0; round < 50; ++round) {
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
    assetIndex index = numbered(160, 4);
    Status st = walkAssets("x", index, [&](const std::string& name, const std::string& hash) -> Status {
        int which = std::stoi(hash.substr(36), nullptr, 16);
        std::string dest = tmp / fmt::format("out/{}", which);
        if (auto copied = copyFile(sources[size_t(which)], dest); !copied)
            return copied;
        auto digest = fileDigest(dest, DigestAlgorithm::sha1);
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

    assetsResult r = ensureAssets(home / "game", info);
    ::unsetenv("TARNWICK_ASSET_STORE_URL");
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.Fixed, 5 + 120);
    for (const std::string& content : contents) {
        std::string hash = sha1Hex(content);
        EXPECT_EQ(server.hits("/objects/" + hash.substr(0, 2) + "/" + hash), 1);
    }
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(readTextFile(home / fmt::format("game/resources/sound/alias{:03}.ogg", i)), contents[size_t(i % 5)]);
}

// A worker that cannot be started (no thread left to make) fails the walk with that reason; the
// workers already running are stopped and joined, so the walk returns and nothing outlives it.
TEST(AssetWorkers, WorkerThatCannotStartFailsTheWalkInsteadOfHangingIt) {
    for (int startable : {0, 1, 3, 7}) {
        assetIndex index = numbered(400, 400);
        std::atomic<bool> refused{false};
        std::atomic<int> running{0};
        int started = 0;
        auto start = [&](std::function<void()> body) -> std::jthread {
            if (started == startable) {
                refused = true;
                throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
            }
            ++started;
            running.fetch_add(1);
            return std::jthread([&running, body = std::move(body)] {
                body();
                running.fetch_sub(1);
            });
        };
        // Steps hold on until the start has failed, so the running workers are mid-walk when it does.
        Status st = walkAssetsOn(
            kAssetWorkers, "x", index,
            [&](const std::string&, const std::string&) -> Status {
                while (!refused.load())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                return {};
            },
            start);
        ASSERT_FALSE(st) << startable;
        EXPECT_TRUE(st.error().message().starts_with("не удалось запустить поток проверки ассетов: pthread_create"))
            << st.error().message();
        EXPECT_EQ(running.load(), 0) << "a worker outlived the walk";
    }
}

// An exception inside a step ends neither the worker's thread nor the process: it is the walk's error,
// and the names not yet handed out are skipped like after any other failure.
TEST(AssetWorkers, ExceptionInAStepIsTheWalksError) {
    struct Case {
        std::string what;
        std::function<void()> raise;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"std::exception", [] { throw std::runtime_error("диск исчез"); }, "sound/0100.ogg: сбой проверки: диск исчез"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "sound/0100.ogg: сбой проверки: std::bad_alloc"},
        {"anything else", [] { throw 42; }, "sound/0100.ogg: сбой проверки"},
    };
    for (const Case& c : cases) {
        for (int workers : {1, kAssetWorkers}) {
            assetIndex index = numbered(300, 300);
            std::atomic<int> calls{0};
            Status st = walkAssetsOn(workers, "x", index, [&](const std::string& name, const std::string&) -> Status {
                calls.fetch_add(1);
                if (name == "sound/0100.ogg")
                    c.raise();
                return {};
            });
            ASSERT_FALSE(st) << c.what;
            EXPECT_EQ(st.error().message(), c.message) << c.what;
            // With one worker the order is fixed: nothing after the failing name runs.
            if (workers == 1) {
                EXPECT_EQ(calls.load(), 101) << c.what;
            }
        }
    }
}
