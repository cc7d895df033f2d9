#pragma once
// Pieces of the HTTP client that read bytes a server or a document chose: response header lines and
// URLs made fit to send. They live in http.cpp; this header lets tests and fuzzers reach them directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpwire {

// What the header lines of one response said so far.
struct ResponseHead {
    int status = 0;                        // 0 when the status line had no three-digit code
    std::string statusLine;                // "404 Not Found": everything after the protocol version
    std::optional<int64_t> contentLength;  // a well-formed Content-Length only
    bool encoded = false;                  // a Content-Encoding other than identity
    bool hasLocation = false;              // a non-empty Location
};

enum class HeaderLine {
    status,  // a status line: head was reset to it
    field,   // a header field (or a line that is none), folded into head
    end,     // the empty line that ends the block
};

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view reasonPhrase(int status);

// One header line as libcurl hands it over (with or without its line break). An HTTP/2 status line
// ("HTTP/2 404") gets the standard reason phrase, which that protocol does not send.
HeaderLine readHeaderLine(std::string_view raw, ResponseHead& head);

// A Content-Length value: decimal digits only, within int64.
std::optional<int64_t> parseContentLength(std::string_view value);

// The URL with every byte of its path, query and fragment that a URL cannot carry (controls, space,
// anything outside ASCII) written as %XX; an existing %XX is left alone, and so is the authority.
std::string escapeURL(std::string_view url);

// Drops every pointer a finished request left in a pooled transfer handle (error buffer, callback
// data), keeping its connections. Done whenever a handle goes back to the pool.
void releaseRequestPointers(void* easy);

} // namespace httpwire
