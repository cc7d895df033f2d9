// Verified downloads against real servers on 127.0.0.1, into real files.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include <openssl/evp.h>

#include "download.hpp"
#include "fileutil.hpp"
#include "http_fixture.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "testutil.hpp"
#include "text.hpp"
#include "timings.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> partFilesIn(const std::string& dir) {
    std::vector<std::string> parts;
    for (auto& n : listDir(dir))
        if (n.find(".part-") != std::string::npos)
            parts.push_back(n);
    return parts;
}

mode_t modeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Short waits everywhere, no proxies, a fresh run state, output captured.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        timings().retryUnit = 10ms;
        timings().stallTick = 50ms;
        timings().stallLimit = 1s;
        timings().progressThrottle = 0ms;
    }

    ScopedEnv env{EnvVars{{"HTTP_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt}}};
    ScopedTimings savedTimings;
    TempDir tmp;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The normal road and the skip.

TEST_F(DownloadTest, DownloadsVerifiesAndPutsTheFileInPlace) {
    const std::string body = patternBytes(300000);
    TestServer server;
    server.serve("/file.bin", body);
    server.start();
    struct Case {
        std::string name;
        Digest want;
    };
    for (const Case& c : {Case{"sha1", Digest::sha1(sha1Hex(body))}, Case{"sha256", Digest::sha256(sha256Hex(body))},
                          Case{"none", Digest{}}}) {
        const std::string dest = tmp / ("deep/er/" + c.name + c.want.hex.substr(0, 4) + "/file.bin");
        auto got = fetchFile(server.url("/file.bin"), dest, c.want, "");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->changed);
        EXPECT_EQ(readTextFile(dest), body);
        EXPECT_EQ(modeOf(dest), 0600u) << "the part file's bits stay";
        EXPECT_TRUE(partFilesIn(dirName(dest)).empty());

        // Again: the file is there with the right digest, so nothing is fetched.
        int before = server.hits("/file.bin");
        auto again = fetchFile(server.url("/file.bin"), dest, c.want, "");
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->changed);
        EXPECT_EQ(server.hits("/file.bin"), before);
    }
    for (auto& r : server.requests("/file.bin"))
        EXPECT_FALSE(r.hadUserAgent) << "downloads send no User-Agent";
}

TEST_F(DownloadTest, FileAlreadyOnDiskIsAcceptedWithoutAnyRequest) {
    TestServer server;
    server.serveStatus("/never", 500);
    server.start();
    struct Case {
        std::string content;
        Digest want;
    };
    const std::vector<Case> cases = {
        {"asset bytes", Digest::sha1(upper(sha1Hex("asset bytes")))},
        {"java bytes", Digest::sha256(upper(sha256Hex("java bytes")))},
        {"whatever", Digest{}},
        {"", Digest{}},  // even an empty file, when no digest is asked for
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string dest = tmp / fmt::format("have{}", i);
        writeTextFile(dest, cases[i].content);
        auto got = fetchFile(server.url("/never"), dest, cases[i].want, "");
        ASSERT_TRUE(got) << i << ": " << got.error().message();
        EXPECT_FALSE(got->changed) << i;
        EXPECT_EQ(readTextFile(dest), cases[i].content);
    }
    EXPECT_EQ(server.hits("/never"), 0);
}

TEST_F(DownloadTest, WrongFileOnDiskIsReplaced) {
    TestServer server;
    server.serve("/lib.jar", "the right bytes");
    server.start();
    const std::string dest = tmp / "lib.jar";
    writeTextFile(dest, "damaged");
    auto got = fetchFile(server.url("/lib.jar"), dest, Digest::sha1(sha1Hex("the right bytes")), "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->changed);
    EXPECT_EQ(readTextFile(dest), "the right bytes");
}

TEST_F(DownloadTest, RedirectIsFollowedWithoutAUserAgent) {
    TestServer store;
    store.serve("/objects/ab/abc", "object");
    store.start();
    TestServer first;
    first.redirect("/abc", store.url("/objects/ab/abc"), 301);
    first.start();
    auto got = fetchFile(first.url("/abc"), tmp / "abc", Digest::sha1(sha1Hex("object")), "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(readTextFile(tmp / "abc"), "object");
    ASSERT_EQ(store.requests("/objects/ab/abc").size(), 1u);
    EXPECT_FALSE(store.requests("/objects/ab/abc")[0].hadUserAgent);
}

// ---------------------------------------------------------------------------------------------
// Failures and the retry table.

TEST_F(DownloadTest, StatusFailuresAreRetriedOnlyFrom500Up) {
    struct Case {
        int status;
        std::string line;
        int attempts;
    };
    const std::vector<Case> cases = {
        {404, "404 Not Found", 1},           {403, "403 Forbidden", 1},
        {204, "204 No Content", 1},          {500, "500 Internal Server Error", 3},
        {503, "503 Service Unavailable", 3},
    };
    TestServer server;
    for (const Case& c : cases)
        server.serveStatus(fmt::format("/s{}", c.status), c.status, "error page");
    server.start();
    for (const Case& c : cases) {
        const std::string url = server.url(fmt::format("/s{}", c.status));
        const std::string dest = tmp / fmt::format("d{}/file.bin", c.status);
        CapturedOutput out;
        auto got = fetchFile(url, dest, Digest::sha1(sha1Hex("x")), "");
        ASSERT_FALSE(got) << c.status;
        const std::string message = url + ": сервер ответил " + c.line;
        EXPECT_EQ(got.error().message(), message);
        EXPECT_EQ(server.hits(fmt::format("/s{}", c.status)), c.attempts) << c.status;
        std::string expectedLog;
        for (int next = 2; next <= c.attempts; ++next)
            expectedLog += fmt::format("\n  {} — пробую ещё раз ({} из 3)\n", message, next);
        EXPECT_EQ(out.text(), expectedLog) << c.status;
        EXPECT_FALSE(pathExists(dest));
        EXPECT_TRUE(partFilesIn(dirName(dest)).empty());
    }
}

TEST_F(DownloadTest, RetryWaitsGrowWithTheAttempt) {
    timings().retryUnit = 150ms;
    TestServer server;
    server.serveStatus("/busy", 503);
    server.start();
    CapturedOutput out;
    auto started = std::chrono::steady_clock::now();
    auto got = fetchFile(server.url("/busy"), tmp / "f", Digest{}, "");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_GE(took, 3 * 150ms) << "1 × unit after the first failure, 2 × unit after the second";
}

TEST_F(DownloadTest, TransportFailuresAreRetriedWithTheirCause) {
    int deadPort;
    {
        TestServer gone;
        gone.start();
        deadPort = gone.port();
    }
    TestServer server;
    server.serveTruncated("/cut.bin", patternBytes(200000), 50000);
    server.start();

    struct Case {
        std::string url;
        std::string prefix;  // the message starts with it
    };
    const std::vector<Case> cases = {
        {fmt::format("http://127.0.0.1:{}/x.bin", deadPort), fmt::format("http://127.0.0.1:{}/x.bin: ", deadPort)},
        {server.url("/cut.bin"), "cut.bin: "},  // the response came, its body broke off
    };
    for (const Case& c : cases) {
        CapturedOutput out;
        const std::string dest = tmp / baseName(c.url);
        auto got = fetchFile(c.url, dest, Digest{}, "");
        ASSERT_FALSE(got) << c.url;
        EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
        ASSERT_NE(got.error().cause(), nullptr) << "%w keeps the transport's error";
        EXPECT_NE(out.text().find("(3 из 3)"), std::string::npos) << out.text();
        EXPECT_FALSE(pathExists(dest));
        EXPECT_TRUE(partFilesIn(tmp.path()).empty());
    }
    EXPECT_EQ(server.hits("/cut.bin"), 3);
}

TEST_F(DownloadTest, MalformedURLIsNotRetried) {
    CapturedOutput out;
    auto got = fetchFile("http://[::1/x", tmp / "x", Digest{}, "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("parse ")) << got.error().message();
    EXPECT_EQ(out.text(), "");
}

TEST_F(DownloadTest, DigestMismatchIsRetriedThenReportedAndDestStaysAsItWas) {
    TestServer server;
    server.serve("/client.jar", "not what was promised");
    server.start();
    const std::string dest = tmp / "client/client.jar";
    ASSERT_TRUE(mkdirAll(tmp / "client"));
    writeTextFile(dest, "the old client");
    const std::string want = upper(sha1Hex("the real client"));  // the caller's letter case is kept

    CapturedOutput out;
    auto got = fetchFile(server.url("/client.jar"), dest, Digest::sha1(want), "");
    ASSERT_FALSE(got);
    const std::string message =
        fmt::format("client.jar: хеш не совпал (ожидался {}, получен {})", want, sha1Hex("not what was promised"));
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(server.hits("/client.jar"), 3);
    EXPECT_EQ(out.text(),
              fmt::format("\n  {} — пробую ещё раз (2 из 3)\n\n  {} — пробую ещё раз (3 из 3)\n", message, message));
    EXPECT_EQ(readTextFile(dest), "the old client");
    EXPECT_EQ(listDir(tmp / "client"), std::vector<std::string>{"client.jar"});
}

TEST_F(DownloadTest, RenameOntoADirectoryFailsWithoutRetry) {
    TestServer server;
    server.serve("/thing", "content");
    server.start();
    const std::string dest = tmp / "thing";
    ASSERT_TRUE(mkdirAll(dest + "/inside"));
    CapturedOutput out;
    auto got = fetchFile(server.url("/thing"), dest, Digest::sha1(sha1Hex("content")), "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("rename ")) << got.error().message();
    EXPECT_EQ(server.hits("/thing"), 1);
    EXPECT_TRUE(partFilesIn(tmp.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Stalls.

TEST_F(DownloadTest, StalledTransferIsAbortedAndRetried) {
    // The first request stops writing after 100 kB and holds the connection; the second is whole.
    const std::string body = patternBytes(1 << 20);
    TestServer server;
    server.serveStalling("/natives.zip", body, 100000, 1);
    server.start();
    const std::string dest = tmp / "natives/natives.zip";

    CapturedOutput out;
    std::optional<Result<FetchResult>> result;
    std::thread fetcher([&] { result = fetchFile(server.url("/natives.zip"), dest, Digest::sha1(sha1Hex(body)), ""); });

    // While the first attempt hangs, its part file sits next to dest under its proper name.
    std::vector<std::string> seen;
    for (int i = 0; i < 200 && seen.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        seen = partFilesIn(tmp / "natives");
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(natives\.zip\.part-[0-9]+)"))) << seen[0];
    EXPECT_EQ(modeOf(tmp / "natives/" + seen[0]), 0600u);
    EXPECT_TRUE(partialName(seen[0]));

    fetcher.join();
    ASSERT_TRUE(result->has_value()) << result->error().message();
    EXPECT_TRUE((*result)->changed);
    EXPECT_EQ(readTextFile(dest), body);
    EXPECT_EQ(out.text(), "\n  natives.zip: загрузка встала, за 1 с не пришло ни байта — пробую ещё раз (2 из 3)\n");
    EXPECT_EQ(server.hits("/natives.zip"), 2);
    EXPECT_TRUE(partFilesIn(tmp / "natives").empty());
}

TEST_F(DownloadTest, SlowButSteadyTransferIsNotAStall) {
    // Bytes keep coming, each well within the limit, for longer than the limit in total.
    timings().stallLimit = 1s;
    TestServer server;
    server.raw().Get("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(40, "application/octet-stream",
                                 [&server](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (!server.sleepFor(40ms))
                                         return false;
                                     return sink.write(offset % 2 ? "b" : "a", 1);
                                 });
    });
    server.start();
    auto got = fetchFile(server.url("/slow"), tmp / "slow", Digest{}, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(readTextFile(tmp / "slow").size(), 40u);
    EXPECT_EQ(server.hits("/slow"), 1);
}

TEST(StallWatch, StopReportsWhetherItTripped) {
    ScopedTimings saved;
    timings().stallTick = 10ms;
    timings().stallLimit = 100ms;
    {
        CancelHandle cancel;
        auto watch = watchStall(cancel);
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(10ms);
            watch->touch();
        }
        EXPECT_FALSE(watch->stop());
        EXPECT_FALSE(cancel.cancelled());
    }
    {
        CancelHandle cancel;
        auto watch = watchStall(cancel);
        for (int i = 0; i < 100 && !cancel.cancelled(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(cancel.cancelled());
        EXPECT_TRUE(watch->stop());
    }
}

// ---------------------------------------------------------------------------------------------
// Progress.

namespace {

std::vector<std::string> progressReports(const std::string& output) {
    std::vector<std::string> reports;
    std::regex report("\r  ([^\r\n]*?) — (\\d+) из (\\d+) МБ");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), report); it != std::sregex_iterator(); ++it)
        reports.push_back(fmt::format("{} {}/{}", (*it)[1].str(), (*it)[2].str(), (*it)[3].str()));
    return reports;
}

} // namespace

TEST_F(DownloadTest, LargeLabelledTransfersReportWholeMebibytes) {
    const std::string five = patternBytes(5 << 20, 5);
    const std::string four = patternBytes(4 << 20, 4);
    TestServer server;
    server.serve("/five", five);
    server.serveGzip("/five.gz", five);
    server.serve("/four", four);
    server.start();
    struct Case {
        std::string path, label;
        const std::string* body;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        {"/five",
         "скачиваю клиент",
         &five,
         {"скачиваю клиент 1/5", "скачиваю клиент 2/5", "скачиваю клиент 3/5", "скачиваю клиент 4/5",
          "скачиваю клиент 5/5"}},
        {"/five.gz", "скачиваю клиент", &five, {}},  // decoded: no stated length
        {"/four", "скачиваю Java", &four, {}},       // not above 4 MiB
        {"/five", "", &five, {}},                    // no label
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string dest = tmp / fmt::format("p{}", i);
        CapturedOutput out;
        auto got = fetchFile(server.url(c.path), dest, Digest::sha1(sha1Hex(*c.body)), c.label);
        ASSERT_TRUE(got) << c.path << ": " << got.error().message();
        EXPECT_EQ(progressReports(out.text()), c.reports) << c.path << " " << goQuote(out.text());
    }
}

TEST(CountingReader, ReportsEachNewMebibyteOnceUntilTheTotal) {
    ScopedTimings saved;
    timings().progressThrottle = 0ms;
    constexpr int64_t MiB = 1 << 20;
    struct Case {
        int64_t total;
        std::vector<int64_t> chunks;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        // Less than a MiB in all: nothing.
        {5 * MiB, {MiB - 1}, {}},
        // A chunk that crosses several MiB at once reports only where it lands.
        {5 * MiB, {MiB / 2, 3 * MiB, 2 * MiB}, {"l 3/5", "l 5/5"}},
        // Past the total (the server sent more than it said): reporting ends at the total.
        {5 * MiB + 10, {5 * MiB, MiB, MiB}, {"l 5/5"}},
        // Many small reads within one MiB report once.
        {6 * MiB, {MiB / 4, MiB / 4, MiB / 4, MiB / 4, MiB / 4}, {"l 1/6"}},
    };
    for (const Case& c : cases) {
        CapturedOutput out;
        countingReader counter{"l", 0, c.total, 0, false};
        for (int64_t n : c.chunks)
            counter.count(n);
        EXPECT_EQ(progressReports(out.text()), c.reports) << goQuote(out.text());
    }
}

// ---------------------------------------------------------------------------------------------
// A full disk.

TEST_F(DownloadTest, FullDiskFailsAtOnceAndLeavesNoPartFile) {
    const std::string mountPoint = tmp / "small";
    ScopedTmpfs disk(mountPoint, "size=1m");
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();

    const std::string body = patternBytes(3 << 20);
    TestServer server;
    server.serve("/java.tar.gz", body);
    server.start();
    CapturedOutput out;
    auto got = fetchFile(server.url("/java.tar.gz"), mountPoint + "/cache/java.tar.gz", Digest::sha256(sha256Hex(body)),
                         "скачиваю Java");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "java.tar.gz: на диске кончилось место");
    EXPECT_EQ(server.hits("/java.tar.gz"), 1) << "no retry";
    EXPECT_EQ(out.text().find("пробую ещё раз"), std::string::npos);
    EXPECT_EQ(listDir(mountPoint + "/cache"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Digests, copies, part-file names and the sweep.

TEST(FileDigest, KnownValuesAndErrors) {
    TempDir tmp;
    writeTextFile(tmp / "abc", "abc");
    struct Case {
        DigestAlgorithm algorithm;
        std::string hex;
    };
    for (const Case& c : std::vector<Case>{
             {DigestAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
             {DigestAlgorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
         }) {
        auto got = fileDigest(tmp / "abc", c.algorithm);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.hex) << c.hex;
    }
    // Larger than one read.
    const std::string big = patternBytes((3 << 20) + 17);
    writeTextFile(tmp / "big", big);
    EXPECT_EQ(fileDigest(tmp / "big", DigestAlgorithm::sha1).value(), sha1Hex(big));

    auto missing = fileDigest(tmp / "missing", DigestAlgorithm::sha1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ENOENT));
    auto dir = fileDigest(tmp.path(), DigestAlgorithm::sha1);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is(EISDIR));
}

// The digest's own failures are errors, not a digest of whatever the context held. A signing context
// over an Ed25519 key is a real OpenSSL context whose update fails (that signature has no streaming
// form); a context that was never started cannot finish.
TEST(FileDigest, FailuresOfTheDigestItselfAreErrors) {
    TempDir tmp;
    writeTextFile(tmp / "data", "some content");
    writeTextFile(tmp / "empty", "");
    std::vector<char> buffer(4096);
    using CtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    auto open = [&](const std::string& name) {
        auto fd = openFile(tmp / name, O_RDONLY);
        EXPECT_TRUE(fd);
        return std::move(*fd);
    };

    // A working context gives what fileDigest gives.
    CtxPtr sha1(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestInit_ex2(sha1.get(), EVP_sha1(), nullptr), 1);
    auto good = digestFd(open("data").get(), sha1.get(), buffer, tmp / "data");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(*good, sha1Hex("some content"));

    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    CtxPtr signing(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestSignInit(signing.get(), nullptr, nullptr, nullptr, key.get()), 1);
    auto update = digestFd(open("data").get(), signing.get(), buffer, tmp / "data");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message(), "EVP_DigestUpdate: не удалось посчитать хеш " + (tmp / "data"));

    CtxPtr unstarted(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    auto final = digestFd(open("empty").get(), unstarted.get(), buffer, tmp / "empty");
    ASSERT_FALSE(final);
    EXPECT_EQ(final.error().message(), "EVP_DigestFinal_ex: не удалось посчитать хеш " + (tmp / "empty"));

    // A read error keeps its errno.
    auto dirFd = openFile(tmp.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dirFd);
    ASSERT_EQ(EVP_DigestInit_ex2(sha1.get(), EVP_sha1(), nullptr), 1);
    auto readFailed = digestFd(dirFd->get(), sha1.get(), buffer, tmp.path());
    ASSERT_FALSE(readFailed);
    EXPECT_TRUE(readFailed.error().is(EISDIR));
}

// Each thread keeps its own context and buffer: many threads digesting different files at once, each
// file several reads long, all get their own file's digest.
TEST(FileDigest, ThreadsDigestingAtOnceKeepTheirOwnState) {
    TempDir tmp;
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(patternBytes(size_t(300000 + 4099 * i)) + std::string(size_t(i + 1), char('a' + i)));
        writeTextFile(tmp / fmt::format("f{}", i), contents.back());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                int i = (t + round) % 6;
                const DigestAlgorithm algorithm = round % 2 ? DigestAlgorithm::sha1 : DigestAlgorithm::sha256;
                auto got = fileDigest(tmp / fmt::format("f{}", i), algorithm);
                if (!got || *got != (round % 2 ? sha1Hex(contents[size_t(i)]) : sha256Hex(contents[size_t(i)])))
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DigestEquals, IgnoresLetterCaseOnly) {
    EXPECT_TRUE(digestEquals("abcdef01", "ABCDEF01"));
    EXPECT_TRUE(digestEquals("", ""));
    EXPECT_FALSE(digestEquals("abcdef01", "abcdef02"));
    EXPECT_FALSE(digestEquals("abcdef01", "abcdef0"));
}

TEST(CopyFile, CopiesThroughAPartFile) {
    TempDir tmp;
    writeTextFile(tmp / "src", "asset content");
    ASSERT_TRUE(copyFile(tmp / "src", tmp / "resources/sound/a.ogg"));
    EXPECT_EQ(readTextFile(tmp / "resources/sound/a.ogg"), "asset content");
    EXPECT_EQ(modeOf(tmp / "resources/sound/a.ogg"), 0600u);

    writeTextFile(tmp / "src2", "newer");
    ASSERT_TRUE(copyFile(tmp / "src2", tmp / "resources/sound/a.ogg"));
    EXPECT_EQ(readTextFile(tmp / "resources/sound/a.ogg"), "newer");
    EXPECT_EQ(listDir(tmp / "resources/sound"), std::vector<std::string>{"a.ogg"});

    auto missing = copyFile(tmp / "nope", tmp / "resources/b.ogg");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ENOENT));
    EXPECT_FALSE(pathExists(tmp / "resources/b.ogg"));

    // A directory in the way of the rename: the error comes back and the part file goes.
    ASSERT_TRUE(mkdirAll(tmp / "resources/dir.ogg/x"));
    auto blocked = copyFile(tmp / "src", tmp / "resources/dir.ogg");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(partFilesIn(tmp / "resources").empty());
}

// Sizes around the read size and across file systems (the kernel refuses an in-kernel copy between
// two of them, so the copy goes through the buffer instead): every byte arrives, nothing else is left.
TEST(CopyFile, EverySizeArrivesWholeOnOneFileSystemAndAcrossTwo) {
    TempDir tmp;
    std::vector<std::string> sources = {tmp / "same"};
    // /dev/shm is a tmpfs, the temporary directory usually is not.
    std::string shmTemplate = "/dev/shm/tarnwick-copy-XXXXXX";
    if (::mkdtemp(shmTemplate.data()))
        sources.push_back(shmTemplate);
    for (const std::string& srcDir : sources) {
        ASSERT_TRUE(mkdirAll(srcDir));
        const std::string destDir = tmp / ("resources/" + baseName(srcDir));
        for (size_t size : {size_t(0), size_t(1), size_t(128 << 10), size_t((128 << 10) + 1), size_t((3 << 20) + 17)}) {
            const std::string content = patternBytes(size);
            const std::string from = fmt::format("{}/src-{}", srcDir, size);
            writeTextFile(from, content);
            const std::string to = fmt::format("{}/copy-{}", destDir, size);
            ASSERT_TRUE(copyFile(from, to)) << from;
            EXPECT_EQ(readTextFile(to), content) << from;
        }
        EXPECT_TRUE(partFilesIn(destDir).empty());
    }
    if (sources.size() > 1) {
        ASSERT_TRUE(removeAll(sources.back()));
    }
    // A directory is no file to copy: refused before anything is created.
    auto dir = copyFile(tmp.path(), tmp / "resources/dir-copy");
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is(EISDIR));
    struct stat copied;
    EXPECT_NE(::lstat((tmp / "resources/dir-copy").c_str(), &copied), 0);
}

// A copy that fills the disk fails with the system's ENOSPC and leaves no part file.
TEST(CopyFile, FullDiskIsTheSystemsErrorAndLeavesNoPartFile) {
    TempDir tmp;
    const std::string mountPoint = tmp / "small";
    ScopedTmpfs disk(mountPoint, "size=1m");
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    writeTextFile(tmp / "big", patternBytes(3 << 20));
    auto got = copyFile(tmp / "big", mountPoint + "/resources/big.ogg");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ENOSPC)) << got.error().message();
    EXPECT_EQ(listDir(mountPoint + "/resources"), std::vector<std::string>{});
}

TEST(PartialName, RecognisesPartFilesByTheLastDotPart) {
    struct Case {
        std::string name;
        bool partial;
    };
    for (const Case& c : std::vector<Case>{
             {"a.part", true},
             {"a.part-7", true},
             {"x.jar.part-123", true},
             {"a.part-", true},
             {".part", true},
             {"a.parts", false},
             {"a.part.txt", false},
             {"x.partial", false},
             {"a.part-1.part.old", false},
             {"a.part.old.part-2", true},
             {"part-1", false},
             {"", false},
         })
        EXPECT_EQ(partialName(c.name), c.partial) << c.name;
}

TEST(SweepPartials, RemovesOnlyOldPartFilesUnderTheDownloadDirectories) {
    ScopedTimings saved;
    TempDir tmp;
    const std::string game = tmp / "game";
    const auto now = std::chrono::system_clock::now();
    auto place = [&](const std::string& rel, std::chrono::system_clock::duration age) {
        const std::string path = joinPath(game, rel);
        ASSERT_TRUE(mkdirAll(dirName(path)));
        writeTextFile(path, "x");
        auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
        timespec times[2] = {{time_t(t / 1000000000), long(t % 1000000000)},
                             {time_t(t / 1000000000), long(t % 1000000000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    struct Case {
        std::string rel;
        std::chrono::system_clock::duration age;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"libraries/org/lwjgl/x.jar.part-123", 2h, true},
        {"libraries/y.jar.part-9", 10min, false},
        {"libraries/x.partial", 2h, false},
        {"assets/objects/ab/abcdef.part", 3h, true},
        {"client/client.jar.part-55", 61min, true},
        {"java/j.part-1", 2h, true},
        {"resources/sound/a.ogg.part-2", 2h, true},
        {"natives/1.5.1/lwjgl.so.part-3", 2h, true},
        {"versions/1.5.1.json.part-4", 2h, true},
        {"cache/java.tar.gz.part-1", 2h, false},
        {"runtime/linux-x64/lib.part-1", 2h, false},
        {"logs/launcher.log.part-1", 2h, false},
        {"client/client.jar", 2h, false},
    };
    for (const Case& c : cases)
        place(c.rel, c.age);
    // A directory with a part-file name is not a part file.
    ASSERT_TRUE(mkdirAll(game + "/libraries/old.part-1"));

    CapturedOutput out;
    sweepPartials(game);
    for (const Case& c : cases)
        EXPECT_EQ(pathExists(joinPath(game, c.rel)), !c.removed) << c.rel;
    EXPECT_TRUE(isDirectory(game + "/libraries/old.part-1"));
    EXPECT_EQ(out.text(), "убрано брошенных обрезков загрузки: 7\n");

    // Nothing left to remove: nothing logged. A game directory without those folders is fine too.
    CapturedOutput quiet;
    sweepPartials(game);
    sweepPartials(tmp / "no-such-game");
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(DownloadTest, PartFileThatCannotBeCreatedIsNotRetried) {
    // A file system without a free inode: the directory is there, no file can be made in it.
    const std::string mountPoint = tmp / "noinodes";
    ScopedTmpfs disk(mountPoint, "size=1m,nr_inodes=1");
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    TestServer server;
    server.serve("/lib.jar", "library");
    server.start();
    CapturedOutput out;
    auto got = fetchFile(server.url("/lib.jar"), mountPoint + "/lib.jar", Digest::sha1(sha1Hex("library")), "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("open " + mountPoint + "/lib.jar.part-")) << got.error().message();
    EXPECT_TRUE(got.error().is(ENOSPC));
    EXPECT_EQ(server.hits("/lib.jar"), 1);
    EXPECT_EQ(out.text(), "");
}

TEST_F(DownloadTest, HttpsDownloadsVerifyTheServer) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    TestServer server(cert);
    server.serve("/client.jar", "signed bytes");
    server.start();
    const std::string url = server.url("/client.jar");

    // Untrusted: no response, which is retried, and the file never appears.
    {
        CapturedOutput out;
        auto got = fetchFile(url, tmp / "a/client.jar", Digest::sha1(sha1Hex("signed bytes")), "");
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message().starts_with(url + ": ")) << got.error().message();
        EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
        EXPECT_NE(out.text().find("(3 из 3)"), std::string::npos);
        EXPECT_FALSE(pathExists(tmp / "a/client.jar"));
    }
    // Trusted: the same server delivers.
    ScopedEnv trust(trustOnly(cert));
    auto got = fetchFile(url, tmp / "b/client.jar", Digest::sha1(sha1Hex("signed bytes")), "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(readTextFile(tmp / "b/client.jar"), "signed bytes");
    EXPECT_EQ(server.hits("/client.jar"), 1);
}
