// Proxies from the environment, through real proxies and servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "http.hpp"
#include "http_fixture.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "proxy.hpp"
#include "testutil.hpp"
#include "text.hpp"
#include "timings.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

namespace {

class Proxy : public HttpTest {};

} // namespace

// ---------------------------------------------------------------------------------------------
// Proxies from the environment.

TEST_F(Proxy, HttpProxyVariableInEitherCaseCarriesHttpRequests) {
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

TEST_F(Proxy, HttpsProxyVariableInEitherCaseTunnelsHttpsRequests) {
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

TEST_F(Proxy, TunnelledRequestStillVerifiesTheOrigin) {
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

TEST_F(Proxy, UpperCaseProxyVariableWinsAndEachSchemeHasItsOwn) {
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

TEST_F(Proxy, NoProxyListDecidesWhichHostsGoDirect) {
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

TEST_F(Proxy, NoProxyDomainEntriesMatchSubdomains) {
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

TEST_F(Proxy, ProxyVariablesAreReadOncePerProcess) {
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

TEST_F(Proxy, ProxyCredentialsAreUsedButNeverShown) {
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
