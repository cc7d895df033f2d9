#pragma once
// Pieces of the HTTP client that read bytes a server or a document chose: response header lines, the
// end of the first JSON value of a body, and URLs made fit to send. They live in http.cpp; this
// header lets tests and fuzzers reach them directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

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

// One header line as libcurl hands it over (with or without its line break).
HeaderLine readHeaderLine(std::string_view raw, ResponseHead& head);

// A Content-Length value: decimal digits only, within int64.
std::optional<int64_t> parseContentLength(std::string_view value);

// One byte inside a JSON string, after its opening quote: false once it is the closing quote.
// escaped carries a backslash over to the next byte.
inline bool stillInJsonString(char c, bool& escaped) {
    if (escaped) {
        escaped = false;
        return true;
    }
    if (c == '\\') {
        escaped = true;
        return true;
    }
    return c != '"';
}

// Finds where the first top-level JSON value of a body ends, without parsing it, as the body arrives
// in pieces, so the transfer can stop there. Invalid text ends somewhere too; the decoder then
// reports it. A value that runs to the end of the body (a bare number) is never "complete" here.
class FirstValueScanner {
public:
    // Looks at the next piece of the body; returns the offset within it just past the value once the
    // value is complete. Not to be fed again after that.
    std::optional<size_t> feed(std::string_view piece);

private:
    static bool isDelimiter(char c);
    enum class Mode { before, container, string, scalar };
    Mode mode_ = Mode::before;
    int64_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    size_t seen_ = 0;  // bytes fed so far
};

// The body of a JSON document, kept in blocks so that it grows without copying what it holds. A run
// of whitespace outside strings is kept as its first character only: it means the same to the
// decoder, whose lexer would otherwise keep its own copy of every such run (a document padded with
// whitespace would cost twice its size). Error positions count such a run as one character.
class BodyBuffer {
public:
    // The first block holds exactly firstBlock bytes (a stated length); later ones a fixed size.
    explicit BodyBuffer(size_t firstBlock = 0);
    void append(std::string_view bytes);
    size_t received() const { return received_; }  // bytes appended, before whitespace was folded
    // Parses the whole buffer as one JSON document; the decoder's message on failure.
    Result<nlohmann::json> parse() const;

private:
    void store(std::string_view bytes);
    std::vector<std::string> blocks_;
    size_t firstBlock_;
    size_t received_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool afterSpace_ = false;
};

// Decodes the first JSON value of a complete body, the way getJSON does once the body is in.
Result<nlohmann::json> decodeFirstValue(std::string_view body);

// The URL with every byte of its path, query and fragment that a URL cannot carry (controls, space,
// anything outside ASCII) written as %XX; an existing %XX is left alone, and so is the authority.
std::string escapeURL(std::string_view url);

// Whether a NO_PROXY list exempts host:port from the proxy.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port);

// Drops every pointer a finished request left in a pooled transfer handle (error buffer, callback
// data), keeping its connections. Done whenever a handle goes back to the pool.
void releaseRequestPointers(void* easy);

} // namespace httpwire
