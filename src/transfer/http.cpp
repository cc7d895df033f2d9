#include "http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cabundle.hpp"
#include "engine.hpp"
#include "httpinternal.hpp"
#include "proxy.hpp"
#include "text.hpp"
#include "timings.hpp"

// How the client is put together, and why:
//  - Every request runs in the one transfer engine (engine.hpp), whose connection cache serves the
//    whole process: requests to one host share its connections, all of them on one HTTP/2 connection
//    when the server speaks it. Easy handles carry no connection of their own, so a few idle ones are
//    kept only to spare their set-up.
//  - HTTPS offers h2 and http/1.1 by ALPN and the server chooses; plain http stays HTTP/1.1 (no
//    upgrade dance).
//  - DNS answers and TLS sessions are shared between all handles through one CURLSH.
//  - Redirects are followed here rather than by libcurl, so that each hop gets its own proxy choice
//    (an http URL may redirect to https), its own response-header timeout, and the limit of ten
//    requests in one chain.
//  - libcurl's connect timeout covers resolving, TCP set-up and the TLS handshake together (and the
//    proxy's CONNECT), so timings().connectTimeout bounds the TLS handshake as well.
//  - The caller's thread takes what the engine received and runs the header parsing, onResponse and
//    the sink, so hashing and writing never hold up the engine. It wakes at least every pollStep to
//    look at the cancellation handle and the response-header timeout, which libcurl has no option for.

namespace {

constexpr int maxRequestsPerChain = 10;
constexpr size_t maxIdleHandles = 16;
constexpr long transferBufferSize = 128 * 1024;
constexpr auto pollStep = std::chrono::milliseconds(50);
constexpr int64_t maxDiscardedRedirectBody = 1 << 20;

using SteadyClock = std::chrono::steady_clock;

std::string formatDuration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return fmt::format("{} с", d.count() / 1000);
    return fmt::format("{} мс", d.count());
}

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
    // A scheme this libcurl was built without (ftp://) still parses, so that the launcher's own check
    // refuses it with its own message whatever protocols the linked libcurl has.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, wire.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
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
// Easy handles: a few kept for the next requests. Connections, DNS answers and TLS sessions live in the
// engine, so any handle serves any host equally well.

class EasyPool {
public:
    // The engine first: it runs libcurl's global set-up, which no thread may race with.
    EasyPool() { (void)engine::share(); }

    CURL* acquire() {
        {
            std::lock_guard lock(lock_);
            if (!idle_.empty()) {
                CURL* easy = idle_.back();
                idle_.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* easy) {
        httpwire::releaseRequestPointers(easy);
        {
            std::lock_guard lock(lock_);
            if (idle_.size() < maxIdleHandles) {
                idle_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

private:
    std::mutex lock_;
    std::vector<CURL*> idle_;
};

EasyPool& easyPool() {
    // Lives until the process ends, like the engine whose requests use its handles.
    static EasyPool* instance = new EasyPool();
    return *instance;
}

// Returns a handle to the pool on every way out.
class PooledHandle {
public:
    PooledHandle() : easy_(easyPool().acquire()) {}
    ~PooledHandle() { easyPool().release(easy_); }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* easy() const { return easy_; }

private:
    CURL* easy_;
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

std::string_view httpwire::reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return {};
    }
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
        // HTTP/2 carries no reason phrase; messages name the standard one, as they do over HTTP/1.1.
        if (head.status != 0 && head.statusLine.size() == 3 && line.starts_with("HTTP/2"))
            if (std::string_view reason = reasonPhrase(head.status); !reason.empty())
                head.statusLine = fmt::format("{} {}", head.status, reason);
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

    // The response currently being received (a 1xx block is replaced by what follows it).
    httpwire::ResponseHead head;

    std::optional<SteadyClock::time_point> sentAt;  // request handed to the connection
    bool headersDone = false;                        // a complete non-1xx header block arrived
    bool redirect = false;                           // that block is a redirect we follow
    bool responded = false;                          // onResponse has seen the final response
    bool sinkDone = false;                           // the sink has all it wants
    int64_t discarded = 0;
    std::optional<Error> callerError;
    // An exception thrown by the caller's code: the transfer ends and the request ends with it as its
    // error.
    std::exception_ptr thrown;
    char* errorBuffer = nullptr;  // CURL_ERROR_SIZE bytes, owned by whoever owns the handle's request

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

    // One header line of the transfer; false ends the transfer.
    bool takeHeader(std::string_view line) {
        if (headersDone)
            return true;  // trailers of a chunked body
        switch (httpwire::readHeaderLine(line, head)) {
        case httpwire::HeaderLine::end: return finishHeaders();
        case httpwire::HeaderLine::status:
        case httpwire::HeaderLine::field: return true;
        }
        return true;
    }

    // Body bytes, with the count of body bytes on the wire so far; false ends the transfer.
    bool takeBody(std::string_view chunk, int64_t wire) {
        if (!responded) {
            // The body of a redirect: read it away so the connection can be reused, within reason.
            discarded += int64_t(chunk.size());
            return discarded <= maxDiscardedRedirectBody;
        }
        if (sinkDone)
            return true;
        auto more = (*sink)(chunk);
        if (!more) {
            callerError = more.error();
            return false;
        }
        if (*more)
            return true;
        sinkDone = true;
        // The connection stays for reuse only when the whole stated body is already in (the stated
        // length counts the bytes on the wire, before any gzip decoding). Waiting for a rest that may
        // never come would hold the caller up for nothing, so otherwise the transfer ends here, which
        // closes an HTTP/1.1 connection.
        return head.contentLength && wire >= *head.contentLength;
    }

    // One event of the engine; false ends the transfer. An exception thrown by the caller's code is
    // kept and ends the transfer too.
    bool take(const engine::Event& e) {
        try {
            switch (e.kind) {
            case engine::Event::Kind::sent: sentAt = SteadyClock::now(); return true;
            case engine::Event::Kind::header: return takeHeader(e.data);
            case engine::Event::Kind::body: return takeBody(e.data, e.received);
            case engine::Event::Kind::done: return true;
            }
        } catch (...) {
            thrown = std::current_exception();
            return false;
        }
        return true;
    }
};

void configure(CURL* easy, Hop& hop, const std::string& url, bool https, const std::string& proxy,
               std::optional<std::chrono::milliseconds> remaining) {
    const Timings& t = timings();
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/2 only where ALPN settles it: a plain http:// server gets HTTP/1.1 and no upgrade attempt.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, engine::share());
    // A request to an HTTPS host whose connection is still being set up waits for the TLS handshake,
    // and shares the connection when ALPN settles on HTTP/2, rather than opening one of its own. Over
    // plain http libcurl would learn that only from the first response, so there nobody waits.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, https ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     long(hop.options->connectTimeout.value_or(t.connectTimeout).count()));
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
    useSystemTrustStore(easy);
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
}

// Our own reasons to end a transfer early.
enum class Interrupt { none, cancelled, headerTimeout };

struct HopOutcome {
    CURLcode code = CURLE_OK;
    Interrupt interrupt = Interrupt::none;
};

// started, when given, is this hop's transfer already in the engine (sent ahead, see ReadAhead).
HopOutcome runTransfer(CURL* easy, Hop& hop, std::unique_ptr<engine::Transfer> started = nullptr) {
    HopOutcome out;
    const auto headerTimeout = hop.options->headerTimeout.value_or(timings().headerTimeout);
    // Leaving this function while the transfer runs takes it out of the engine (the destructor).
    std::unique_ptr<engine::Transfer> transfer = std::move(started);
    if (transfer) {
        transfer->setQueueLimit(engine::Transfer::defaultQueueLimit);
    } else {
        transfer = std::make_unique<engine::Transfer>(easy);
        transfer->start();
    }
    for (;;) {
        for (const engine::Event& e : transfer->take(pollStep)) {
            if (e.kind == engine::Event::Kind::done) {
                out.code = e.result;
                return out;
            }
            if (!hop.take(e)) {
                out.code = CURLE_WRITE_ERROR;
                return out;
            }
        }
        if (hop.options->cancel && hop.options->cancel->cancelled()) {
            out.interrupt = Interrupt::cancelled;
            return out;
        }
        if (hop.sentAt && !hop.headersDone && SteadyClock::now() - *hop.sentAt > headerTimeout) {
            out.interrupt = Interrupt::headerTimeout;
            return out;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Requests sent ahead (ReadAhead): waiting in the engine until a caller takes one over, or its sender
// drops it.

struct SentAhead {
    const ReadAhead* owner = nullptr;
    std::string key;
    std::string host;  // hostKey
    std::string wire;  // the URL as sent
    int64_t connectMs = 0;
    std::unique_ptr<PooledHandle> handle;
    std::unique_ptr<char[]> errorBuffer;
    std::unique_ptr<engine::Transfer> transfer;  // last: leaves the engine before its handle goes back
};

// What this run learnt of each HTTPS host ("host:port"): whether its latest answer came over HTTP/2.
// Over HTTP/2 a request waiting for its caller holds nothing but its stream. Over HTTP/1.1 it may hold
// one of the host's connections, so such a host gets at most aheadPerSingleHost requests waiting: the
// other half of its connections stays free for the callers, who take the waiting ones over in turn. A
// host not heard from yet gets one request ahead, which finds out.
constexpr size_t aheadPerSingleHost = size_t(engine::maxConnectionsPerHost) / 2;

class HostProtocols {
public:
    enum class Known { no, multiplexed, single };

    void learn(const std::string& host, bool multiplexed) {
        std::lock_guard g(lock_);
        hosts_[host] = multiplexed;
    }
    Known lookup(const std::string& host) {
        std::lock_guard g(lock_);
        auto it = hosts_.find(host);
        if (it == hosts_.end())
            return Known::no;
        return it->second ? Known::multiplexed : Known::single;
    }

private:
    std::mutex lock_;
    std::map<std::string, bool> hosts_;
};

HostProtocols& hostProtocols() {
    static HostProtocols* instance = new HostProtocols();
    return *instance;
}

std::string hostKey(const ParsedURL& u) { return lowerASCII(u.host) + ":" + u.port; }

int64_t effectiveConnectMs(std::optional<std::chrono::milliseconds> connect) {
    return connect.value_or(timings().connectTimeout).count();
}

class SentAheadList {
public:
    void add(std::unique_ptr<SentAhead> sent) {
        std::lock_guard g(lock_);
        list_.push_back(std::move(sent));
    }

    size_t countOf(const ReadAhead* owner, const std::string& key, bool& sameKey) {
        std::lock_guard g(lock_);
        size_t n = 0;
        sameKey = false;
        for (const auto& sent : list_) {
            if (sent->owner != owner)
                continue;
            ++n;
            sameKey = sameKey || sent->key == key;
        }
        return n;
    }

    // Requests sent ahead to host and not taken yet, by any owner.
    size_t waitingFor(const std::string& host) {
        std::lock_guard g(lock_);
        return size_t(std::count_if(list_.begin(), list_.end(), [&](const auto& sent) { return sent->host == host; }));
    }

    // Whether a request may go ahead to a host not heard from yet: when none waits for it, this one
    // finds out its protocol; when one waits, its response, once it has come, tells.
    bool mayAskUnknownHost(const std::string& host) {
        std::lock_guard g(lock_);
        bool waiting = false;
        for (const auto& sent : list_) {
            if (sent->host != host)
                continue;
            if (long version = sent->transfer->responseVersion(); version != 0) {
                hostProtocols().learn(host, version == CURL_HTTP_VERSION_2_0);
                return version == CURL_HTTP_VERSION_2_0;
            }
            waiting = true;
        }
        return !waiting;
    }

    // The first request sent ahead for exactly this URL with this connect time-out.
    std::unique_ptr<SentAhead> take(const std::string& wire, int64_t connectMs) {
        return takeFirst([&](const SentAhead& s) { return s.wire == wire && s.connectMs == connectMs; });
    }

    // Every request of owner (under key, when given); the caller destroys them outside the lock.
    std::vector<std::unique_ptr<SentAhead>> takeAll(const ReadAhead* owner, const std::string* key) {
        std::lock_guard g(lock_);
        std::vector<std::unique_ptr<SentAhead>> out;
        for (auto it = list_.begin(); it != list_.end();) {
            if ((*it)->owner == owner && (!key || (*it)->key == *key)) {
                out.push_back(std::move(*it));
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

private:
    template <class Match>
    std::unique_ptr<SentAhead> takeFirst(const Match& match) {
        std::lock_guard g(lock_);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (match(**it)) {
                std::unique_ptr<SentAhead> sent = std::move(*it);
                list_.erase(it);
                return sent;
            }
        }
        return nullptr;
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<SentAhead>> list_;
};

SentAheadList& sentAhead() {
    // Lives until the process ends, like the engine that holds its transfers.
    static SentAheadList* instance = new SentAheadList();
    return *instance;
}

using Failure = HttpExchange::Failure;

// How httpGet ends when it fails: the failure, its error, and the response if one had come.
HttpExchange failedExchange(Failure failure, Error error, HttpResponse response = {}) {
    HttpExchange ex;
    ex.failure = failure;
    ex.error = std::move(error);
    ex.response = std::move(response);
    return ex;
}

HttpExchange answeredExchange(HttpResponse response) {
    HttpExchange ex;
    ex.response = std::move(response);
    return ex;
}

} // namespace

std::string redactURL(std::string_view url) { return redact(url); }

Status startOpenSSLWithoutHostConfig() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
        return fail("OpenSSL: не удалось инициализировать библиотеку");
    return {};
}

void closeIdleConnections() { engine::closeIdleConnections(); }

ReadAhead::ReadAhead(size_t capacity) : capacity_(capacity) {}

ReadAhead::~ReadAhead() { (void)sentAhead().takeAll(this, nullptr); }

bool ReadAhead::send(const std::string& key, const std::string& url, const Patience& patience, size_t hold) {
    std::string wire = httpwire::escapeURL(url);
    auto parsed = parseURL(wire, url);
    if (!parsed || parsed->scheme != "https")
        return false;  // plain http is HTTP/1.1
    std::lock_guard guard(lock_);
    bool sameKey = false;
    if (claimed_.contains(key) || sentAhead().countOf(this, key, sameKey) >= capacity_ || sameKey)
        return false;
    const std::string host = hostKey(*parsed);
    switch (hostProtocols().lookup(host)) {
    case HostProtocols::Known::multiplexed: break;
    case HostProtocols::Known::single:
        if (sentAhead().waitingFor(host) >= aheadPerSingleHost)
            return false;
        break;
    case HostProtocols::Known::no:
        if (!sentAhead().mayAskUnknownHost(host))
            return false;
        break;
    }

    auto sent = std::make_unique<SentAhead>();
    sent->owner = this;
    sent->key = key;
    sent->host = host;
    sent->wire = wire;
    sent->connectMs = effectiveConnectMs(patience.connect);
    sent->handle = std::make_unique<PooledHandle>();
    sent->errorBuffer = std::make_unique<char[]>(CURL_ERROR_SIZE);
    sent->errorBuffer[0] = 0;
    // The options of a download (downloadOnce): no header of our own, the patience's connect time-out.
    HttpGetOptions options;
    options.connectTimeout = patience.connect;
    Hop hop;
    hop.options = &options;
    hop.errorBuffer = sent->errorBuffer.get();
    const std::string proxy = chooseProxy(proxyEnvironment(), parsed->scheme, parsed->host, parsed->port);
    configure(sent->handle->easy(), hop, wire, parsed->scheme == "https", proxy, std::nullopt);
    sent->transfer = std::make_unique<engine::Transfer>(sent->handle->easy(), hold);
    sent->transfer->start();
    sentAhead().add(std::move(sent));
    return true;
}

void ReadAhead::claim(const std::string& key) {
    std::lock_guard guard(lock_);
    claimed_.insert(key);
}

void ReadAhead::drop(const std::string& key) { (void)sentAhead().takeAll(this, &key); }

bool ReadAhead::knows(const std::string& key) {
    std::lock_guard guard(lock_);
    bool sameKey = false;
    (void)sentAhead().countOf(this, key, sameKey);
    return sameKey || claimed_.contains(key);
}

bool ReadAhead::hostUndecided(const std::string& url) {
    std::string wire = httpwire::escapeURL(url);
    auto parsed = parseURL(wire, url);
    return parsed && parsed->scheme == "https" && hostProtocols().lookup(hostKey(*parsed)) == HostProtocols::Known::no;
}

HttpExchange httpGet(const std::string& url, const HttpGetOptions& options, const BodySink& sink) {
    std::string hopURL = httpwire::escapeURL(url);
    auto parsed = parseURL(hopURL, url);
    if (!parsed)
        return failedExchange(Failure::badRequest, parsed.error());

    const auto started = SteadyClock::now();
    // A request sent ahead for this URL is taken over with what it has received so far; it carried
    // the options a download sends, so only a request that would send the same may take it.
    std::unique_ptr<SentAhead> ahead;
    if (!options.deadline && options.userAgent.empty())
        ahead = sentAhead().take(hopURL, effectiveConnectMs(options.connectTimeout));
    std::unique_ptr<PooledHandle> ownHandle = ahead ? nullptr : std::make_unique<PooledHandle>();
    CURL* const easy = ahead ? ahead->handle->easy() : ownHandle->easy();
    char ownErrorBuffer[CURL_ERROR_SIZE] = {0};
    char* const errorBuffer = ahead ? ahead->errorBuffer.get() : ownErrorBuffer;
    ParsedURL hopParsed = *parsed;

    for (int request = 1;; ++request) {
        if (hopParsed.scheme != "http" && hopParsed.scheme != "https")
            return failedExchange(Failure::noResponse,
                                  Error(fmt::format("unsupported protocol scheme {}", goQuote(hopParsed.scheme))));
        std::optional<std::chrono::milliseconds> remaining;
        if (options.deadline) {
            remaining =
                *options.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
            if (remaining->count() <= 0)
                return failedExchange(Failure::noResponse,
                                      Error(fmt::format("срок запроса ({}) истёк", formatDuration(*options.deadline))));
        }

        const std::string proxy = chooseProxy(proxyEnvironment(), hopParsed.scheme, hopParsed.host, hopParsed.port);
        Hop hop;
        hop.options = &options;
        hop.sink = &sink;
        hop.errorBuffer = errorBuffer;
        std::unique_ptr<engine::Transfer> sentTransfer;
        if (request == 1 && ahead)
            sentTransfer = std::move(ahead->transfer);
        else
            configure(easy, hop, hopURL, hopParsed.scheme == "https", proxy, remaining);
        HopOutcome outcome = runTransfer(easy, hop, std::move(sentTransfer));
        if (hop.headersDone && hopParsed.scheme == "https") {
            long version = 0;
            curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
            hostProtocols().learn(hostKey(hopParsed), version == CURL_HTTP_VERSION_2_0);
        }

        // A failure of the transfer: whether the response was in decides who may retry.
        auto failWith = [&](const Error& e) {
            return failedExchange(hop.responded ? Failure::body : Failure::noResponse,
                                  Error(scrub(e.message(), proxySecrets(proxy))),
                                  hop.responded ? hop.response() : HttpResponse{});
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
        if (hop.callerError)
            return failedExchange(Failure::caller, *hop.callerError, hop.response());
        if (outcome.interrupt == Interrupt::cancelled)
            return failWith(Error("запрос отменён"));
        if (outcome.interrupt == Interrupt::headerTimeout)
            return failWith(
                Error(fmt::format("сервер не прислал заголовки ответа за {}",
                                  formatDuration(options.headerTimeout.value_or(timings().headerTimeout)))));
        if (hop.sinkDone)
            return answeredExchange(hop.response());
        if (outcome.code != CURLE_OK && !(hop.redirect && outcome.code == CURLE_WRITE_ERROR)) {
            std::string message = hop.errorBuffer[0] ? std::string(hop.errorBuffer) : curl_easy_strerror(outcome.code);
            if (auto missing = missingTrustStoreMessage(outcome.code))
                message = *missing;
            return failWith(Error(message));
        }
        if (!hop.headersDone)
            return failWith(Error("ответ без заголовков"));

        if (!hop.redirect)
            return answeredExchange(hop.response());

        // A redirect: the next request of the chain, if the chain may grow.
        if (request >= maxRequestsPerChain)
            return failedExchange(Failure::noResponse,
                                  Error(fmt::format("остановлено после {} перенаправлений", maxRequestsPerChain)));
        char* next = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
            return failedExchange(
                Failure::noResponse,
                Error(fmt::format("перенаправление {} без пригодного адреса", goQuote(hop.head.statusLine))));
        hopURL = httpwire::escapeURL(next);
        auto nextParsed = parseURL(hopURL, next);
        if (!nextParsed)
            return failedExchange(Failure::noResponse, nextParsed.error());
        hopParsed = *nextParsed;
    }
}
