// Mirrors in front of real servers on 127.0.0.1: where requests go, what a run remembers about a failed
// host, and where the list of mirrors comes from.

#include <gtest/gtest.h>

#include <thread>

#include "endpoints.hpp"
#include "gameversion.hpp"
#include "http_fixture.hpp"
#include "manifest.hpp"
#include "mirrors.hpp"
#include "testutil.hpp"
#include "timings.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

namespace {

// Puts a publisher server and mirror servers side by side and checks which of them Mirrors asks,
// what it logs and which error it returns. The publisher is asked first; a refused status, an
// undecodable document or one the caller's check rejects moves the request on to the mirrors in
// their order. The publisher has to be started before a mirror's routes are registered, because
// those routes contain its port. The last test covers how mirrorBases builds the list from the
// environment and the manifest.
class MirrorsTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so savedTimings already exists when the
    // timings are shortened.
    MirrorsTest() {
        timings().retryUnit = 10ms;
        timings().publisherConnect = 1s;
    }

    // The mirror's copy of a publisher URL: <authority>/<path> below the mirror's base.
    static std::string copyPath(const TestServer& publisher, const std::string& path) {
        return "/m/127.0.0.1:" + std::to_string(publisher.port()) + path;
    }

    // Proxy settings or a mirror list in the surrounding environment would change where requests
    // go, so both spellings of the proxy variables and TARNWICK_MIRRORS are cleared.
    ScopedEnv env{EnvVars{{"HTTP_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt},
                          {"TARNWICK_MIRRORS", std::nullopt}}};
    ScopedTimings savedTimings;
    TempDir tmp;
};

TEST_F(MirrorsTest, WithoutMirrorsARequestIsExactlyThePlainOne) {
    TestServer publisher;
    publisher.serveStatus("/f", 503);
    publisher.start();
    CapturedOutput out;
    // The digest only has to be 40 hex digits long; with nothing but 503 answers there is no
    // content to compare it with.
    auto got = noMirrors().fetchFile(publisher.url("/f"), tmp / "f", Digest::sha1(std::string(40, 'a')), "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), publisher.url("/f") + ": сервер ответил 503 Service Unavailable");
    EXPECT_EQ(publisher.hits("/f"), 3);  // the usual three attempts
    // Searches for the stem of the Russian word for mirror, so that any of its case endings in the
    // log would be found.
    EXPECT_EQ(out.text().find("зеркал"), std::string::npos);
}

// Eight workers meet a publisher that refuses everything: once the host has failed, the rest of the
// files go straight to the mirror, and the takeover is logged once.
TEST_F(MirrorsTest, AFailedHostIsRememberedAndSharedByConcurrentWorkers) {
    constexpr int files = 40;
    TestServer publisher, mirror;
    std::vector<std::string> bodies;
    for (int i = 0; i < files; ++i) {
        // Sizes run from 1000 to 1039 bytes and the seeds from 1 to 40, so a body saved under the
        // wrong name would not match.
        bodies.push_back(patternBytes(1000 + i, unsigned(i + 1)));
        publisher.serveStatus(fmt::format("/obj/{}", i), 403);
    }
    publisher.start();
    for (int i = 0; i < files; ++i)
        mirror.serve(copyPath(publisher, fmt::format("/obj/{}", i)), bodies[size_t(i)]);
    mirror.start();

    CapturedOutput out;
    const Mirrors mirrors({mirror.url("/m")});
    std::atomic<int> next{0}, failures{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            // The atomic increment hands each index to exactly one worker. A worker stops at its
            // first draw of 40 or more.
            for (int i = next++; i < files; i = next++) {
                auto got = mirrors.fetchFile(publisher.url(fmt::format("/obj/{}", i)), tmp / fmt::format("o/{}", i),
                                             Digest::sha1(sha1Hex(bodies[size_t(i)])), "");
                if (!got || !got->changed)
                    ++failures;
            }
        });
    // Destroying a jthread joins it, so all downloads have ended before the counter and the files
    // are read.
    workers.clear();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(readTextFile(tmp / fmt::format("o/{}", i)), bodies[size_t(i)]);
    // Only requests already on their way when the first refusal came back reach the publisher, each once.
    EXPECT_GE(int(publisher.requests().size()), 1);
    // A worker has one request under way at a time, so at most eight can be out before the first
    // refusal is known.
    EXPECT_LE(int(publisher.requests().size()), 8);
    const std::string log = out.text();
    const std::string takeover = "беру файлы с зеркала";
    size_t at = log.find(takeover);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(takeover, at + 1), std::string::npos) << log;
    // If the message is on the first line, rfind returns npos and adding 1 wraps to 0, the start
    // of the log.
    const size_t lineStart = log.rfind('\n', at) + 1;
    const std::string line = log.substr(lineStart, log.find('\n', at) - lineStart);
    // The head stops after "/obj/" because thread timing decides which file fails first.
    const std::string head = fmt::format("  127.0.0.1:{} недоступен ({}", publisher.port(), publisher.url("/obj/"));
    const std::string tail = fmt::format(": сервер ответил 403 Forbidden), беру файлы с зеркала {}", mirror.url("/m"));
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_TRUE(line.ends_with(tail)) << line;
}

// A file already in place asks nobody, and a publisher that works keeps every request.
TEST_F(MirrorsTest, MirrorsAreAskedOnlyWhenThePublisherFails) {
    TestServer publisher, mirror;
    const std::string body = patternBytes(5000);
    publisher.serve("/f", body);
    publisher.start();
    mirror.serve(copyPath(publisher, "/f"), body);
    mirror.start();
    const Mirrors mirrors({mirror.url("/m")});
    auto got = mirrors.fetchFile(publisher.url("/f"), tmp / "f", Digest::sha1(sha1Hex(body)), "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->changed);
    // Same destination and digest as before: the file now in place matches, so changed is false
    // and the publisher's count stays at 1.
    got = mirrors.fetchFile(publisher.url("/f"), tmp / "f", Digest::sha1(sha1Hex(body)), "");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->changed);
    EXPECT_EQ(publisher.hits("/f"), 1);
    EXPECT_EQ(mirror.requests().size(), 0u);
}

// A document that is not JSON under 200 (a provider's page) is the publisher's failure, and the
// mirror's copy is decoded instead.
TEST_F(MirrorsTest, ADocumentThatDoesNotDecodeIsTakenFromTheMirror) {
    TestServer publisher, mirror;
    publisher.serve("/list.json", "<html><body>Доступ ограничен</body></html>", "text/html");
    publisher.start();
    mirror.serve(copyPath(publisher, "/list.json"), R"({"versions":[{"id":"1.5.1","url":"x"}]})");
    mirror.start();
    CapturedOutput out;
    // The base ends in a slash here, while the copy is served under a path with single slashes, so
    // joining must not double it.
    const Mirrors mirrors({mirror.url("/m/")});
    versionManifest list;
    auto st = mirrors.getJSON(publisher.url("/list.json"), list);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(list.Versions.size(), 1u);
    EXPECT_EQ(list.Versions[0].ID, "1.5.1");
    EXPECT_NE(out.text().find(fmt::format("беру файлы с зеркала {}", mirror.url("/m"))), std::string::npos);
}

// A document that decodes but that its reader refuses is a failing source too; when every source
// answers so, the one error names the refusal of each.
TEST_F(MirrorsTest, ADocumentTheReaderRefusesIsTakenFromTheNextSource) {
    TestServer publisher, wrong, right;
    publisher.serve("/list.json", "{}");
    publisher.start();
    wrong.serve(copyPath(publisher, "/list.json"), R"({"versions":[]})");
    wrong.start();
    right.serve(copyPath(publisher, "/list.json"), R"({"versions":[{"id":"1.5.1","url":"x"}]})");
    right.start();
    // Turns pinnedVersionURL into a yes-or-no check: its error is passed on and the URL it finds
    // is dropped. An empty version list decodes well but fails this check.
    const std::function<Status(const versionManifest&)> listsPinned = [](const versionManifest& l) -> Status {
        TRY(pinnedVersionURL(l));
        return {};
    };
    CapturedOutput out;
    {
        const Mirrors mirrors({wrong.url("/m"), right.url("/m")});
        versionManifest list;
        auto st = mirrors.getJSON(publisher.url("/list.json"), list, nullptr, listsPinned);
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_EQ(list.Versions.size(), 1u);
        EXPECT_EQ(list.Versions[0].URL, "x");
        EXPECT_NE(out.text().find(fmt::format("беру файлы с зеркала {}", right.url("/m"))), std::string::npos)
            << out.text();
    }
    {
        const Mirrors mirrors({wrong.url("/m")});
        versionManifest list;
        auto st = mirrors.getJSON(publisher.url("/list.json"), list, nullptr, listsPinned);
        ASSERT_FALSE(st);
        // The sources appear in the order they were asked, separated by a semicolon: the
        // publisher's URL with its reason, then the mirror's base, the copy's URL and the reason
        // again.
        EXPECT_EQ(st.error().message(),
                  fmt::format("{}: версия 1.5.1 не найдена в манифесте Mojang; зеркало {}: {}: версия 1.5.1 не "
                              "найдена в манифесте Mojang",
                              publisher.url("/list.json"), wrong.url("/m"),
                              wrong.url(copyPath(publisher, "/list.json"))));
        EXPECT_TRUE(list.Versions.empty()) << "a refused answer is not kept";
    }
}

TEST_F(MirrorsTest, TheListComesFromTheEnvironmentThenTheManifestUsableOnesOnce) {
    ScopedEnv mirrorsEnv{EnvVars{{"TARNWICK_MIRRORS", "  https://a.example/m/  http://b.example "}}};
    Manifest manifest;
    auto st = Manifest::fromJSON(nlohmann::json::parse(R"({"mirrors":["https://c.example/x","ftp://d.example",
        "https://a.example/m","http://","https://e.example/?q=1","HTTP://F.example//"]})"),
                                 manifest);
    ASSERT_TRUE(st) << st.error().message();
    CapturedOutput out;
    EXPECT_EQ(mirrorBases(manifest),
              (std::vector<std::string>{"https://a.example/m", "http://b.example", "https://c.example/x",
                                        "HTTP://F.example"}));
    const std::string log = out.text();
    EXPECT_NE(log.find("зеркало \"ftp://d.example\" пропускаю"), std::string::npos) << log;
    EXPECT_NE(log.find("зеркало \"http://\" пропускаю"), std::string::npos) << log;
    EXPECT_NE(log.find("зеркало \"https://e.example/?q=1\" пропускаю"), std::string::npos) << log;

    Manifest wrong;
    // A single string in place of the list is an error and is not read as a list of one.
    EXPECT_FALSE(Manifest::fromJSON(nlohmann::json::parse(R"({"mirrors":"https://a.example"})"), wrong));
}

} // namespace
