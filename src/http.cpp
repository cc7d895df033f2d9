#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "cabundle.hpp"
#include "httpinternal.hpp"
#include "text.hpp"
#include "timings.hpp"

// How the client is put together, and why:
//  - Connection reuse: a small pool of transfer handles (an easy handle inside its own multi handle).
//    A connection stays in the cache of the multi that opened it, so a worker that takes a handle
//    back from the pool reuses that handle's open connection to the host. The pool keeps at most
//    maxIdleHandles handles; each handle runs one request at a time, so it never holds two idle
//    connections to one host, and no host ever has more than maxIdleHandles idle connections.
//    Handles outlive the threads that use them, so the eight asset workers of one stage hand their
//    connections on to the next stage.
//  - DNS answers and TLS sessions are shared between all handles through one CURLSH.
//  - Redirects are followed here rather than by libcurl, so that each hop gets its own proxy choice
//    (an http URL may redirect to https), its own response-header timeout, and the limit of ten
//    requests in one chain.
//  - libcurl's connect timeout covers resolving, TCP set-up and the TLS handshake together (and the
//    proxy's CONNECT), so timings().connectTimeout bounds the TLS handshake as well.
//  - Our own transfer loop (multi_perform + poll) wakes at least every pollStep to look at the
//    cancellation handle and the response-header timeout, which libcurl has no option for.

namespace {

constexpr int maxRequestsPerChain = 10;
constexpr size_t maxIdleHandles = 8;
constexpr long maxConnectsPerHandle = 8;
constexpr long transferBufferSize = 128 * 1024;
constexpr auto pollStep = std::chrono::milliseconds(50);
constexpr int64_t maxDiscardedRedirectBody = 1 << 20;
constexpr size_t bodyBlockSize = 1 << 20;

using SteadyClock = std::chrono::steady_clock;

std::string formatDuration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return fmt::format("{} с", d.count() / 1000);
    return fmt::format("{} мс", d.count());
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Proxy settings: read once from the environment, the first non-empty of the upper- and the
// lower-case name, the way Go programs do.

struct ProxyEnv {
    std::string http;
    std::string https;
    std::string noProxy;
};

std::string getEnvAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return {};
}

ProxyEnv readProxyEnv() {
    return ProxyEnv{getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
                    getEnvAny("NO_PROXY", "no_proxy")};
}

std::mutex proxyLock;
std::optional<ProxyEnv> proxyEnvCache;

ProxyEnv proxyEnv() {
    std::lock_guard lock(proxyLock);
    if (!proxyEnvCache)
        proxyEnvCache = readProxyEnv();
    return *proxyEnvCache;
}

std::mutex trustLock;
std::string trustedCAFile;  // tests only

std::string testCAFile() {
    std::lock_guard lock(trustLock);
    return trustedCAFile;
}

// An IP literal as bytes (4 or 16), or empty.
std::vector<unsigned char> parseIP(std::string_view text) {
    std::string s(text);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1)
        return {buf, buf + 4};
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        // An IPv4-mapped address compares as IPv4.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(buf, mapped, 12) == 0)
            return {buf + 12, buf + 16};
        return {buf, buf + 16};
    }
    return {};
}

bool inNetwork(const std::vector<unsigned char>& ip, std::string_view cidr) {
    size_t slash = cidr.find('/');
    auto net = parseIP(cidr.substr(0, slash));
    if (net.empty() || net.size() != ip.size())
        return false;
    std::string_view prefix = cidr.substr(slash + 1);
    if (prefix.empty())
        return false;  // "10.0.0.0/" is no range at all, least of all every address
    int bits = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9')
            return false;
        bits = bits * 10 + (c - '0');
        if (bits > 128)
            return false;
    }
    if (bits > int(ip.size() * 8))
        return false;
    for (int i = 0; i < bits; ++i) {
        int mask = 0x80 >> (i % 8);
        if ((ip[i / 8] & mask) != (net[i / 8] & mask))
            return false;
    }
    return true;
}

} // namespace

// NO_PROXY entries: "*", an IP, a CIDR range, "host", ".domain" / "*.domain" (subdomains only),
// each optionally with ":port". "host" also matches its subdomains.
bool httpwire::noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
    std::string h = lowerASCII(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    auto hostIP = parseIP(h);
    for (std::string_view raw : splitAll(noProxy, ',')) {
        std::string entry = lowerASCII(trimSpace(raw));
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        if (entry.find('/') != std::string::npos) {
            if (!hostIP.empty() && inNetwork(hostIP, entry))
                return true;
            continue;
        }
        if (auto ip = parseIP(entry); !ip.empty()) {
            if (ip == hostIP)
                return true;
            continue;
        }
        std::string entryHost = entry;
        std::string entryPort;
        if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
            entryHost = entry.substr(0, colon);
            entryPort = entry.substr(colon + 1);
        } else if (entry.front() == '[' && entry.find("]:") != std::string::npos) {
            size_t close = entry.find("]:");
            entryHost = entry.substr(0, close + 1);
            entryPort = entry.substr(close + 2);
        }
        if (!entryPort.empty() && entryPort != port)
            continue;
        if (auto ip = parseIP(entryHost); !ip.empty()) {
            if (ip == hostIP)
                return true;
            continue;
        }
        if (entryHost.starts_with("*."))
            entryHost = entryHost.substr(1);
        if (entryHost.starts_with(".")) {
            if (h.ends_with(entryHost))
                return true;
        } else if (h == entryHost || h.ends_with("." + entryHost)) {
            return true;
        }
    }
    return false;
}

namespace {

// ---------------------------------------------------------------------------------------------
// URLs.

struct ParsedURL {
    std::string scheme;
    std::string host;
    std::string port;  // the explicit port or the scheme's default
};

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out)
        return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// wire is the URL as it will be sent (escaped); url the one given, for the message.
Result<ParsedURL> parseURL(const std::string& wire, const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u)
        return fail("curl_url: out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, wire.c_str(), 0); rc != CURLUE_OK)
        return failf("parse {}: {}", goQuote(redactURL(url)), curl_url_strerror(rc));
    ParsedURL p;
    p.scheme = lowerASCII(urlPart(u.get(), CURLUPART_SCHEME));
    p.host = urlPart(u.get(), CURLUPART_HOST);
    p.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return p;
}

} // namespace

// A URL typed by a player or written in a document may hold a space or a non-ASCII file name. Such a
// URL is sent with those bytes escaped, as browsers and lenient HTTP clients do, rather than refused.
std::string httpwire::escapeURL(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);  // no URL the client could send; the parser says why
    size_t rest = url.find_first_of("/?#", scheme + 3);
    if (rest == std::string_view::npos)
        return std::string(url);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out(url.substr(0, rest));
    out.reserve(url.size());
    for (char c : url.substr(rest)) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Takes user:password out of a URL for messages.
std::string redact(std::string_view url) {
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::string(url);
    size_t authStart = schemeEnd + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos)
        authEnd = url.size();
    std::string_view authority = url.substr(authStart, authEnd - authStart);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, authStart));
    out += userinfo.substr(0, colon);
    out += ":xxxxx";
    out += url.substr(authStart + at);
    return out;
}

// The credentials of a proxy URL, in every spelling that could turn up in a message.
std::vector<std::string> proxySecrets(const std::string& proxyURL) {
    std::vector<std::string> secrets;
    size_t schemeEnd = proxyURL.find("://");
    size_t authStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t at = proxyURL.find('@', authStart);
    if (at == std::string::npos || proxyURL.find('/', authStart) < at)
        return secrets;
    std::string userinfo = proxyURL.substr(authStart, at - authStart);
    secrets.push_back(userinfo);
    size_t colon = userinfo.find(':');
    if (colon != std::string::npos && colon + 1 < userinfo.size()) {
        std::string password = userinfo.substr(colon + 1);
        secrets.push_back(password);
        int len = 0;
        if (char* decoded = curl_easy_unescape(nullptr, password.c_str(), int(password.size()), &len)) {
            secrets.emplace_back(decoded, size_t(len));
            curl_free(decoded);
        }
    }
    return secrets;
}

std::string scrub(std::string message, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        for (size_t pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + 5))
            message.replace(pos, secret.size(), "xxxxx");
    }
    return message;
}

// ---------------------------------------------------------------------------------------------
// Process-wide libcurl state: global init, the share for DNS and TLS sessions, the handle pool.

class Shared {
public:
    Shared() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Lives until the process ends: workers may still hold handles while static destructors run.
    ~Shared() = delete;

    CURLSH* share() const { return share_; }

    struct Handle {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };

    Handle acquire() {
        {
            std::lock_guard lock(poolLock_);
            if (!idle_.empty()) {
                Handle h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        Handle h{curl_easy_init(), curl_multi_init()};
        curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, maxConnectsPerHandle);
        return h;
    }

    void release(Handle h) {
        httpwire::releaseRequestPointers(h.easy);
        {
            std::lock_guard lock(poolLock_);
            if (idle_.size() < maxIdleHandles) {
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h.easy);
        curl_multi_cleanup(h.multi);
    }

    void closeIdle() {
        std::vector<Handle> idle;
        {
            std::lock_guard lock(poolLock_);
            idle.swap(idle_);
        }
        for (Handle h : idle) {
            curl_easy_cleanup(h.easy);
            curl_multi_cleanup(h.multi);
        }
    }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks_[size_t(data) % lockCount].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks_[size_t(data) % lockCount].unlock();
    }

    static constexpr size_t lockCount = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, lockCount> locks_;
    CURLSH* share_ = nullptr;
    std::mutex poolLock_;
    std::vector<Handle> idle_;
};

Shared& shared() {
    static Shared* instance = new Shared();
    return *instance;
}

// Returns a handle to the pool on every way out.
class PooledHandle {
public:
    PooledHandle() : h_(shared().acquire()) {}
    ~PooledHandle() { shared().release(h_); }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* easy() const { return h_.easy; }
    CURLM* multi() const { return h_.multi; }

private:
    Shared::Handle h_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Response header lines.

std::optional<int64_t> httpwire::parseContentLength(std::string_view value) {
    if (value.empty())
        return std::nullopt;
    int64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10)
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

httpwire::HeaderLine httpwire::readHeaderLine(std::string_view line, ResponseHead& head) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        head = ResponseHead{};
        size_t space = line.find(' ');
        if (space != std::string_view::npos)
            head.statusLine = std::string(trimSpace(line.substr(space + 1)));
        int code = 0;
        size_t digits = 0;
        while (digits < head.statusLine.size() && digits < 3 &&
               std::isdigit(static_cast<unsigned char>(head.statusLine[digits])))
            code = code * 10 + (head.statusLine[digits++] - '0');
        head.status = digits == 3 && code >= 100 ? code : 0;  // "010" is no status code
        return HeaderLine::status;
    }
    if (line.empty())
        return HeaderLine::end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return HeaderLine::field;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (equalsIgnoreASCIICase(name, "Content-Length")) {
        if (auto length = parseContentLength(value))
            head.contentLength = length;
    } else if (equalsIgnoreASCIICase(name, "Content-Encoding")) {
        head.encoded = !value.empty() && !equalsIgnoreASCIICase(value, "identity");
    } else if (equalsIgnoreASCIICase(name, "Location")) {
        head.hasLocation = !value.empty();
    }
    return HeaderLine::field;
}

void httpwire::releaseRequestPointers(void* easy) {
    // A reset keeps the handle's connections, DNS entries and TLS sessions; it forgets the options,
    // among them the error buffer and the callback data of the request that has just ended.
    curl_easy_reset(static_cast<CURL*>(easy));
}

namespace {

// ---------------------------------------------------------------------------------------------
// One request of a redirect chain.

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
    const HttpGetOptions* options = nullptr;
    const BodySink* sink = nullptr;
    CURL* easy = nullptr;

    // The response currently being received (a 1xx block is replaced by what follows it).
    httpwire::ResponseHead head;

    std::optional<SteadyClock::time_point> sentAt;  // request handed to the connection
    bool headersDone = false;                        // a complete non-1xx header block arrived
    bool redirect = false;                           // that block is a redirect we follow
    bool responded = false;                          // onResponse has seen the final response
    bool sinkDone = false;                           // the sink has all it wants
    int64_t discarded = 0;
    std::optional<Error> callerError;
    // An exception caught inside a callback: it must not unwind through libcurl's C frames, so the
    // callback aborts the transfer and the request ends with it as its error.
    std::exception_ptr thrown;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    HttpResponse response() const {
        return HttpResponse{head.status, head.statusLine, head.encoded ? std::nullopt : head.contentLength};
    }

    // Returns false to abort the transfer.
    bool finishHeaders() {
        if (head.status >= 100 && head.status < 200)
            return true;  // informational: the real response follows
        headersDone = true;
        redirect = isFollowedRedirect(head.status) && head.hasLocation;
        if (redirect)
            return true;
        responded = true;
        if (options->onResponse) {
            if (auto st = options->onResponse(response()); !st) {
                callerError = st.error();
                return false;
            }
        }
        return true;
    }

    // Runs the body of a libcurl callback; an exception becomes the abort value.
    template <class R, class F>
    static R guarded(void* self, R abortValue, F&& body) noexcept {
        auto* hop = static_cast<Hop*>(self);
        try {
            return body(*hop);
        } catch (...) {
            hop->thrown = std::current_exception();
            return abortValue;
        }
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) noexcept {
        const size_t n = size * count;
        return guarded(self, size_t(0), [&](Hop& hop) -> size_t {
            if (hop.headersDone)
                return n;  // trailers of a chunked body
            switch (httpwire::readHeaderLine(std::string_view(data, n), hop.head)) {
            case httpwire::HeaderLine::end:
                return hop.finishHeaders() ? n : 0;
            case httpwire::HeaderLine::status:
            case httpwire::HeaderLine::field:
                return n;
            }
            return n;
        });
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) noexcept {
        const size_t n = size * count;
        return guarded(self, size_t(0), [&](Hop& hop) -> size_t {
            if (!hop.responded) {
                // The body of a redirect: read it away so the connection can be reused, within reason.
                hop.discarded += int64_t(n);
                return hop.discarded > maxDiscardedRedirectBody ? 0 : n;
            }
            if (hop.sinkDone)
                return n;
            auto more = (*hop.sink)(std::string_view(data, n));
            if (!more) {
                hop.callerError = more.error();
                return 0;
            }
            if (*more)
                return n;
            hop.sinkDone = true;
            // The connection stays for reuse only when the whole stated body is already in (the
            // stated length counts the bytes on the wire, before any gzip decoding). Waiting for a
            // rest that may never come would hold the caller up for nothing, so otherwise the
            // transfer ends here, which closes the connection.
            if (hop.head.contentLength) {
                curl_off_t wire = 0;
                curl_easy_getinfo(hop.easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
                if (int64_t(wire) >= *hop.head.contentLength)
                    return n;
            }
            return 0;
        });
    }

    static int onPrereq(void* self, char*, char*, int, int) noexcept {
        return guarded(self, int(CURL_PREREQFUNC_ABORT), [](Hop& hop) -> int {
            hop.sentAt = SteadyClock::now();
            return CURL_PREREQFUNC_OK;
        });
    }
};

void configure(CURL* easy, Hop& hop, const std::string& url, const std::string& proxy,
               std::optional<std::chrono::milliseconds> remaining) {
    const Timings& t = timings();
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared().share());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(t.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, transferBufferSize);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (std::string ca = testCAFile(); !ca.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else {
        useSystemTrustStore(easy);
    }
    // An explicit proxy (or "" for none) and an empty exception list keep libcurl away from the
    // environment: the choice was made by us, once per process.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!hop.options->userAgent.empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, hop.options->userAgent.c_str());
    if (remaining)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, remaining->count())));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Hop::onPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
}

std::string chooseProxy(const ParsedURL& url) {
    ProxyEnv env = proxyEnv();
    const std::string& proxy = url.scheme == "https" ? env.https : env.http;
    if (proxy.empty() || httpwire::noProxyMatches(env.noProxy, url.host, url.port))
        return {};
    if (proxy.find("://") == std::string::npos)
        return "http://" + proxy;
    return proxy;
}

// Our own reasons to end a transfer early.
enum class Interrupt { none, cancelled, headerTimeout };

struct HopOutcome {
    CURLcode code = CURLE_OK;
    Interrupt interrupt = Interrupt::none;
    std::optional<Error> loopError;
};

HopOutcome runTransfer(const PooledHandle& handle, Hop& hop) {
    HopOutcome out;
    const auto headerTimeout = timings().headerTimeout;
    CURLM* multi = handle.multi();
    curl_multi_add_handle(multi, handle.easy());
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            out.loopError = Error(fmt::format("curl_multi_perform: {}", curl_multi_strerror(mc)));
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy())
                    out.code = msg->data.result;
            break;
        }
        if (hop.options->cancel && hop.options->cancel->cancelled()) {
            out.interrupt = Interrupt::cancelled;
            break;
        }
        if (hop.sentAt && !hop.headersDone && SteadyClock::now() - *hop.sentAt > headerTimeout) {
            out.interrupt = Interrupt::headerTimeout;
            break;
        }
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, int(pollStep.count()), nullptr); mc != CURLM_OK) {
            out.loopError = Error(fmt::format("curl_multi_poll: {}", curl_multi_strerror(mc)));
            break;
        }
    }
    // Removing an unfinished transfer closes its connection; a finished one goes back to the cache.
    curl_multi_remove_handle(multi, handle.easy());
    return out;
}

} // namespace

std::string redactURL(std::string_view url) { return redact(url); }

void reloadProxyEnvironmentForTest() {
    std::lock_guard lock(proxyLock);
    proxyEnvCache = readProxyEnv();
}

void closeIdleConnections() { shared().closeIdle(); }

void setTrustedCAFileForTest(const std::string& pemPath) {
    std::lock_guard lock(trustLock);
    trustedCAFile = pemPath;
}

HttpExchange httpGet(const std::string& url, const HttpGetOptions& options, const BodySink& sink) {
    HttpExchange ex;
    std::string hopURL = httpwire::escapeURL(url);
    auto parsed = parseURL(hopURL, url);
    if (!parsed) {
        ex.failure = HttpExchange::Failure::badRequest;
        ex.error = parsed.error();
        return ex;
    }

    const auto started = SteadyClock::now();
    PooledHandle handle;
    ParsedURL hopParsed = *parsed;

    for (int request = 1;; ++request) {
        if (hopParsed.scheme != "http" && hopParsed.scheme != "https") {
            ex.failure = HttpExchange::Failure::noResponse;
            ex.error = Error(fmt::format("unsupported protocol scheme {}", goQuote(hopParsed.scheme)));
            return ex;
        }
        std::optional<std::chrono::milliseconds> remaining;
        if (options.deadline) {
            remaining = *options.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
            if (remaining->count() <= 0) {
                ex.failure = HttpExchange::Failure::noResponse;
                ex.error = Error(fmt::format("срок запроса ({}) истёк", formatDuration(*options.deadline)));
                return ex;
            }
        }

        const std::string proxy = chooseProxy(hopParsed);
        Hop hop;
        hop.options = &options;
        hop.sink = &sink;
        hop.easy = handle.easy();
        configure(handle.easy(), hop, hopURL, proxy, remaining);
        HopOutcome outcome = runTransfer(handle, hop);

        auto failWith = [&](Error e) {
            ex.failure = hop.responded ? HttpExchange::Failure::body : HttpExchange::Failure::noResponse;
            ex.error = Error(scrub(e.message(), proxySecrets(proxy)));
            if (hop.responded)
                ex.response = hop.response();
            return ex;
        };

        if (hop.thrown) {
            std::string what = "неизвестное исключение";
            try {
                std::rethrow_exception(hop.thrown);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            return failWith(Error(fmt::format("ответ не обработан: {}", what)));
        }
        if (hop.callerError) {
            ex.failure = HttpExchange::Failure::caller;
            ex.error = *hop.callerError;
            ex.response = hop.response();
            return ex;
        }
        if (outcome.loopError)
            return failWith(*outcome.loopError);
        if (outcome.interrupt == Interrupt::cancelled)
            return failWith(Error("запрос отменён"));
        if (outcome.interrupt == Interrupt::headerTimeout)
            return failWith(Error(fmt::format("сервер не прислал заголовки ответа за {}", formatDuration(timings().headerTimeout))));
        if (hop.sinkDone) {
            ex.response = hop.response();
            return ex;
        }
        if (outcome.code != CURLE_OK && !(hop.redirect && outcome.code == CURLE_WRITE_ERROR)) {
            std::string message = hop.errorBuffer[0] ? std::string(hop.errorBuffer) : curl_easy_strerror(outcome.code);
            if (auto missing = missingTrustStoreMessage(outcome.code); missing && testCAFile().empty())
                message = *missing;
            return failWith(Error(message));
        }
        if (!hop.headersDone)
            return failWith(Error("ответ без заголовков"));

        if (!hop.redirect) {
            ex.response = hop.response();
            return ex;
        }

        // A redirect: the next request of the chain, if the chain may grow.
        if (request >= maxRequestsPerChain) {
            ex.failure = HttpExchange::Failure::noResponse;
            ex.error = Error(fmt::format("остановлено после {} перенаправлений", maxRequestsPerChain));
            return ex;
        }
        char* next = nullptr;
        if (curl_easy_getinfo(handle.easy(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
            ex.failure = HttpExchange::Failure::noResponse;
            ex.error = Error(fmt::format("перенаправление {} без пригодного адреса", goQuote(hop.head.statusLine)));
            return ex;
        }
        hopURL = httpwire::escapeURL(next);
        auto nextParsed = parseURL(hopURL, next);
        if (!nextParsed) {
            ex.failure = HttpExchange::Failure::noResponse;
            ex.error = nextParsed.error();
            return ex;
        }
        hopParsed = *nextParsed;
    }
}

// ---------------------------------------------------------------------------------------------
// JSON documents.

bool httpwire::FirstValueScanner::isDelimiter(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

std::optional<size_t> httpwire::FirstValueScanner::feed(std::string_view piece) {
    static constexpr unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        const size_t at = seen_++;
        switch (mode_) {
        case Mode::before:
            // The decoder skips a byte-order mark at the very start, so the scanner does too.
            if (at < 3 && static_cast<unsigned char>(c) == bom[at] && depth_ == int64_t(at)) {
                ++depth_;
                continue;
            }
            depth_ = 0;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                continue;
            if (c == '{' || c == '[') {
                mode_ = Mode::container;
                depth_ = 1;
            } else if (c == '"') {
                mode_ = Mode::string;
            } else if (isDelimiter(c)) {
                return i + 1;
            } else {
                mode_ = Mode::scalar;
            }
            continue;
        case Mode::container:
            if (inString_) {
                inString_ = stillInJsonString(c, escaped_);
            } else if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                if (--depth_ == 0)
                    return i + 1;
            }
            continue;
        case Mode::string:
            if (!stillInJsonString(c, escaped_))
                return i + 1;
            continue;
        case Mode::scalar:
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || isDelimiter(c))
                return i;
            continue;
        }
    }
    return std::nullopt;
}

namespace {

// Walks the blocks of a BodyBuffer for the decoder, byte by byte, without joining them.
class BlockIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BlockIterator() = default;
    BlockIterator(const std::vector<std::string>* blocks, size_t block) : blocks_(blocks), block_(block) { skipEmpty(); }

    reference operator*() const { return (*blocks_)[block_][offset_]; }
    BlockIterator& operator++() {
        if (++offset_ == (*blocks_)[block_].size()) {
            offset_ = 0;
            ++block_;
            skipEmpty();
        }
        return *this;
    }
    BlockIterator operator++(int) {
        BlockIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const BlockIterator& o) const { return block_ == o.block_ && offset_ == o.offset_; }

private:
    void skipEmpty() {
        while (block_ < blocks_->size() && (*blocks_)[block_].empty())
            ++block_;
    }
    const std::vector<std::string>* blocks_ = nullptr;
    size_t block_ = 0;
    size_t offset_ = 0;
};

} // namespace

httpwire::BodyBuffer::BodyBuffer(size_t firstBlock) : firstBlock_(firstBlock) {}

void httpwire::BodyBuffer::append(std::string_view bytes) {
    received_ += bytes.size();
    size_t keep = 0;  // start of the bytes not stored yet
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString_) {
            inString_ = stillInJsonString(c, escaped_);
            continue;
        }
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space && afterSpace_) {
            store(bytes.substr(keep, i - keep));
            keep = i + 1;
            continue;
        }
        afterSpace_ = space;
        inString_ = c == '"';
    }
    store(bytes.substr(keep));
}

void httpwire::BodyBuffer::store(std::string_view bytes) {
    while (!bytes.empty()) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            // Each block is allocated once at its final size, so nothing already read is ever copied.
            const size_t capacity = blocks_.empty() && firstBlock_ ? firstBlock_ : bodyBlockSize;
            blocks_.emplace_back().reserve(capacity);
        }
        std::string& block = blocks_.back();
        size_t n = std::min(bytes.size(), block.capacity() - block.size());
        block.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
}

Result<nlohmann::json> httpwire::BodyBuffer::parse() const {
    try {
        return nlohmann::json::parse(BlockIterator(&blocks_, 0), BlockIterator(&blocks_, blocks_.size()));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Result<nlohmann::json> httpwire::decodeFirstValue(std::string_view body) {
    FirstValueScanner scanner;
    if (auto end = scanner.feed(body))
        body = body.substr(0, *end);
    BodyBuffer buffer(body.size());
    buffer.append(body);
    return buffer.parse();
}

Result<nlohmann::json> getJSONValue(const std::string& url) {
    std::optional<httpwire::BodyBuffer> body;
    httpwire::FirstValueScanner scanner;
    bool tooLarge = false;

    HttpGetOptions options;
    options.userAgent = "tarnwick-launcher/1.0";
    options.deadline = timings().jsonDeadline;
    // Anything but 200 ends the exchange before its body is read.
    options.onResponse = [&](const HttpResponse& response) -> Status {
        if (response.status != 200)
            return failf("{}: сервер ответил {}", redactURL(url), response.statusLine);
        // A stated length sizes the buffer once; a document can still end before it.
        size_t first = 0;
        if (response.contentLength && *response.contentLength <= maxJSONDocument)
            first = size_t(*response.contentLength);
        body.emplace(first);
        return {};
    };
    BodySink sink = [&](std::string_view chunk) -> Result<bool> {
        auto end = scanner.feed(chunk);
        if (end)
            chunk = chunk.substr(0, *end);
        if (int64_t(body->received() + chunk.size()) > maxJSONDocument) {
            tooLarge = true;
            return false;
        }
        body->append(chunk);
        return !end;
    };

    HttpExchange ex = httpGet(url, options, sink);
    switch (ex.failure) {
    case HttpExchange::Failure::none:
        break;
    case HttpExchange::Failure::badRequest:
    case HttpExchange::Failure::caller:
        return fail(*ex.error);
    case HttpExchange::Failure::noResponse:
        return fail(Error::prefixed(redactURL(url), *ex.error));
    case HttpExchange::Failure::body:
        // The response was there and the body broke off (the deadline, a reset): that is what the
        // decoder would have run into, so it comes back as it is.
        return fail(*ex.error);
    }
    if (tooLarge)
        return failf("{}: документ больше {} МБ, читать его не стану", redactURL(url), maxJSONDocument >> 20);
    if (!body)
        body.emplace(0);
    return body->parse();
}
