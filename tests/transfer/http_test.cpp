// The shared HTTP client and getJSON against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "download.hpp"
#include "engine.hpp"
#include "fileutil.hpp"
#include "h2_server.hpp"
#include "http.hpp"
#include "http_fixture.hpp"
#include "httpinternal.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "manifest.hpp"
#include "testutil.hpp"
#include "text.hpp"
#include "timings.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Time limits.

TEST_F(HttpTest, HeadersWithheldBeyondTheHeaderTimeoutFailTheRequest) {
    timings().headerTimeout = 300ms;
    timings().jsonDeadline = 30s;
    TestServer server;
    server.withholdHeaders("/slow", 20s);
    server.start();
    const std::string url = server.url("/slow");
    auto started = std::chrono::steady_clock::now();
    auto got = getJSONValue(url);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), url + ": сервер не прислал заголовки ответа за 300 мс");
    EXPECT_LT(took, 10s) << "the header timeout, not the deadline or the server, ended it";
}

TEST_F(HttpTest, HeadersWithinTheTimeoutAreFine) {
    timings().headerTimeout = 2s;
    TestServer server;
    server.withholdHeaders("/late", 300ms, R"({"name":"late"})");
    server.start();
    auto got = getJSONValue(server.url("/late"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["name"], "late");
}

TEST_F(HttpTest, DeadlineEndsABodyThatIsStillFlowing) {
    timings().jsonDeadline = 700ms;
    TestServer server;
    server.serveEndless("/trickle", "[", "1,", 20ms);
    server.start();
    const std::string url = server.url("/trickle");
    auto got = getJSONValue(url);
    ASSERT_FALSE(got);
    // Cut short after the response arrived: the read error comes back as the decoder saw it.
    EXPECT_FALSE(got.error().message().starts_with(url)) << got.error().message();
    EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST_F(HttpTest, DeadlineBeforeTheResponseIsATransportError) {
    timings().jsonDeadline = 400ms;
    timings().headerTimeout = 30s;
    TestServer server;
    server.withholdHeaders("/never", 20s);
    server.start();
    const std::string url = server.url("/never");
    auto got = getJSONValue(url);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(url + ": ")) << got.error().message();
    ASSERT_NE(got.error().cause(), nullptr) << "the transport error stays the cause";
}

TEST_F(HttpTest, ConnectionRefusedIsATransportErrorWithTheURL) {
    int port;
    {
        TestServer gone;
        gone.start();
        port = gone.port();
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/x", port);
    auto got = getJSONValue(url);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(url + ": ")) << got.error().message();
    ASSERT_NE(got.error().cause(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Redirects.

TEST_F(HttpTest, RedirectToAnotherServerKeepsTheUserAgent) {
    TestServer second;
    second.serve("/doc", R"({"name":"moved"})", "application/json");
    second.start();
    TestServer first;
    first.redirect("/manifest.json", second.url("/doc"), 302);
    first.start();

    auto got = getJSONValue(first.url("/manifest.json"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["name"], "moved");
    auto seen = second.requests("/doc");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userAgent, "tarnwick-launcher/1.0");
}

TEST_F(HttpTest, RedirectChainOfTenRequestsIsTheLimit) {
    // /hop/N redirects to /hop/N-1; /hop/0 is the document. Starting at /hop/N makes N+1 requests.
    struct Case {
        int redirects;
        bool ok;
        size_t requestsMade;
    };
    for (Case c : {Case{1, true, 2}, Case{9, true, 10}, Case{10, false, 10}, Case{15, false, 10}}) {
        TestServer server;
        server.raw().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content(R"({"name":"end"})", "application/json");
                return;
            }
            res.status = n % 2 ? 301 : 307;
            res.set_header("Location", fmt::format("/hop/{}", n - 1));
        });
        server.start();
        const std::string url = server.url(fmt::format("/hop/{}", c.redirects));
        auto got = getJSONValue(url);
        EXPECT_EQ(got.has_value(), c.ok) << c.redirects
                                         << " redirects: " << (got ? got->dump() : got.error().message());
        if (!c.ok) {
            EXPECT_TRUE(got.error().message().starts_with(url + ": ")) << got.error().message();
        }
        EXPECT_EQ(server.requests().size(), c.requestsMade) << c.redirects << " redirects";
    }
}

TEST_F(HttpTest, RedirectToAnotherProtocolIsRefused) {
    TestServer server;
    server.redirect("/ftp", "ftp://127.0.0.1/file");
    server.redirect("/file", "file:///etc/passwd");
    server.start();
    for (std::string path : {"/ftp", "/file"}) {
        auto got = getJSONValue(server.url(path));
        ASSERT_FALSE(got) << path;
        EXPECT_NE(got.error().message().find("unsupported protocol scheme"), std::string::npos)
            << got.error().message();
    }
}

// ---------------------------------------------------------------------------------------------
// TLS.

TEST_F(HttpTest, SelfSignedCertificateIsRefused) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    TestServer server(cert);
    server.serve("/doc", R"({"name":"secret"})", "application/json");
    server.start();
    const std::string url = server.url("/doc");
    auto got = getJSONValue(url);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(url + ": ")) << got.error().message();
    EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
    EXPECT_EQ(server.hits("/doc"), 0);

    // The same server is fine once its certificate is trusted: the refusal was about trust.
    Result<nlohmann::json> trusted;
    {
        ScopedEnv trust(trustOnly(cert));
        trusted = getJSONValue(url);
    }
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ((*trusted)["name"], "secret");
}

TEST_F(HttpTest, HostNameIsVerifiedEvenWithATrustedCertificate) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    TestServer server(cert);
    server.serve("/doc", "{}", "application/json");
    server.start();
    ScopedEnv trust(trustOnly(cert));
    // The certificate names localhost, origin.test and 127.0.0.1, not 127.0.0.2.
    auto got = getJSONValue(fmt::format("https://127.0.0.2:{}/doc", server.port()));
    ASSERT_FALSE(got);
    EXPECT_EQ(server.hits("/doc"), 0);
}

TEST(RedactURL, HidesPasswordsOnly) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"http://host/path", "http://host/path"},
             {"https://user:pw@host:8080/p?q=1", "https://user:xxxxx@host:8080/p?q=1"},
             {"http://user@host/", "http://user@host/"},
             {"http://u:p@host/a@b", "http://u:xxxxx@host/a@b"},
             {"no scheme at all", "no scheme at all"},
         })
        EXPECT_EQ(redactURL(c.in), c.out);
}

// ---------------------------------------------------------------------------------------------
// HTTP/2.

TEST(HeaderLines, HTTP2StatusLinesNameTheStandardReasonPhrase) {
    struct Case {
        std::string line;
        int status;
        std::string statusLine;
    };
    for (const Case& c : std::vector<Case>{
             {"HTTP/2 404 \r\n", 404, "404 Not Found"},
             {"HTTP/2 200", 200, "200 OK"},
             {"HTTP/2 503\r\n", 503, "503 Service Unavailable"},
             {"HTTP/2 599", 599, "599"},                  // no standard phrase: the code alone
             {"HTTP/1.1 404", 404, "404"},                // HTTP/1.1 keeps what the server sent
             {"HTTP/1.1 404 Gone Fishing", 404, "404 Gone Fishing"},
             {"HTTP/2 404 Not Here", 404, "404 Not Here"},  // a phrase that came is kept
         }) {
        httpwire::ResponseHead head;
        EXPECT_EQ(httpwire::readHeaderLine(c.line, head), httpwire::HeaderLine::status) << c.line;
        EXPECT_EQ(head.status, c.status) << c.line;
        EXPECT_EQ(head.statusLine, c.statusLine) << c.line;
    }
}

// The same exchanges over HTTPS, with a server that speaks only HTTP/2 and one that speaks only
// HTTP/1.1: the client offers both, and the caller sees the same results and messages.
TEST_F(HttpTest, HttpsWorksTheSameOverHTTP2AndHTTP11) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    const std::string doc = R"({"name":"tarnwick","n":[1,2,3]})";
    const std::string big = patternBytes(3 << 20, 5);

    H2Server h2(cert);
    h2.serve("/doc", doc);
    h2.serve("/big.bin", big);
    h2.route("/gone", H2Server::Route{.status = 404, .body = "no"});
    h2.start();
    TestServer h1(cert);
    h1.serve("/doc", doc, "application/json");
    h1.serve("/big.bin", big);
    h1.serveStatus("/gone", 404, "no");
    h1.start();

    struct Protocol {
        std::string name;
        std::function<std::string(const std::string&)> url;
    };
    for (const Protocol& p : {Protocol{"h2", [&](const std::string& path) { return h2.url(path); }},
                              Protocol{"http/1.1", [&](const std::string& path) { return h1.url(path); }}}) {
        auto got = getJSONValue(p.url("/doc"));
        ASSERT_TRUE(got) << p.name << ": " << got.error().message();
        EXPECT_EQ((*got)["name"], "tarnwick") << p.name;

        auto missing = getJSONValue(p.url("/gone"));
        ASSERT_FALSE(missing) << p.name;
        EXPECT_EQ(missing.error().message(), p.url("/gone") + ": сервер ответил 404 Not Found") << p.name;

        const std::string dest = tmp / (p.name == "h2" ? "h2/big.bin" : "h1/big.bin");
        auto fetched = fetchFile(p.url("/big.bin"), dest, Digest::sha256(sha256Hex(big)), "");
        ASSERT_TRUE(fetched) << p.name << ": " << fetched.error().message();
        EXPECT_EQ(readTextFile(dest), big) << p.name;
    }
    EXPECT_EQ(h2.hits("/doc"), 1);
    EXPECT_EQ(h2.hits("/big.bin"), 1);
    ASSERT_EQ(h1.requests("/doc").size(), 1u);
    EXPECT_EQ(h1.requests("/doc")[0].version, "HTTP/1.1");
}

TEST_F(HttpTest, PlainHttpStaysHTTP11) {
    TestServer server;
    server.serve("/doc", "{}", "application/json");
    server.start();
    ASSERT_TRUE(getJSONValue(server.url("/doc")));
    ASSERT_EQ(server.requests("/doc").size(), 1u);
    EXPECT_EQ(server.requests("/doc")[0].version, "HTTP/1.1");
}

// How many connections one host gets: every request to an HTTP/2 host, one after another or sixteen at
// once, shares one connection; an HTTP/1.1 host never gets more than the bound, however many callers
// wait.
TEST_F(HttpTest, RequestsToOneHostShareABoundedNumberOfConnections) {
    closeIdleConnections();
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    H2Server h2(cert);
    TestServer h1(cert);
    constexpr int files = 48;
    for (int i = 0; i < files; ++i) {
        h2.serve(fmt::format("/f{}", i), patternBytes(20000, unsigned(i)));
        h1.serve(fmt::format("/f{}", i), patternBytes(20000, unsigned(i)));
    }
    h1.raw().set_keep_alive_max_count(1000);  // so that every connection the test counts is the client's doing
    h2.start();
    h1.start();

    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(fetchFile(h2.url(fmt::format("/f{}", i)), tmp / fmt::format("seq/f{}", i), Digest{}, ""));
    EXPECT_EQ(h2.connections(), 1) << "one caller after another: one connection";

    auto runWorkers = [&](const std::function<std::string(const std::string&)>& url, const std::string& dir) {
        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 16; ++w)
            workers.emplace_back([&] {
                for (int i = next++; i < files; i = next++) {
                    auto got = fetchFile(url(fmt::format("/f{}", i)), tmp / fmt::format("{}/f{}", dir, i),
                                         Digest::sha1(sha1Hex(patternBytes(20000, unsigned(i)))), "");
                    if (!got)
                        ++failed;
                }
            });
        for (auto& t : workers)
            t.join();
        return failed.load();
    };
    EXPECT_EQ(runWorkers([&](const std::string& path) { return h2.url(path); }, "h2"), 0);
    EXPECT_EQ(h2.connections(), 1);
    EXPECT_GT(h2.mostConcurrentStreams(), 1) << "the requests ran side by side on it";
    // Sixteen callers at once: the engine holds the ones beyond the bound until a connection is free.
    EXPECT_EQ(runWorkers([&](const std::string& path) { return h1.url(path); }, "h1"), 0);
    std::set<int> ports;
    for (const auto& r : h1.requests())
        ports.insert(r.remotePort);
    static_assert(engine::maxConnectionsPerHost < 16, "more callers than the bound");
    EXPECT_LE(ports.size(), size_t(engine::maxConnectionsPerHost));
}

// A request that waits to learn whether a host multiplexes must not wait for another request's slow
// answer: over plain http and over HTTPS without HTTP/2, a second request to the host goes out on a
// connection of its own while the first one's headers are still outstanding.
TEST_F(HttpTest, ASlowAnswerDoesNotHoldUpTheNextRequestToAnHTTP11Host) {
    closeIdleConnections();
    auto cert = makeSelfSignedCertificate(tmp.path());
    ScopedEnv trust(trustOnly(cert));
    TestServer plain;
    TestServer tls(cert);
    for (TestServer* server : {&plain, &tls}) {
        server->withholdHeaders("/slow", 3s, "{}");
        server->serve("/fast", "{}", "application/json");
        server->start();
    }
    for (TestServer* server : {&plain, &tls}) {
        std::atomic<bool> slowDone{false};
        std::thread slow([&] {
            EXPECT_TRUE(getJSONValue(server->url("/slow")));
            slowDone = true;
        });
        while (server->hits("/slow") == 0)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(getJSONValue(server->url("/fast")));
        EXPECT_FALSE(slowDone.load()) << server->url("/fast") << " waited for the slow answer";
        slow.join();
    }
}

// ---------------------------------------------------------------------------------------------
// httpGet as downloads use it.

TEST_F(HttpTest, StatedLengthIsReportedOnlyForUncodedBodies) {
    TestServer server;
    const std::string body = patternBytes(100000);
    server.serve("/plain", body);
    server.serveGzip("/coded", body);
    server.start();
    for (std::string path : {"/plain", "/coded"}) {
        std::string received;
        std::optional<HttpResponse> seen;
        HttpGetOptions options;
        options.onResponse = [&](const HttpResponse& r) -> Status {
            seen = r;
            return {};
        };
        HttpExchange ex = httpGet(server.url(path), options, [&](std::string_view chunk) -> Result<bool> {
            EXPECT_TRUE(seen.has_value()) << "headers come before the body";
            received.append(chunk);
            return true;
        });
        ASSERT_TRUE(ex.ok()) << ex.error->message();
        EXPECT_EQ(received, body) << path;
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->statusLine, "200 OK");
        if (path == "/plain")
            EXPECT_EQ(seen->contentLength, int64_t(body.size()));
        else
            EXPECT_FALSE(seen->contentLength.has_value());
    }
    EXPECT_FALSE(server.requests("/plain")[0].hadUserAgent) << "no User-Agent unless asked for";
}

TEST_F(HttpTest, ErrorsFromTheCallerComeBackUnchanged) {
    TestServer server;
    server.serve("/body", patternBytes(300000));
    server.start();

    HttpGetOptions refuse;
    refuse.onResponse = [](const HttpResponse&) -> Status { return fail("onResponse said no"); };
    HttpExchange a = httpGet(server.url("/body"), refuse, [](std::string_view) -> Result<bool> {
        ADD_FAILURE() << "no body after a refused response";
        return true;
    });
    EXPECT_EQ(a.failure, HttpExchange::Failure::caller);
    EXPECT_EQ(a.error->message(), "onResponse said no");

    HttpExchange b = httpGet(server.url("/body"), {}, [](std::string_view) -> Result<bool> {
        return fail(Error::system(ENOSPC, "write", "/x"));
    });
    EXPECT_EQ(b.failure, HttpExchange::Failure::caller);
    EXPECT_TRUE(b.error->is(ENOSPC));
}

TEST_F(HttpTest, CancelStopsATransferInProgress) {
    TestServer server;
    server.serveStalling("/stuck", patternBytes(1 << 20), 1000);
    server.start();
    CancelHandle cancel;
    HttpGetOptions options;
    options.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    size_t got = 0;
    HttpExchange ex = httpGet(server.url("/stuck"), options, [&](std::string_view chunk) -> Result<bool> {
        got += chunk.size();
        return true;
    });
    canceller.join();
    EXPECT_EQ(ex.failure, HttpExchange::Failure::body);
    EXPECT_EQ(got, 1000u);
}

TEST_F(HttpTest, SequentialRequestsReuseOneConnection) {
    TestServer server;
    server.serve("/a", "{}", "application/json");
    server.start();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(getJSONValue(server.url("/a")));
    std::set<int> ports;
    for (auto& r : server.requests("/a"))
        ports.insert(r.remotePort);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpTest, ARequestTakesTheIdleConnectionToItsOwnHost) {
    // Two hosts served at once leave two idle handles, the one of the host served first released
    // first. Taking whichever handle was released last would give each host the other's handle and
    // a new connection; every later request must find the connection to its own host.
    closeIdleConnections();
    TestServer first, second;
    first.withholdHeaders("/slow", 100ms, "{}");
    second.withholdHeaders("/slow", 400ms, "{}");
    first.serve("/a", "{}", "application/json");
    second.serve("/a", "{}", "application/json");
    first.start();
    second.start();
    std::thread other([&] { EXPECT_TRUE(getJSONValue(second.url("/slow"))); });
    EXPECT_TRUE(getJSONValue(first.url("/slow")));
    other.join();
    for (int i = 0; i < 2; ++i) {  // the test server serves at most five requests on one connection
        ASSERT_TRUE(getJSONValue(first.url("/a")));
        ASSERT_TRUE(getJSONValue(second.url("/a")));
    }
    for (TestServer* server : {&first, &second}) {
        std::set<int> ports;
        for (auto& r : server->requests())
            ports.insert(r.remotePort);
        EXPECT_EQ(ports.size(), 1u) << server->url("/");
    }
}

// ---------------------------------------------------------------------------------------------
// Faults inside libcurl's callbacks, held connections, URLs a player may type.

TEST_F(HttpTest, AnExceptionInACallbackEndsTheRequestWithAnError) {
    // The caller's handlers run inside libcurl's C frames (creating the part file, starting the stall
    // watch, writing): whatever they throw must come back as an error, never unwind through libcurl.
    TestServer server;
    server.serve("/body", patternBytes(300000));
    server.serve("/doc", R"({"name":"after"})", "application/json");
    server.start();
    auto takeAll = [](std::string_view) -> Result<bool> { return true; };
    struct Case {
        std::string name;
        std::function<Status(const HttpResponse&)> onResponse;
        BodySink sink;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"onResponse throws bad_alloc", [](const HttpResponse&) -> Status { throw std::bad_alloc(); }, takeAll,
         "ответ не обработан: std::bad_alloc"},
        {"onResponse cannot start a thread",
         [](const HttpResponse&) -> Status {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
         },
         takeAll, "ответ не обработан: thread: Resource temporarily unavailable"},
        {"the sink throws length_error", nullptr,
         [](std::string_view) -> Result<bool> { throw std::length_error("basic_string::_M_append"); },
         "ответ не обработан: basic_string::_M_append"},
        {"the sink throws something that is no std::exception", nullptr,
         [](std::string_view) -> Result<bool> { throw 42; }, "ответ не обработан: неизвестное исключение"},
    };
    for (const Case& c : cases) {
        HttpGetOptions options;
        options.onResponse = c.onResponse;
        HttpExchange ex = httpGet(server.url("/body"), options, c.sink);
        EXPECT_EQ(ex.failure, HttpExchange::Failure::body) << c.name;
        ASSERT_TRUE(ex.error) << c.name;
        EXPECT_EQ(ex.error->message(), c.want) << c.name;
        EXPECT_EQ(ex.response.status, 200) << c.name;
        // The handle that carried the failed request goes back to the pool fit for the next one.
        auto next = getJSONValue(server.url("/doc"));
        ASSERT_TRUE(next) << c.name << ": " << next.error().message();
        EXPECT_EQ((*next)["name"], "after") << c.name;
    }
}

namespace {
void* lastUserData = nullptr;
size_t noteUserData(char*, size_t size, size_t count, void* userdata) {
    lastUserData = userdata;
    return size * count;
}
} // namespace

TEST(HttpPool, AHandleBackInThePoolKeepsNoPointerIntoTheRequestThatUsedIt) {
    // A pooled handle outlives the request whose stack held its error buffer and callback data.
    TestServer server;
    server.serve("/x", "x");
    server.start();
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    char errors[CURL_ERROR_SIZE] = {};
    int requestState = 0;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &noteUserData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &requestState);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &requestState);
    httpwire::releaseRequestPointers(easy);

    // Used again without naming those pointers: libcurl must not reach the old ones.
    curl_easy_setopt(easy, CURLOPT_URL, fmt::format("http://127.0.0.1:{}/", closedLoopbackPort()).c_str());
    EXPECT_NE(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(errors[0], '\0') << "the old error buffer was written: " << errors;
    curl_easy_setopt(easy, CURLOPT_URL, server.url("/x").c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &noteUserData);
    lastUserData = nullptr;
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_NE(lastUserData, static_cast<void*>(&requestState));
    curl_easy_cleanup(easy);
}

TEST_F(HttpTest, ADocumentWhoseWholeBodyIsInKeepsItsConnection) {
    // Bytes after the value that arrived with it do not cost the connection.
    TestServer server;
    server.serve("/nl", "{\"a\":1}\n", "application/json");
    server.serve("/two", R"({"a":1}{"a":2})", "application/json");
    server.start();
    for (int i = 0; i < 2; ++i) {  // the test server serves at most five requests on one connection
        ASSERT_TRUE(getJSONValue(server.url("/nl")));
        ASSERT_TRUE(getJSONValue(server.url("/two")));
    }
    std::set<int> ports;
    for (auto& r : server.requests())
        ports.insert(r.remotePort);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpTest, PathsAndQueriesWithBytesAURLCannotCarryAreSentEscaped) {
    TestServer server;
    struct Case {
        std::string asGiven;  // what follows the authority in the URL we are handed
        std::string route;    // the path the server decodes
        std::string target;   // what must go over the wire
    };
    const std::vector<Case> cases = {
        {"/a b/doc.json", "/a b/doc.json", "/a%20b/doc.json"},
        {"/клиент.json", "/клиент.json", "/%D0%BA%D0%BB%D0%B8%D0%B5%D0%BD%D1%82.json"},
        {"/c%20d/e f.json", "/c d/e f.json", "/c%20d/e%20f.json"},
        {"/tab\there.json", "/tab\there.json", "/tab%09here.json"},
        {"/q.json?v=1 2", "/q.json", "/q.json?v=1%202"},
    };
    for (const Case& c : cases)
        server.serve(c.route, R"({"name":"escaped"})", "application/json");
    server.start();
    for (const Case& c : cases) {
        auto got = getJSONValue(fmt::format("http://127.0.0.1:{}{}", server.port(), c.asGiven));
        ASSERT_TRUE(got) << c.asGiven << ": " << got.error().message();
        EXPECT_EQ((*got)["name"], "escaped");
        auto seen = server.requests(c.route);
        ASSERT_FALSE(seen.empty()) << c.asGiven;
        EXPECT_EQ(seen.back().target, c.target) << c.asGiven;
    }
    // A space in the host name is still no URL.
    auto bad = getJSONValue("http://exa mple.com/a b");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("parse \"http://exa mple.com/a b\"")) << bad.error().message();
}

TEST_F(HttpTest, ABaseURLAndAClientFileNameWithSpacesInstall) {
    // -url as a player may type it, and a client jar whose name holds a space.
    TestServer server;
    const std::string jar = patternBytes(20000, 7);
    server.serve(
        "/dist 1/manifest.json",
        fmt::format(
            R"({{"schema":1,"version":"b1","client":{{"path":"client/my client.jar","sha1":"{}","size":{}}},"server":{{"host":"h:1"}}}})",
            sha1Hex(jar), jar.size()),
        "application/json");
    server.serve("/dist 1/client/my client.jar", jar);
    server.start();
    Config config;
    config.BaseURL = fmt::format("http://127.0.0.1:{}/dist 1/", server.port());
    auto manifest = fetchManifest(config);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_TRUE(manifest->Client);
    auto dest = entryLocalPath(tmp.path(), *manifest->Client);
    ASSERT_TRUE(dest) << dest.error().message();
    auto fetched = fetchFile(entryURL(*manifest, *manifest->Client), *dest, Digest::sha1(manifest->Client->SHA1), "");
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_TRUE(fetched->changed);
    auto written = readFile(*dest);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, jar);
    ASSERT_EQ(server.requests("/dist 1/client/my client.jar").size(), 1u);
    EXPECT_EQ(server.requests("/dist 1/client/my client.jar")[0].target, "/dist%201/client/my%20client.jar");
}
