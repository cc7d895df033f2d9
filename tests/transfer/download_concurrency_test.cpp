// Downloads from several tasks at once: the per-destination lock, eight workers sharing the client,
// and connection reuse between files. Also built under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "destlock.hpp"
#include "download.hpp"
#include "engine.hpp"
#include "h2_server.hpp"
#include "http.hpp"
#include "http_fixture.hpp"
#include "httpjson.hpp"
#include "testutil.hpp"
#include "timings.hpp"
#include "transferwatch.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

namespace {

class DownloadConcurrencyTest : public ::testing::Test {
protected:
    DownloadConcurrencyTest() { timings().retryUnit = 10ms; }
    ScopedEnv env{EnvVars{{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}}};
    ScopedTimings savedTimings;
    TempDir tmp;
};

// "/objects/00"…: every eighth one 3 MiB, the others of smallSize(i).
std::string objectPath(int i) { return fmt::format("/objects/{:02}", i); }
std::function<std::string(int)> mostlySmall(std::function<size_t(int)> smallSize, unsigned seed) {
    return [=](int i) { return patternBytes(i % 8 == 0 ? (3 << 20) : smallSize(i), unsigned(i) + seed); };
}

} // namespace

TEST_F(DownloadConcurrencyTest, TwoFetchesOfOneDestinationMakeOneTransfer) {
    const std::string body = patternBytes(200000);
    TestServer server;
    server.raw().Get("/client.jar", [&](const httplib::Request&, httplib::Response& res) {
        server.sleepFor(200ms);  // long enough for the second fetch to queue behind the first
        res.set_content(body, "application/octet-stream");
    });
    server.start();

    for (std::string digest : {sha1Hex(body), std::string()}) {
        const std::string dest = tmp / (digest.empty() ? "any/client.jar" : "sha/client.jar");
        std::atomic<int> changed{0}, failed{0};
        std::vector<std::thread> tasks;
        for (int i = 0; i < 2; ++i)
            tasks.emplace_back([&] {
                auto got = fetchFile(server.url("/client.jar"), dest, Digest::sha1(digest), "");
                if (!got)
                    ++failed;
                else if (got->changed)
                    ++changed;
            });
        for (auto& t : tasks)
            t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(changed.load(), 1) << "the second finds the file in place";
        EXPECT_EQ(readTextFile(dest), body);
    }
    EXPECT_EQ(server.hits("/client.jar"), 2) << "one transfer per destination";
}

TEST_F(DownloadConcurrencyTest, EightWorkersShareTheClientAndReuseConnections) {
    constexpr int files = 160;
    constexpr int workers = 8;
    std::vector<std::string> bodies;
    TestServer server;
    server.raw().set_keep_alive_max_count(100000);
    for (int i = 0; i < files; ++i) {
        bodies.push_back(patternBytes(size_t(100 + i * 997), unsigned(i + 1)));
        server.serve(fmt::format("/objects/{}", i), bodies.back());
    }
    server.start();

    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (int i = next++; i < files; i = next++) {
                auto got = fetchFile(server.url(fmt::format("/objects/{}", i)), tmp / fmt::format("objects/{}", i),
                                     Digest::sha1(sha1Hex(bodies[size_t(i)])), "");
                if (!got || !got->changed)
                    ++failures;
            }
        });
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < files; i += 37)
        EXPECT_EQ(readTextFile(tmp / fmt::format("objects/{}", i)), bodies[size_t(i)]);

    std::set<int> connections;
    for (auto& r : server.requests())
        connections.insert(r.remotePort);
    EXPECT_EQ(server.requests().size(), size_t(files));
    EXPECT_LE(connections.size(), size_t(workers)) << "connections are kept and reused between files";
}

TEST_F(DownloadConcurrencyTest, ConcurrentDocumentsAndDownloadsDoNotInterfere) {
    TestServer server;
    for (int i = 0; i < 8; ++i) {
        server.serve(fmt::format("/doc/{}", i), fmt::format(R"({{"n":{}}})", i), "application/json");
        server.serve(fmt::format("/file/{}", i), patternBytes(50000, unsigned(i + 1)));
    }
    server.start();
    std::atomic<int> wrong{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                auto doc = getJSONValue(server.url(fmt::format("/doc/{}", i)));
                if (!doc || (*doc)["n"] != i)
                    ++wrong;
                auto file = fetchFile(server.url(fmt::format("/file/{}", i)), tmp / fmt::format("r{}/f{}", round, i),
                                      Digest::sha1(sha1Hex(patternBytes(50000, unsigned(i + 1)))), "");
                if (!file)
                    ++wrong;
            }
        });
    for (auto& t : tasks)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Many callers on one HTTP/2 connection while streams are reset, one stalls and callers read at
// different speeds: every file ends correct, and the engine's hand-over between its thread and the
// callers' is race-free.
TEST_F(DownloadConcurrencyTest, ManyCallersShareOneHTTP2ConnectionThroughFaults) {
    timings().stallTick = 50ms;
    timings().stallLimit = 1s;
    closeIdleConnections();
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    H2Server server(cert);
    auto [bodies, paths] =
        serveObjects(server, 48, objectPath, mostlySmall([](int i) { return 20000 + size_t(i) * 500; }, 7),
                     [](int i, H2Server::Route& r) {
                         if (i % 10 == 3) {
                             r.failFirst = 1;
                             r.fault = H2Server::Route::Fault::reset;
                             r.sentBytes = 10000;
                         } else if (i == 20) {
                             r.failFirst = 1;
                             r.fault = H2Server::Route::Fault::stall;
                             r.sentBytes = 5000;
                         }
                     });
    server.start();

    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w)
        workers.emplace_back([&, w] {
            for (size_t i = next++; i < paths.size(); i = next++) {
                const std::string& path = paths[i];
                if (w % 4 == 0 && path != "/objects/20") {
                    // A slow reader: the engine has to hold the transfer back until it catches up.
                    std::string got;
                    HttpGetOptions options;
                    HttpExchange ex = httpGet(server.url(path), options, [&](std::string_view chunk) -> Result<bool> {
                        got.append(chunk);
                        std::this_thread::sleep_for(200us);
                        return true;
                    });
                    if (ex.ok() && ex.response.status == 200 && got == bodies.at(path))
                        continue;
                    // A reset stream is the caller's to retry, as fetchFile does.
                }
                auto fetched =
                    fetchFile(server.url(path), tmp / ("game" + path), Digest::sha1(sha1Hex(bodies.at(path))), "");
                if (!fetched) {
                    std::lock_guard g(lock);
                    errors.push_back(fetched.error().message());
                } else if (readTextFile(tmp / ("game" + path)) != bodies.at(path)) {
                    std::lock_guard g(lock);
                    errors.push_back(path + ": wrong bytes");
                }
            }
        });
    for (auto& t : workers)
        t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_GT(server.mostConcurrentStreams(), 4);
}

// Requests sent ahead to an HTTP/2 host are taken over by the downloads that follow: every object
// crosses the network once, all on one connection. The large ones fill what a waiting request may hold
// and wait; they are taken in the reverse of the order they were sent, so a held-back stream must not
// hold back the others. A reset stream is retried as usual. A host that answered over HTTP/1.1 gets at
// most half its connection bound waiting; nothing goes to a key already waiting, or past the capacity.
TEST_F(DownloadConcurrencyTest, RequestsSentAheadAreTakenOverByTheirDownloads) {
    timings().stallTick = 50ms;
    timings().stallLimit = 5s;
    closeIdleConnections();
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    H2Server server(cert);
    auto [bodies, paths] =
        serveObjects(server, 40, objectPath, mostlySmall([](int i) { return 5000 + size_t(i) * 300; }, 3),
                     [](int i, H2Server::Route& r) {
                         if (i == 13) {
                             r.failFirst = 1;
                             r.fault = H2Server::Route::Fault::reset;
                             r.sentBytes = 2000;
                         }
                     });
    server.serve("/first", "x");
    server.start();

    ReadAhead ahead(paths.size());
    // A host not heard from gets one request, whose answer tells the protocol; then the rest go.
    EXPECT_TRUE(ahead.send(paths[0], server.url(paths[0]), {}));
    const auto asked = std::chrono::steady_clock::now();
    while (!ahead.send(paths[1], server.url(paths[1]), {})) {
        ASSERT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the first answer never told";
        std::this_thread::sleep_for(1ms);
    }
    for (const std::string& path : std::vector(paths.begin() + 2, paths.end()))
        EXPECT_TRUE(ahead.send(path, server.url(path), {})) << path;
    EXPECT_FALSE(ahead.send(paths[1], server.url(paths[1]), {})) << "one request per key";
    EXPECT_FALSE(ahead.send("/more", server.url("/first"), {})) << "the capacity is used up";
    std::this_thread::sleep_for(300ms);

    std::atomic<size_t> taken{0};
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t i = taken++; i < paths.size(); i = taken++) {
                const std::string& path = paths[paths.size() - 1 - i];
                auto fetched =
                    fetchFile(server.url(path), tmp / ("game" + path), Digest::sha1(sha1Hex(bodies.at(path))), "");
                ahead.drop(path);
                std::lock_guard g(lock);
                if (!fetched)
                    errors.push_back(fetched.error().message());
                else if (readTextFile(tmp / ("game" + path)) != bodies.at(path))
                    errors.push_back(path + ": wrong bytes");
            }
        });
    for (auto& t : workers)
        t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const std::string& path : paths)
        EXPECT_EQ(server.hits(path), path == "/objects/13" ? 2 : 1) << path;
    EXPECT_EQ(server.connections(), 1);

    // An HTTPS host that speaks HTTP/1.1: while the one request ahead waits for its answer nothing
    // more goes; once the answer came over HTTP/1.1, at most half the host's connection bound waits,
    // and each is taken over. Plain http never.
    TestServer single(cert);
    single.withholdHeaders("/slow", 300ms, "slow");
    const size_t waitingAtMost = size_t(engine::maxConnectionsPerHost) / 2;
    for (size_t i = 0; i <= waitingAtMost; ++i)
        single.serve(fmt::format("/object/{}", i), fmt::format("object {}", i));
    single.start();
    EXPECT_TRUE(ahead.send("/slow", single.url("/slow"), {}));
    EXPECT_FALSE(ahead.send("/object/0", single.url("/object/0"), {}));
    ASSERT_TRUE(fetchFile(single.url("/slow"), tmp / "slow", Digest{}, ""));
    EXPECT_EQ(readTextFile(tmp / "slow"), "slow");
    for (size_t i = 0; i <= waitingAtMost; ++i) {
        const std::string path = fmt::format("/object/{}", i);
        EXPECT_EQ(ahead.send(path, single.url(path), {}), i < waitingAtMost) << path;
    }
    for (size_t i = 0; i <= waitingAtMost; ++i) {
        const std::string path = fmt::format("/object/{}", i);
        ASSERT_TRUE(fetchFile(single.url(path), tmp / ("single" + path), Digest{}, ""));
        EXPECT_EQ(readTextFile(tmp / ("single" + path)), fmt::format("object {}", i));
        EXPECT_EQ(single.hits(path), 1) << path;
    }
    EXPECT_EQ(single.hits("/slow"), 1);
    TestServer plain;
    plain.serve("/object", "z");
    plain.start();
    EXPECT_FALSE(ahead.send("/plain", plain.url("/object"), {}));
}

TEST(DestLocks, SerialiseOnePathAndLeaveOthersFree) {
    int counter = 0;  // plain int: only the lock keeps the increments apart
    std::vector<std::thread> tasks;
    for (int t = 0; t < 8; ++t)
        tasks.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                DestLock lock = lockDest("/game/assets/shared");
                ++counter;
            }
        });
    for (auto& t : tasks)
        t.join();
    EXPECT_EQ(counter, 8000);

    // Holding one path's lock does not hold up another path; the same string is the same lock.
    DestLock held = lockDest("/game/a");
    std::atomic<bool> otherTaken{false}, sameTaken{false};
    std::thread other([&] {
        DestLock b = lockDest("/game/b");
        otherTaken = true;
    });
    other.join();
    EXPECT_TRUE(otherTaken.load());
    std::thread same([&] {
        DestLock a = lockDest("/game/a");
        sameTaken = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sameTaken.load());
    held.unlock();
    same.join();
    EXPECT_TRUE(sameTaken.load());
}

// One task watches all transfers: among many at once only the one that gets no bytes trips, within
// its limit plus a tick, and the others' cancel handles stay untouched.
TEST(StallWatch, ManyTransfersAtOnceOnlyTheSilentOneTrips) {
    ScopedTimings saved;
    timings().stallTick = 10ms;
    timings().stallLimit = 1s;  // generous: a fed transfer must not trip on a busy machine
    const auto start = std::chrono::steady_clock::now();  // no watch has seen a byte before this
    std::vector<CancelHandle> cancels(8);
    std::vector<std::unique_ptr<stallWatch>> watches;
    for (CancelHandle& c : cancels)
        watches.push_back(watchStall(c));
    std::atomic<bool> feeding{true};
    std::vector<std::thread> feeders;
    for (size_t i = 1; i < watches.size(); ++i)
        feeders.emplace_back([&, i] {
            while (feeding.load()) {
                watches[i]->touch();
                std::this_thread::sleep_for(5ms);
            }
        });
    while (!cancels[0].cancelled() && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(5ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    feeding = false;
    for (auto& f : feeders)
        f.join();
    EXPECT_TRUE(cancels[0].cancelled());
    EXPECT_GE(waited, 1s);
    EXPECT_TRUE(watches[0]->stop());
    for (size_t i = 1; i < watches.size(); ++i) {
        EXPECT_FALSE(watches[i]->stop()) << i;
        EXPECT_FALSE(cancels[i].cancelled()) << i;
    }
}

// The watching task may be waiting out a long tick when a transfer with a shorter one starts: that
// transfer is still watched at its own pace, not after the long wait.
TEST(StallWatch, AShorterTickTakesEffectAtOnce) {
    ScopedTimings saved;
    timings().stallTick = 60s;
    CancelHandle slowCancel;
    auto slow = watchStall(slowCancel);  // the task now waits a minute
    std::this_thread::sleep_for(20ms);

    timings().stallTick = 10ms;
    timings().stallLimit = 100ms;
    CancelHandle cancel;
    auto watch = watchStall(cancel);
    const auto start = std::chrono::steady_clock::now();
    while (!cancel.cancelled() && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(watch->stop());
    EXPECT_FALSE(slow->stop());
    EXPECT_FALSE(slowCancel.cancelled());
}
