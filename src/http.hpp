#pragma once
// The one shared HTTP client (libcurl) and JSON documents.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"

// Cancels one request from another task (the stall detector).
class CancelHandle {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

struct HttpResponse {
    int status = 0;
    std::string statusLine;              // "404 Not Found", code and reason as the server sent them
    std::optional<int64_t> contentLength;  // none when unknown or when the body was gzip-decoded
};

// Receives body bytes as they arrive; returning an error aborts the transfer with that error.
using BodySink = std::function<Status(std::string_view chunk)>;

struct HttpGetOptions {
    std::string userAgent;                        // empty: no User-Agent header at all
    std::optional<std::chrono::milliseconds> deadline;  // over the whole exchange
    CancelHandle* cancel = nullptr;
    // Called once the status line and headers are in, before any body byte; an error aborts.
    std::function<Status(const HttpResponse&)> onResponse;
};

// GET url; the body streams into sink. Transport failures come back as the transport's error
// (not yet prefixed with the URL); an error returned by sink or onResponse comes back unchanged.
Result<HttpResponse> httpGet(const std::string& url, const HttpGetOptions& options, const BodySink& sink);

// Fetches one JSON document (User-Agent "tarnwick-launcher/1.0", 60 s deadline) and decodes exactly one
// JSON value from it. Errors: "%s: %w" (URL, transport), "%s: сервер ответил %s" (URL, status line),
// or the decoder's error unchanged.
Result<nlohmann::json> getJSONValue(const std::string& url);

// Decodes the document strictly into a record: T must provide
//   static Status fromJSON(const nlohmann::json&, T&)   (a wrong type under a listed key is an error)
template <class T>
Status getJSON(const std::string& url, T& target) {
    auto value = getJSONValue(url);
    if (!value)
        return fail(value.error());
    return T::fromJSON(*value, target);
}
