// Verified downloads against real servers on 127.0.0.1, into real files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "download.hpp"
#include "fileutil.hpp"
#include "h2_server.hpp"
#include "http_fixture.hpp"
#include "partsweep.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "testutil.hpp"
#include "text.hpp"
#include "timings.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

namespace {

// Runs fetchFile end to end and judges it from outside: the returned Result, the bytes and mode at
// the destination, leftover part files, the server's hit count and the captured log. Tests built
// on DownloadTest share its shortened timings, which are global, so savedTimings has to exist
// before they are changed. A typical test sets up its routes, starts the server, fetches, then
// compares hits with the expected number of attempts. The HTTP/2 tests at the end send many files
// through fetchAllAtOnce while chosen streams or connections fail. The helper here puts a hex
// digest in the other letter case, to show that comparison ignores case while messages keep it.
std::string upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Short waits everywhere, no proxies, a fresh run state, output captured.
class DownloadTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so savedTimings is already in place when the
    // global values change. Retry waits shrink to tens of milliseconds. The stall limit of 1 s
    // also shows up in expected messages as "за 1 с", so changing it here breaks those
    // comparisons.
    DownloadTest() {
        timings().retryUnit = 10ms;
        timings().stallTick = 50ms;
        timings().stallLimit = 1s;
        // With no throttle, no progress report is dropped for coming too soon after the last one,
        // which lets a test compare the full list of reports.
        timings().progressThrottle = 0ms;
    }

    // Both spellings are listed because environment names are case-sensitive and HTTP clients may
    // read either. A proxy taken from the developer's machine would stand between the test and its
    // loopback server.
    ScopedEnv env{EnvVars{{"HTTP_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt}}};
    ScopedTimings savedTimings;
    // Declared last, so it is destroyed first, while the saved timings and environment are still
    // in force.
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
        // Each case gets a directory of its own, otherwise the file left by the previous case
        // would be accepted and nothing fetched. An empty digest is fine here: substr(0, 4) of an
        // empty string is empty, giving "deep/er/none". The directories do not exist yet, so
        // fetchFile has to make them.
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
        // This holds for the case without a digest too: there, the mere presence of the file is
        // enough to skip the transfer.
        EXPECT_FALSE(again->changed);
        EXPECT_EQ(server.hits("/file.bin"), before);
    }
    for (auto& r : server.requests("/file.bin"))
        EXPECT_FALSE(r.hadUserAgent) << "downloads send no User-Agent";
}

// The route answers 500, so a request made by mistake would show twice: as a failed fetch and as a
// hit. The digests are given in upper case while computed ones are lower case, so acceptance also
// depends on comparing them without regard to case.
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

// The counterpart of the skip: a file is present, but its digest differs from the wanted one, so
// it counts as missing and is fetched over. The result must say changed, since the bytes at dest
// are new.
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

// A tree written for a web server passes a mode of its own; the umask still has the last word, and a
// damaged file left readable by its owner alone is replaced by one with the asked mode.
TEST_F(DownloadTest, ANewFileGetsTheAskedModeUnderTheUmask) {
    TestServer server;
    server.serve("/f", "the right bytes");
    server.start();
    const Digest want = Digest::sha1(sha1Hex("the right bytes"));
    // The expected mode is the asked mode with the umask's bits cleared. For a served file, umask
    // 027 takes away group write and everything for others, leaving 0640, and 077 leaves the
    // owner's bits alone, 0600. A private file stays 0600 under 022, because that umask clears
    // nothing it has.
    struct Case {
        mode_t umask;
        mode_t asked;
        const char* before;  // damaged bytes already at dest (mode 0600), or none
        mode_t got;
    } cases[] = {
        {022, kServedFileMode, nullptr, 0644},   {027, kServedFileMode, nullptr, 0640},
        {077, kServedFileMode, nullptr, 0600},   {022, kPrivateFileMode, nullptr, 0600},
        {022, kServedFileMode, "damaged", 0644},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string dest = tmp / fmt::format("m{}/f", i);
        if (c.before)
            writeTextFile(dest, c.before, 0600);
        // The umask belongs to the whole process, so it is changed for the fetch alone. The
        // damaged file is written before this, and the old value comes back before the first
        // ASSERT, which would leave the test early and let the changed umask leak into later
        // tests.
        const mode_t saved = ::umask(c.umask);
        auto got = fetchFile(server.url("/f"), dest, want, "", c.asked);
        ::umask(saved);
        ASSERT_TRUE(got) << i << ": " << got.error().message();
        EXPECT_TRUE(got->changed) << i;
        EXPECT_EQ(readTextFile(dest), "the right bytes") << i;
        EXPECT_EQ(modeOf(dest), c.got) << i;
    }
}

// Two servers on different ports make the redirect cross from one origin to another. The
// User-Agent is checked on the second server, because a client could leave it out of the first
// request and still add it when following the Location.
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
    // The count is asserted, not just expected, because the next line indexes the first request.
    ASSERT_EQ(store.requests("/objects/ab/abc").size(), 1u);
    EXPECT_FALSE(store.requests("/objects/ab/abc")[0].hadUserAgent);
}

// ---------------------------------------------------------------------------------------------
// Failures and the retry table.

TEST_F(DownloadTest, StatusFailuresAreRetriedOnlyFrom500Up) {
    // attempts is the total number of requests, the first one included. 204 is a success in HTTP
    // terms, but it is not accepted as a download and, being below 500, is not tried again.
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
        // Created inside the loop so that each case compares a log holding its own lines and none
        // from the case before.
        CapturedOutput out;
        auto got = fetchFile(url, dest, Digest::sha1(sha1Hex("x")), "");
        ASSERT_FALSE(got) << c.status;
        const std::string message = url + ": сервер ответил " + c.line;
        EXPECT_EQ(got.error().message(), message);
        EXPECT_EQ(server.hits(fmt::format("/s{}", c.status)), c.attempts) << c.status;
        // One line is logged before each repeat, so three attempts give two lines, for next = 2
        // and 3. With one attempt the loop does not run and the log must be empty: the last
        // failure is returned to the caller, not printed.
        std::string expectedLog;
        for (int next = 2; next <= c.attempts; ++next)
            expectedLog += fmt::format("\n  {} — пробую ещё раз ({} из 3)\n", message, next);
        EXPECT_EQ(out.text(), expectedLog) << c.status;
        EXPECT_FALSE(pathExists(dest));
        EXPECT_TRUE(partFilesIn(dirName(dest)).empty());
    }
}

TEST_F(DownloadTest, RetryWaitsGrowWithTheAttempt) {
    // Larger than the fixture's 10 ms so that the waits outweigh the time of the requests
    // themselves. Three attempts have two waits between them, 150 ms and 300 ms, so at least 450
    // ms in total. There is no upper bound, as a busy machine may take longer.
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
    // The inner block starts a server just to be given a port, then destroys it. Connecting to
    // that port afterwards is refused, which gives a transport failure without any response.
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
        // The prefix tells the two kinds of failure apart. With no response at all the message
        // begins with the whole URL; once a response has come and its body breaks off, it begins
        // with the file's base name.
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

// The bracket of the IPv6 host is never closed, so the URL fails in parsing and no server is
// needed. Trying again could not help, and the empty output shows that no retry was announced.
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
    // The expected digest must appear in the message exactly as the caller wrote it, in upper
    // case, while the received one is in lower case.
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
    // The whole directory is listed, so a leftover of any name would be noticed, not just one that
    // looks like a part file.
    EXPECT_EQ(listDir(tmp / "client"), std::vector<std::string>{"client.jar"});
}

TEST_F(DownloadTest, RenameOntoADirectoryFailsWithoutRetry) {
    TestServer server;
    server.serve("/thing", "content");
    server.start();
    const std::string dest = tmp / "thing";
    // A regular file cannot be renamed onto a directory. The entry inside also makes sure the
    // directory is not empty. The single hit shows that the body was downloaded first and that the
    // failure came at the last step, where another transfer would change nothing.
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
    // Result is wrapped in an optional so that it can be declared empty here and filled in by the
    // thread. It is read only after join(), which orders the write before the read without a lock.
    std::optional<Result<FetchResult>> result;
    std::thread fetcher([&] { result = fetchFile(server.url("/natives.zip"), dest, Digest::sha1(sha1Hex(body)), ""); });

    // While the first attempt hangs, its part file sits next to dest under its proper name.
    std::vector<std::string> seen;
    // Polls up to 200 times at 5 ms, about a second, and stops as soon as something appears. That
    // is roughly the stall limit, after which the first attempt is given up.
    for (int i = 0; i < 200 && seen.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        seen = partFilesIn(tmp / "natives");
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(natives\.zip\.part-[0-9]+)"))) << seen[0];
    EXPECT_EQ(modeOf(tmp / "natives/" + seen[0]), 0600u);
    // Ties the two sides together: the name a download gives its part file must be one that
    // partialName recognises. Changing the pattern on one side alone fails here.
    EXPECT_TRUE(partialName(seen[0]));

    fetcher.join();
    ASSERT_TRUE(result->has_value()) << result->error().message();
    EXPECT_TRUE((*result)->changed);
    EXPECT_EQ(readTextFile(dest), body);
    EXPECT_EQ(out.text(), "\n  natives.zip: загрузка встала, за 1 с не пришло ни байта — пробую ещё раз (2 из 3)\n");
    EXPECT_EQ(server.hits("/natives.zip"), 2);
    EXPECT_TRUE(partFilesIn(tmp / "natives").empty());
}

// 40 bytes at 40 ms apart take about 1.6 s, longer than the 1 s limit, while each gap is far below
// it. A limit on the total time would abort this transfer; a limit on silence lets it finish, in
// one request.
TEST_F(DownloadTest, SlowButSteadyTransferIsNotAStall) {
    // Bytes keep coming, each well within the limit, for longer than the limit in total.
    timings().stallLimit = 1s;
    TestServer server;
    server.raw().Get("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(40, "application/octet-stream",
                                 [&server](size_t offset, size_t, httplib::DataSink& sink) {
                                     // Returning false from a content provider makes httplib break
                                     // off the response, so an interrupted sleep ends the body
                                     // instead of writing on.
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


// ---------------------------------------------------------------------------------------------
// Progress.

TEST_F(DownloadTest, LargeLabelledTransfersReportWholeMebibytes) {
    // The sizes lie on both sides of the 4 MiB bound: 4 << 20 is exactly on it and must stay
    // silent, 5 << 20 is above it and gives one report for each whole mebibyte, 1/5 to 5/5.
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
        // "/five" is fetched twice, with and without a label. Separate destinations make both real
        // transfers; with a shared one the second would find the file in place and its empty
        // report list would prove nothing.
        const std::string dest = tmp / fmt::format("p{}", i);
        CapturedOutput out;
        auto got = fetchFile(server.url(c.path), dest, Digest::sha1(sha1Hex(*c.body)), c.label);
        ASSERT_TRUE(got) << c.path << ": " << got.error().message();
        EXPECT_EQ(progressReports(out.text()), c.reports) << c.path << " " << goQuote(out.text());
    }
}


// ---------------------------------------------------------------------------------------------
// A full disk.

TEST_F(DownloadTest, FullDiskFailsAtOnceAndLeavesNoPartFile) {
    const std::string mountPoint = tmp / "small";
    // Mounting needs rights that the test run may not have. In that case skipped() holds the
    // reason, and the test is skipped, not failed.
    ScopedTmpfs disk(mountPoint, "size=1m");
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();

    // Three times what the file system can hold, so writing has to fail partway through the body,
    // after the part file has been made.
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
    // The listing is empty but the directory is there: fetchFile created it before the write
    // failed and removed just its part file.
    EXPECT_EQ(listDir(mountPoint + "/cache"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A part file that cannot be made, and HTTPS.

TEST_F(DownloadTest, PartFileThatCannotBeCreatedIsNotRetried) {
    // A file system without a free inode: the directory is there, no file can be made in it.
    const std::string mountPoint = tmp / "noinodes";
    // The root directory of the mount uses up the one inode. The destination therefore sits
    // directly in the mount point, since a subdirectory could not be made either.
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
    // The errno is the same ENOSPC that a full disk gives, but here it comes from open, so the
    // message names the part file's path and not the lack of space.
    EXPECT_TRUE(got.error().is(ENOSPC));
    // The server is asked before the part file is opened, hence one hit and not zero.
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
    // The refused attempts do not count: the handshake failed before any request was sent, so the
    // one hit is the trusted download.
    EXPECT_EQ(server.hits("/client.jar"), 1);
}

// ---------------------------------------------------------------------------------------------
// Faults of an HTTP/2 connection: each file ends correct, retried where a download is retried, with the
// messages a download has over HTTP/1.1.

namespace {

// Eight workers fetch every path into dir, as the stages do; returns the errors.
std::vector<std::string> fetchAllAtOnce(const H2Server& server, const std::vector<std::string>& paths,
                                        const std::map<std::string, std::string>& bodies, const std::string& dir) {
    // Each worker takes the next free index with next++, so every path is fetched by exactly one
    // of them, and a worker stops once its index is past the end. Paths start with a slash, which
    // is why dir + path needs no separator.
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < paths.size(); i = next++) {
                const std::string& path = paths[i];
                auto got = fetchFile(server.url(path), dir + path, Digest::sha1(sha1Hex(bodies.at(path))), "");
                if (!got) {
                    // Guards the shared vector during the run. After the joins it is returned
                    // without the lock, as no worker is left. The errors come in the order in
                    // which the fetches failed, not in the order of paths.
                    std::lock_guard g(lock);
                    errors.push_back(got.error().message());
                }
            }
        });
    for (auto& t : workers)
        t.join();
    return errors;
}

} // namespace

TEST_F(DownloadTest, HTTP2StreamResetIsRetriedLikeABrokenBody) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    const std::string body = patternBytes(400000, 3);
    H2Server server(cert);
    struct Case {
        std::string path;
        size_t sentBytes;  // of the body before the reset
    };
    // The first stream is reset before any of the body and the second after 150000 of its 400000
    // bytes. Both count as a broken body, because the response headers had already arrived.
    const std::vector<Case> cases = {{"/at-once.bin", 0}, {"/midway.bin", 150000}};
    for (const Case& c : cases)
        server.route(
            c.path,
            H2Server::Route{
                .body = body, .failFirst = 1, .fault = H2Server::Route::Fault::reset, .sentBytes = c.sentBytes});
    server.start();
    for (const Case& c : cases) {
        CapturedOutput out;
        const std::string dest = tmp / ("d" + c.path);
        auto got = fetchFile(server.url(c.path), dest, Digest::sha1(sha1Hex(body)), "");
        ASSERT_TRUE(got) << c.path << ": " << got.error().message();
        EXPECT_EQ(readTextFile(dest), body) << c.path;
        // One hit for the stream that was reset and one for the whole repeat.
        EXPECT_EQ(server.hits(c.path), 2) << c.path;
        // The response had come: the message names the file, as for a body that broke off.
        const std::string log = out.text();
        EXPECT_TRUE(log.starts_with("\n  " + baseName(c.path) + ": ")) << log;
        EXPECT_TRUE(log.ends_with(" — пробую ещё раз (2 из 3)\n")) << log;
        EXPECT_TRUE(partFilesIn(dirName(dest)).empty());
    }
}

TEST_F(DownloadTest, HTTP2GoawayMidInstallLeavesEveryFileCorrect) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    H2Server server(cert);
    auto [bodies, paths] = serveObjects(
        server, 40, [](int i) { return fmt::format("/objects/{:02}", i); },
        [](int i) { return patternBytes(30000 + size_t(i) * 1000, unsigned(i)); },
        [](int i, H2Server::Route& r) {
            // Three connections end while the install runs.
            if (i == 5 || i == 17 || i == 30) {
                // The fault applies to the first request for the path; the repeat is served whole.
                // That gives the two hits checked below for each of the three paths.
                r.failFirst = 1;
                r.fault = H2Server::Route::Fault::goaway;
            }
        });
    server.start();
    CapturedOutput out;
    auto errors = fetchAllAtOnce(server, paths, bodies, tmp / "game");
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const auto& path : paths)
        EXPECT_EQ(readTextFile(tmp / ("game" + path)), bodies[path]) << path;
    for (const char* path : {"/objects/05", "/objects/17", "/objects/30"})
        EXPECT_EQ(server.hits(path), 2) << path;
    EXPECT_GT(server.connections(), 1) << "the ended connections were replaced";
    EXPECT_TRUE(partFilesIn(tmp / "game/objects").empty());
}

TEST_F(DownloadTest, HTTP2StallOfOneStreamIsRetriedWhileTheOthersFlow) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    H2Server server(cert);
    auto [bodies, paths] = serveObjects(
        server, 24, [](int i) { return fmt::format("/lib/{:02}.jar", i); },
        [](int i) { return patternBytes(i == 0 ? (1 << 20) : 40000, unsigned(i) + 100); },
        [](int i, H2Server::Route& r) {
            // The stalled file is 1 MiB and stops after 100000 bytes, so it cannot be complete
            // when the silence begins. The others, of 40000 bytes each, share the server with it
            // and have to get through in the meantime.
            if (i == 0) {
                r.failFirst = 1;
                r.fault = H2Server::Route::Fault::stall;
                r.sentBytes = 100000;
            }
        });
    server.start();
    CapturedOutput out;
    auto errors = fetchAllAtOnce(server, paths, bodies, tmp / "game");
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const auto& path : paths)
        EXPECT_EQ(readTextFile(tmp / ("game" + path)), bodies[path]) << path;
    EXPECT_EQ(server.hits("/lib/00.jar"), 2);
    for (size_t i = 1; i < paths.size(); ++i)
        EXPECT_EQ(server.hits(paths[i]), 1) << paths[i] << " flowed on while /lib/00.jar stood still";
    // The whole log is compared, so a retry of any other file would fail the test as well, even if
    // that file ended up correct.
    EXPECT_EQ(out.text(), "\n  00.jar: загрузка встала, за 1 с не пришло ни байта — пробую ещё раз (2 из 3)\n");
}
