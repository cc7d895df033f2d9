// The shared HTTP client and getJSON against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "download.hpp"
#include "fileutil.hpp"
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

namespace {

const std::map<std::string, std::optional<std::string>> noProxyVariables = {
    {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
    {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
};

// Every test starts without proxy variables and with real timings, whatever the environment says.
class HttpTest : public ::testing::Test {
protected:
    ScopedEnv env{noProxyVariables};
    ScopedTimings savedTimings;
    TempDir tmp;
};

struct Named {
    std::string Name;
    int64_t Count = 0;
    static Status fromJSON(const nlohmann::json& j, Named& out) {
        if (auto st = jsondoc::expectObject(j, "Named"); !st)
            return st;
        if (auto st = jsondoc::field(j, "name", out.Name); !st)
            return st;
        return jsondoc::field(j, "count", out.Count);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// getJSON: exactly one value, strict records, status and transport errors.

TEST_F(HttpTest, DecodesExactlyTheFirstValueOfTheBody) {
    struct Case {
        std::string body;
        std::optional<nlohmann::json> want;  // none: a decoder error
    };
    const std::vector<Case> cases = {
        {R"({"a":1}{"a":2})", nlohmann::json{{"a", 1}}},
        {"{\"a\":1}\n\n{\"a\":2}", nlohmann::json{{"a", 1}}},
        {"[1,[2]] [3]", nlohmann::json::parse("[1,[2]]")},
        {R"("x" "y")", nlohmann::json("x")},
        {"42 43", nlohmann::json(42)},
        {"true,", nlohmann::json(true)},
        {"  \r\n {\"s\":\"}]{\\\"\"} trailing garbage", nlohmann::json{{"s", "}]{\""}}},
        {"7", nlohmann::json(7)},
        {R"({"a":"\\"} {"x":1})", nlohmann::json{{"a", "\\"}}},
        {R"(["]", "[", "\"", "\\\""] ])", nlohmann::json::array({"]", "[", "\"", "\\\""})},
        {R"("a\"b" "c")", nlohmann::json("a\"b")},
        {"-1.5e3[", nlohmann::json(-1500.0)},
        {"null null", nlohmann::json(nullptr)},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{\"a\":", std::nullopt},
        {"}{", std::nullopt},
        {"nul", std::nullopt},
        // Whitespace runs outside strings are folded for the decoder; inside strings every byte counts.
        {"{ \n\t \"a\"  :  \"x   y\\\"  \\\\    z\"  ,\r\n\r\n  \"b\" : [ 1 ,  2 ]   }",
         nlohmann::json{{"a", "x   y\"  \\    z"}, {"b", {1, 2}}}},
        {"[1    2]", std::nullopt},
        {"\xEF\xBB\xBF {\"bom\":true}", nlohmann::json{{"bom", true}}},
    };
    TestServer server;
    for (size_t i = 0; i < cases.size(); ++i)
        server.serve(fmt::format("/doc/{}", i), cases[i].body, "application/json");
    server.start();
    for (size_t i = 0; i < cases.size(); ++i) {
        auto got = getJSONValue(server.url(fmt::format("/doc/{}", i)));
        if (cases[i].want) {
            ASSERT_TRUE(got.has_value()) << goQuote(cases[i].body) << ": " << got.error().message();
            EXPECT_EQ(*got, *cases[i].want) << goQuote(cases[i].body);
        } else {
            ASSERT_FALSE(got.has_value()) << goQuote(cases[i].body);
            // The decoder's own error, without the URL in front.
            EXPECT_NE(got.error().message().find("parse error"), std::string::npos) << got.error().message();
            EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos) << got.error().message();
        }
    }
}

TEST_F(HttpTest, AnyValueFollowedByMoreDataDecodesToItself) {
    // Random nested documents with awkward strings, each followed by a second document.
    std::mt19937 rng(1551);
    const std::vector<std::string> pieces = {"\"", "\\", "{",  "}",      "[", "]",    ",",
                                             ":",  " ",  "\n", "\u00e9", "я", "\x01", "x"};
    auto randomString = [&] {
        std::string out;
        for (int n = int(rng() % 6); n > 0; --n)
            out += pieces[rng() % pieces.size()];
        return out;
    };
    std::function<nlohmann::json(int)> randomValue = [&](int depth) -> nlohmann::json {
        switch (depth > 3 ? rng() % 4 : rng() % 6) {
        case 0: return randomString();
        case 1: return int64_t(rng()) - int64_t(1u << 31);
        case 2: return rng() % 2 == 0;
        case 3: return nullptr;
        case 4: {
            nlohmann::json a = nlohmann::json::array();
            for (int n = int(rng() % 4); n > 0; --n)
                a.push_back(randomValue(depth + 1));
            return a;
        }
        default: {
            nlohmann::json o = nlohmann::json::object();
            for (int n = int(rng() % 4); n > 0; --n)
                o[randomString()] = randomValue(depth + 1);
            return o;
        }
        }
    };
    std::vector<nlohmann::json> values;
    TestServer server;
    for (int i = 0; i < 150; ++i) {
        values.push_back(randomValue(0));
        const std::string separator = i % 3 == 0 ? "" : (i % 3 == 1 ? " " : "\n");
        server.serve(fmt::format("/r/{}", i), values.back().dump() + separator + randomValue(0).dump(),
                     "application/json");
    }
    server.start();
    for (int i = 0; i < 150; ++i) {
        auto got = getJSONValue(server.url(fmt::format("/r/{}", i)));
        // A bare scalar with no separator runs into the next value; that one may not parse alone.
        if (!values[size_t(i)].is_structured() && !values[size_t(i)].is_string() && i % 3 == 0)
            continue;
        ASSERT_TRUE(got) << values[size_t(i)].dump() << ": " << got.error().message();
        EXPECT_EQ(*got, values[size_t(i)]);
    }
}

TEST_F(HttpTest, EmptyBodyIsTheDecodersEndOfInput) {
    TestServer server;
    server.serve("/empty", "", "application/json");
    server.start();
    auto got = getJSONValue(server.url("/empty"));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("unexpected end of input"), std::string::npos) << got.error().message();
}

TEST_F(HttpTest, RecordsDecodeStrictly) {
    TestServer server;
    server.serve("/good", R"({"name":"tarn","count":3,"extra":[1]})", "application/json");
    server.serve("/wrong-type", R"({"name":5})", "application/json");
    server.serve("/not-object", R"([1])", "application/json");
    server.start();

    Named good;
    ASSERT_TRUE(getJSON(server.url("/good"), good));
    EXPECT_EQ(good.Name, "tarn");
    EXPECT_EQ(good.Count, 3);

    Named wrong;
    auto st = getJSON(server.url("/wrong-type"), wrong);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field \"name\" of type string");

    Named notObject;
    EXPECT_FALSE(getJSON(server.url("/not-object"), notObject));
}

TEST_F(HttpTest, StatusOtherThan200FailsWithTheServersStatusLine) {
    struct Case {
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {204, "204 No Content"},
        {201, "201 Created"},
    };
    TestServer server;
    for (const Case& c : cases)
        server.serveStatus(fmt::format("/s/{}", c.status), c.status, "{\"ignored\":true}");
    server.start();
    for (const Case& c : cases) {
        const std::string url = server.url(fmt::format("/s/{}", c.status));
        auto got = getJSONValue(url);
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().message(), url + ": сервер ответил " + c.line);
        EXPECT_EQ(server.hits(fmt::format("/s/{}", c.status)), 1) << "no retry in getJSON";
    }
}

TEST_F(HttpTest, SendsOneUserAgentOverHttp11AndOffersGzip) {
    TestServer server;
    server.serve("/doc", "{}", "application/json");
    server.start();
    ASSERT_TRUE(getJSONValue(server.url("/doc")));
    auto seen = server.requests("/doc");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userAgent, "tarnwick-launcher/1.0");
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    EXPECT_NE(seen[0].acceptEncoding.find("gzip"), std::string::npos);
}

TEST_F(HttpTest, GzipCodedDocumentIsDecoded) {
    TestServer server;
    server.serveGzip("/doc.gz", R"({"name":"gz","count":7})");
    server.start();
    auto got = getJSONValue(server.url("/doc.gz"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["count"], 7);
}

TEST_F(HttpTest, StopsReadingAtTheEndOfTheFirstValue) {
    // After a complete value the server would go on for ever; the exchange must end anyway, long
    // before the deadline (which would otherwise turn into an error).
    timings().jsonDeadline = 20s;
    TestServer server;
    server.serveEndless("/endless", R"({"name":"first"})", std::string(4096, ' '), 0ms);
    server.start();
    auto got = getJSONValue(server.url("/endless"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["name"], "first");
}

TEST_F(HttpTest, DocumentLargerThanTheCapIsRefused) {
    timings().jsonDeadline = 60s;
    TestServer server;
    std::string filler;
    for (int i = 0; i < 32768; ++i)
        filler += "1,";
    server.serveEndless("/huge", "[", filler, 0ms);
    server.start();
    const std::string url = server.url("/huge");
    auto got = getJSONValue(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), url + ": документ больше 64 МБ, читать его не стану");
}

TEST_F(HttpTest, MalformedURLIsABuildErrorAndSendsNothing) {
    for (std::string url : {"http://[::1", "not a url at all", "http://exa mple.com/"}) {
        auto got = getJSONValue(url);
        ASSERT_FALSE(got) << url;
        EXPECT_TRUE(got.error().message().starts_with("parse ")) << got.error().message();
    }
}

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

// ---------------------------------------------------------------------------------------------
// Proxies from the environment.

TEST_F(HttpTest, HttpProxyVariableInEitherCaseCarriesHttpRequests) {
    TestServer origin;
    origin.serve("/doc", R"({"name":"proxied"})", "application/json");
    origin.start();
    for (std::string variable : {"HTTP_PROXY", "http_proxy"}) {
        RecordingProxy proxy;
        ScopedEnv set(EnvVars{{variable, proxy.url()}});
        // A made-up host name only the proxy can reach: the request cannot have gone direct.
        const std::string url = fmt::format("http://origin.test:{}/doc", origin.port());
        auto got = getJSONValue(url);
        ASSERT_TRUE(got) << variable << ": " << got.error().message();
        EXPECT_EQ((*got)["name"], "proxied");
        EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"GET " + url + " HTTP/1.1"}) << variable;
    }
}

TEST_F(HttpTest, HttpsProxyVariableInEitherCaseTunnelsHttpsRequests) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    TestServer origin(cert);
    origin.serve("/doc", R"({"name":"tunnelled"})", "application/json");
    origin.start();
    ScopedEnv trust(trustOnly(cert));
    for (std::string variable : {"HTTPS_PROXY", "https_proxy"}) {
        RecordingProxy proxy;
        ScopedEnv set(EnvVars{{variable, proxy.url()}});
        auto got = getJSONValue(fmt::format("https://origin.test:{}/doc", origin.port()));
        EXPECT_TRUE(got) << variable << ": " << (got ? "" : got.error().message());
        EXPECT_EQ(proxy.requestLines(),
                  std::vector<std::string>{fmt::format("CONNECT origin.test:{} HTTP/1.1", origin.port())})
            << variable;
    }
}

TEST_F(HttpTest, TunnelledRequestStillVerifiesTheOrigin) {
    auto cert = makeSelfSignedCertificate(tmp.path());
    TestServer origin(cert);
    origin.serve("/doc", "{}", "application/json");
    origin.start();
    RecordingProxy proxy;
    ScopedEnv set(EnvVars{{"HTTPS_PROXY", proxy.url()}});
    auto got = getJSONValue(fmt::format("https://origin.test:{}/doc", origin.port()));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
    EXPECT_EQ(proxy.requestLines().size(), 1u);
    EXPECT_EQ(origin.hits("/doc"), 0);
}

TEST_F(HttpTest, UpperCaseProxyVariableWinsAndEachSchemeHasItsOwn) {
    TestServer origin;
    origin.serve("/doc", "{}", "application/json");
    origin.start();
    RecordingProxy upper, lower;
    {
        ScopedEnv set(EnvVars{{"HTTP_PROXY", upper.url()}, {"http_proxy", lower.url()}});
        ASSERT_TRUE(getJSONValue(fmt::format("http://origin.test:{}/doc", origin.port())));
    }
    EXPECT_EQ(upper.requestLines().size(), 1u);
    EXPECT_TRUE(lower.requestLines().empty());

    // An https proxy alone does not carry http requests, which then go direct.
    RecordingProxy httpsOnly;
    ScopedEnv set(EnvVars{{"HTTPS_PROXY", httpsOnly.url()}});
    ASSERT_TRUE(getJSONValue(origin.url("/doc")));
    EXPECT_TRUE(httpsOnly.requestLines().empty());
}

TEST_F(HttpTest, NoProxyListDecidesWhichHostsGoDirect) {
    TestServer origin;
    origin.serve("/doc", "{}", "application/json");
    origin.start();
    const std::string port = std::to_string(origin.port());
    struct Case {
        std::string noProxy;
        std::string host;
        bool viaProxy;
    };
    const std::vector<Case> cases = {
        {"", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", false},
        {"127.0.0.0/8", "127.0.0.1", false},
        {"10.0.0.0/8", "127.0.0.1", true},
        // A range without its prefix length is no range: it must not take in every address.
        {"10.0.0.0/", "127.0.0.1", true},
        {"0.0.0.0/", "127.0.0.1", true},
        {"127.0.0.1:" + port, "127.0.0.1", false},
        {"127.0.0.1:1", "127.0.0.1", true},
        // "localhost" names a host; it does not stand for the loopback address.
        {"localhost", "127.0.0.1", true},
        {"localhost", "localhost", false},
        {"*", "127.0.0.1", false},
        {" example.com , 127.0.0.1 ", "127.0.0.1", false},
        {"LOCALHOST", "localhost", false},
        {".localhost", "localhost", true},
        {"host", "localhost", true},
    };
    for (const Case& c : cases) {
        RecordingProxy proxy;
        ScopedEnv set(EnvVars{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", c.noProxy}});
        auto got = getJSONValue(fmt::format("http://{}:{}/doc", c.host, port));
        EXPECT_TRUE(got) << "NO_PROXY=" << c.noProxy << " host " << c.host << ": "
                         << (got ? "" : got.error().message());
        EXPECT_EQ(proxy.requestLines().size(), c.viaProxy ? 1u : 0u) << "NO_PROXY=" << c.noProxy << " host " << c.host;
    }
}

TEST_F(HttpTest, NoProxyDomainEntriesMatchSubdomains) {
    // Names under .test resolve nowhere, so a request that goes direct fails and the proxy sees nothing.
    struct Case {
        std::string noProxy;
        std::string host;
        bool viaProxy;
    };
    const std::vector<Case> cases = {
        {"origin.test", "origin.test", false}, {"test", "origin.test", false},
        {".test", "origin.test", false},       {"*.test", "origin.test", false},
        {".origin.test", "origin.test", true}, {"rigin.test", "origin.test", true},
        {"other.test", "origin.test", true},
    };
    timings().connectTimeout = 3s;  // a resolver that cannot answer must not hold the test up
    TestServer origin;
    origin.serve("/doc", "{}", "application/json");
    origin.start();
    for (const Case& c : cases) {
        RecordingProxy proxy;
        ScopedEnv set(EnvVars{{"http_proxy", proxy.url()}, {"no_proxy", c.noProxy}});
        auto got = getJSONValue(fmt::format("http://{}:{}/doc", c.host, origin.port()));
        EXPECT_EQ(got.has_value(), c.viaProxy) << "no_proxy=" << c.noProxy;
        EXPECT_EQ(proxy.requestLines().size(), c.viaProxy ? 1u : 0u) << "no_proxy=" << c.noProxy;
    }
}

TEST_F(HttpTest, ProxyVariablesAreReadOncePerProcess) {
    TestServer origin;
    origin.serve("/doc", "{}", "application/json");
    origin.start();
    RecordingProxy proxy;
    ScopedEnv set(EnvVars{{"HTTP_PROXY", proxy.url()}});
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // changed behind the client's back: not seen
    auto got = getJSONValue(fmt::format("http://origin.test:{}/doc", origin.port()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(proxy.requestLines().size(), 1u);
}

TEST_F(HttpTest, ProxyCredentialsAreUsedButNeverShown) {
    TestServer origin;
    origin.serve("/doc", "{}", "application/json");
    origin.start();
    RecordingProxy proxy;
    {
        ScopedEnv set(EnvVars{{"HTTP_PROXY", fmt::format("http://tarn:s3cret%21pw@127.0.0.1:{}", proxy.port())}});
        ASSERT_TRUE(getJSONValue(fmt::format("http://origin.test:{}/doc", origin.port())));
    }
    ASSERT_EQ(proxy.authorizations().size(), 1u);
    EXPECT_EQ(proxy.authorizations()[0], "Basic dGFybjpzM2NyZXQhcHc=");  // tarn:s3cret!pw

    // A proxy that is not there: the error names the failure, never the password.
    timings().connectTimeout = 3s;
    int deadPort;
    {
        TestServer gone;
        gone.start();
        deadPort = gone.port();
    }
    for (std::string proxyURL : {fmt::format("http://tarn:s3cret%21pw@127.0.0.1:{}", deadPort),
                                 fmt::format("http://tarn:s3cret%21pw@no-such-proxy.test:{}", deadPort)}) {
        ScopedEnv set(EnvVars{{"HTTP_PROXY", proxyURL}});
        auto got = getJSONValue(fmt::format("http://origin.test:{}/doc", origin.port()));
        ASSERT_FALSE(got);
        for (const Error* e = &got.error(); e; e = e->cause()) {
            EXPECT_EQ(e->message().find("s3cret"), std::string::npos) << e->message();
        }
    }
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

TEST_F(HttpTest, ACompleteValueComesBackAtOnceWhenTheRestOfTheStatedLengthNeverComes) {
    // The server states more than it sends and holds the connection: the value is complete, so
    // waiting for the rest would only run down the deadline.
    timings().jsonDeadline = 30s;
    TestServer server;
    const std::string value = R"({"name":"held"})";
    server.serveStalling("/held", value + std::string(2000, ' '), value.size());
    server.serve("/next", R"({"name":"next"})", "application/json");
    server.start();
    const auto started = std::chrono::steady_clock::now();
    auto got = getJSONValue(server.url("/held"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["name"], "held");
    EXPECT_LT(took, 5s);
    // That connection is not handed on half-read: the next request gets a clean exchange.
    auto next = getJSONValue(server.url("/next"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ((*next)["name"], "next");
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
