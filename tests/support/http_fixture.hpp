#pragma once
// In-process servers for tests that talk HTTP for real over 127.0.0.1: a plain or TLS server on an
// ephemeral port with per-path handlers and ready-made faults (stalling body, withheld headers,
// endless body, gzip, redirects), a recording forward proxy with CONNECT, and a self-signed
// certificate generated on the spot.
//
// Usage: construct, add routes, start(), then use url("/path"). Handlers that wait must wait through
// sleepFor(), which returns early when the server stops, so that no test hangs in its teardown.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testutil.hpp"

namespace testhttp {

using namespace std::chrono_literals;

// A key and a self-signed certificate (also usable as its own CA) for localhost, origin.test and
// 127.0.0.1.
struct TestCertificate {
    std::string certPem;
    std::string keyPem;
    std::string certPath;  // certPem written to a file
};
// Writes cert.pem into dir.
TestCertificate makeSelfSignedCertificate(const std::string& dir);

struct RecordedRequest {
    std::string method;
    std::string path;       // as the server decoded it
    std::string target;     // the request target as sent, escapes and query included
    std::string userAgent;  // empty when the header was absent
    bool hadUserAgent = false;
    std::string acceptEncoding;
    std::string host;
    std::string version;  // "HTTP/1.1"
    int remotePort = 0;   // tells connections apart
};

class TestServer {
public:
    TestServer();                                     // plain HTTP
    explicit TestServer(const TestCertificate& cert);  // HTTPS with that certificate
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Add routes before start().
    httplib::Server& raw() { return *server_; }
    void start();
    void stop();

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    // 200 with a stated length.
    void serve(const std::string& path, std::string body, std::string contentType = "application/octet-stream");
    // 200, the body gzip-coded by us (so no stated length of the decoded body).
    void serveGzip(const std::string& path, const std::string& body);
    // Any status, with httplib's standard reason phrase.
    void serveStatus(const std::string& path, int status, std::string body = "");
    void redirect(const std::string& path, const std::string& location, int status = 302);
    // States totalLength, sends the first sentBytes of body, then stops writing until the server stops.
    // With stallFirst = n, only the first n requests stall; later ones get the whole body.
    void serveStalling(const std::string& path, std::string body, size_t sentBytes, int stallFirst = 1000000);
    // States the whole length, sends the first sentBytes, then closes the connection.
    void serveTruncated(const std::string& path, std::string body, size_t sentBytes);
    // Sends no status line or header for delay, then 200 with body.
    void withholdHeaders(const std::string& path, std::chrono::milliseconds delay, std::string body = "{}");
    // Sends head first, then filler for ever (chunked), a little at a time, until the client goes.
    void serveEndless(const std::string& path, std::string head, std::string filler = " ",
                      std::chrono::milliseconds pause = 1ms);

    // Sleeps in a handler; false when the server is stopping.
    bool sleepFor(std::chrono::milliseconds d) const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    int hits(const std::string& path) const { return int(requests(path).size()); }

private:
    void init();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    std::atomic<bool> stopping_{false};
    mutable std::mutex recordLock_;
    std::vector<RecordedRequest> recorded_;
    std::map<std::string, std::shared_ptr<std::atomic<int>>> counters_;
};

// A forward proxy that records the request line of every request it gets. It tunnels CONNECT and
// forwards absolute-form requests (one per connection); every host name is reached at 127.0.0.1 on
// the port the request names, so test origins can carry made-up names such as origin.test.
class RecordingProxy {
public:
    RecordingProxy();
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    std::vector<std::string> requestLines() const;
    // Proxy-Authorization values seen, in order.
    std::vector<std::string> authorizations() const;

private:
    void acceptLoop();
    void serveClient(int client);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<std::string> lines_;
    std::vector<std::string> auths_;
};

std::string gzipCompress(const std::string& data);
// Deterministic bytes of a given size (not compressible to nothing, unlike zeros).
std::string patternBytes(size_t size, unsigned seed = 1);
// Lower-case hex digests of a string.
std::string sha1Hex(const std::string& data);
std::string sha256Hex(const std::string& data);

// Sets or removes environment variables for the life of the object and restores them after.
using EnvVars = std::map<std::string, std::optional<std::string>>;
class ScopedEnv {
public:
    // Also has the client read the proxy variables again, now and at the end, as the launcher does at
    // its start.
    explicit ScopedEnv(EnvVars vars);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The variables under which the client trusts cert and nothing else, the way a player points the
// launcher at other roots: SSL_CERT_FILE names it, SSL_CERT_DIR a directory that does not exist.
EnvVars trustOnly(const TestCertificate& cert);

} // namespace testhttp

namespace testhttp {

// Sends the launcher's standard output and error (writeStdout, logf, progress lines) into a file
// for the life of the object.
class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string text() const;

private:
    std::string path_;
    int fd_ = -1;
};

// Saves timings() and puts them back on destruction, so a test can shorten any wait.
class ScopedTimings {
public:
    ScopedTimings();
    ~ScopedTimings();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The variables a request may take a proxy from, all unset.
inline const std::map<std::string, std::optional<std::string>> noProxyVariables = {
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

} // namespace testhttp
