#pragma once
// The one transfer engine of the process: a libcurl multi handle driven by a thread of its own, so
// that every request shares one connection cache. Requests to one host share its connections: an
// HTTP/2 connection carries every request to its host at once, an HTTP/1.1 host gets at most
// maxConnectionsPerHost connections, and TLS sessions and DNS answers are reused throughout.
//
// The engine thread only moves bytes. What a transfer receives (header lines, body bytes, the end)
// goes into a bounded queue of that transfer, and its caller takes it from there on the caller's own
// thread, where the body is checked, hashed and written; a caller that falls behind pauses its
// transfer, and the engine resumes it once the caller has caught up.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine {

// At most this many connections to one host (HTTP/1.1; an HTTP/2 host gets one for all its requests).
// Measured with tools/bench-link.sh over HTTP/1.1 only (fresh install, ratio to aria2c -j8, 150 ms at
// 30 Mbit/s and 40 ms at 100 Mbit/s): 8 connections 1.01 and 0.90, 12 0.95 and 0.86, 16 0.96 and 0.96,
// 24 0.88 and 0.91. Past 12 the gain is within the noise, while every connection costs the server.
inline constexpr long maxConnectionsPerHost = 12;

struct Event {
    enum class Kind {
        sent,    // the request went out on its connection
        header,  // one header line, as libcurl hands it over
        body,    // body bytes
        done,    // the transfer ended with result
    };
    Kind kind = Kind::done;
    std::string data;
    int64_t received = 0;  // body bytes on the wire so far (body events)
    CURLcode result = CURLE_OK;
};

struct TransferState;

// One request in the engine. The easy handle is configured by the caller (URL and options); the
// engine sets the callbacks that feed the queue. Destroying a Transfer that has not ended takes it
// out of the engine (ending its HTTP/2 stream, or closing its HTTP/1.1 connection) and returns once
// the engine no longer touches the handle.
class Transfer {
public:
    // The engine pauses the transfer once queueLimit body bytes wait for its caller.
    explicit Transfer(CURL* easy, size_t queueLimit = defaultQueueLimit);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Hands the transfer to the engine.
    void start();
    // Waits at most wait for events, and returns those that came, in order.
    std::vector<Event> take(std::chrono::milliseconds wait);
    void setQueueLimit(size_t bytes);
    // The HTTP version of the response once its first header line is in (CURL_HTTP_VERSION_*), else 0.
    long responseVersion() const;

    static constexpr size_t defaultQueueLimit = 1 << 20;

private:
    std::shared_ptr<TransferState> state_;
    bool started_ = false;
};

// Closes the connections kept open for reuse (those of requests in flight stay).
void closeIdleConnections();

// Work that has to happen on a clock while transfers run (the stall detector): tick runs on the
// engine thread each time the engine wakes, and returns how long it may sleep before tick runs again.
// Set once for the process; wakeEngine makes the engine run it now, after a change that needs an
// earlier tick than the one it returned.
void setTicker(std::function<std::chrono::milliseconds()> tick);
void wakeEngine();

// The share for DNS answers and TLS sessions, for every easy handle of the process.
CURLSH* share();

} // namespace engine
