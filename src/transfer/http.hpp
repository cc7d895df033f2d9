#pragma once
// The one shared HTTP client (libcurl), so that every request of the process gets the same
// connection reuse, proxy choice, TLS checks, timeouts and message hygiene.
//
// Every request of the process goes through httpGet: HTTPS offers HTTP/2 and HTTP/1.1 by ALPN (the
// server picks), plain http is HTTP/1.1; gzip offered and decoded,
// redirects followed by us (so that each hop gets its own proxy decision and header timeout),
// proxies from the environment (proxy.hpp), TLS verified against the system's roots (cabundle.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"

// Cancels one request from another task (the stall detector). The request notices within one poll
// interval of the transfer loop and fails with the cancellation error.
class CancelHandle {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

struct HttpResponse {
    int status = 0;
    std::string statusLine;                // "404 Not Found": code and reason as the server sent them
    std::optional<int64_t> contentLength;  // none when unknown or when the body was gzip-decoded
};

// Receives body bytes as they arrive. Returns true to go on, false when the caller has all it wants
// (the exchange then ends as a success), or an error that aborts the transfer and comes back unchanged.
using BodySink = std::function<Result<bool>(std::string_view chunk)>;

// How long one request waits for its server. Unset limits are the process-wide timings(); a publisher
// host that has mirrors gets shorter ones, since giving up on it costs no more than a switch.
struct Patience {
    std::optional<std::chrono::milliseconds> connect;    // resolving, TCP and TLS set-up
    std::optional<std::chrono::milliseconds> firstByte;  // request sent → response headers
    std::optional<std::chrono::milliseconds> stall;      // downloads: no body byte for this long
    std::optional<std::chrono::milliseconds> document;   // documents: the whole exchange
};

struct HttpGetOptions {
    std::string userAgent;                              // empty: no User-Agent header at all
    std::optional<std::chrono::milliseconds> deadline;  // over the whole exchange
    std::optional<std::chrono::milliseconds> connectTimeout;  // unset: timings().connectTimeout
    std::optional<std::chrono::milliseconds> headerTimeout;   // unset: timings().headerTimeout
    CancelHandle* cancel = nullptr;
    // Called once with the final response's status line and headers, before any body byte (also when
    // the body is empty); an error aborts the exchange and comes back unchanged.
    std::function<Status(const HttpResponse&)> onResponse;
};

// What became of one exchange. The three ways to fail differ in who may retry and how the message
// is prefixed, so callers need to know which one happened.
struct HttpExchange {
    enum class Failure {
        none,
        badRequest,  // the URL could not be parsed: nothing was sent
        noResponse,  // transport failure before the final response headers (incl. redirect limit)
        body,        // the response arrived, then the body transfer failed
        caller,      // onResponse or the sink returned an error (error holds it unchanged)
    };
    Failure failure = Failure::none;
    std::optional<Error> error;  // the transport's or the caller's error, without the URL
    HttpResponse response;       // filled once the final response headers are in
    bool ok() const { return failure == Failure::none; }
};

HttpExchange httpGet(const std::string& url, const HttpGetOptions& options, const BodySink& sink);

// Requests sent before their callers ask for them, so that more are in flight than there are threads
// to take them (an HTTP/2 connection carries them all at once), or so that a later stage's host is
// connected and its bytes on the way while an earlier stage runs. httpGet takes one over when asked for
// the same URL as the first request of its chain, with the same connect time-out, no deadline and no
// User-Agent (a download's options): it then sees the exchange from its start, with whatever arrived
// meanwhile. Until then a request holds at most its hold of the body and makes its server wait for the
// rest. One that is not taken is cancelled by drop or when the ReadAhead ends.
//
// Requests go ahead over HTTPS only (plain http is where players' proxies and test servers live). A
// host whose latest answer came over HTTP/2 takes as many as the capacity allows, since a waiting
// request holds nothing there but its stream. One that answered over HTTP/1.1 gets at most half its
// connection bound waiting, since there a waiting request may hold a connection the callers need. A
// host not heard from yet gets one request ahead, whose answer tells.
// One request to send ahead: the address, and the key it is sent under (its local path).
struct aheadRequest {
    std::string url;
    std::string key;
};

class ReadAhead {
public:
    static constexpr size_t defaultHold = 256 * 1024;  // most asset objects fit whole

    explicit ReadAhead(size_t capacity);  // at most this many sent and not yet taken
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Sends a GET for url under key, with patience's connect time-out. False when it was not sent: the
    // capacity is used up, key has a request waiting or was claimed, or url's host is not one to send
    // ahead to (yet).
    bool send(const std::string& key, const std::string& url, const Patience& patience, size_t hold = defaultHold);
    // The caller fetches key itself now: nothing is sent under key from now on, so the caller finds
    // the request waiting or none is sent.
    void claim(const std::string& key);
    // Cancels the request sent under key, if it was not taken.
    void drop(const std::string& key);
    // Whether key was claimed or has a request waiting.
    bool knows(const std::string& key);
    // Whether a request for url that was not sent may be sent later: its host has not told its
    // protocol yet.
    static bool hostUndecided(const std::string& url);

private:
    const size_t capacity_;
    std::mutex lock_;  // held while a request is sent, and by claim
    std::set<std::string> claimed_;
};

// Sets OpenSSL up without the host's configuration: an openssl.cnf (or $OPENSSL_CONF) that activates a
// provider would make the linked libcrypto load the host's provider module, and with it a second
// libcrypto of another version, into this process. Called first, before anything else touches OpenSSL.
Status startOpenSSLWithoutHostConfig();

// Closes the connections kept open for reuse (those of requests in flight stay).
void closeIdleConnections();

// The URL as it may appear in a message or a log: a password in it is replaced by "xxxxx".
std::string redactURL(std::string_view url);
