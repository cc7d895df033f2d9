#pragma once
// JSON documents fetched over HTTP: the transfer stops as soon as the first JSON value of the body is
// complete, and the body is held without a second copy while nlohmann/json decodes it.
//
// The JSON layers of the launcher, and why each exists:
//  - nlohmann/json decodes every server document into a tree (nlohmann::json);
//  - this file finds where the first value of a body ends, so that a server padding or appending to
//    its document costs neither time nor memory, and feeds the body to nlohmann/json;
//  - jsondoc.hpp decodes such a tree strictly into a record (a wrong type under a listed key fails);
//  - lenientjson.hpp reads launcher.json the way Go's encoding/json fills a struct, which no general
//    JSON library does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "http.hpp"

class CancelHandle;

// Largest JSON document getJSON accepts.
inline constexpr int64_t maxJSONDocument = 64ll << 20;

// Fetches one JSON document (User-Agent "tarnwick-launcher/1.0", deadline timings().jsonDeadline) and
// decodes exactly one JSON value from it; the transfer stops as soon as that value is complete.
// Errors: "%s: %w" (URL, transport), "%s: сервер ответил %s" (URL, status line), or the decoder's
// error unchanged. patience may shorten the connect and header limits and replace the deadline; cancel,
// when given, can end the request from another task.
Result<nlohmann::json> getJSONValue(const std::string& url, const Patience& patience = {},
                                    CancelHandle* cancel = nullptr);

// How much of a document's body getDocumentBytes keeps.
enum class DocumentExtent {
    firstValue,  // up to the end of its first JSON value, where the transfer stops (as getJSONValue)
    whole,       // every byte served: what a signature or a digest over the file covers
};

// How a document fetch failed, for a caller that must tell a server it cannot reach from one that
// answered: a transport failure (no connection, name not found, time-out, a body cut off) or a 5xx
// status makes the server unreachable; any other status or a body that is no document does not.
struct DocumentFailure {
    bool unreachable = false;
};

// The same request as getJSONValue, with the same errors, but the body comes back as served (nothing
// folded, nothing decoded), at most maxJSONDocument bytes; decodeFirstValue reads it as getJSONValue would.
Result<std::string> getDocumentBytes(const std::string& url, DocumentExtent extent, const Patience& patience = {},
                                     CancelHandle* cancel = nullptr, DocumentFailure* failure = nullptr);

// A document's bytes exactly as served, whole, for a caller that checks them against a digest before
// decoding them.
inline Result<std::string> getDocument(const std::string& url, const Patience& patience = {},
                                       CancelHandle* cancel = nullptr, DocumentFailure* failure = nullptr) {
    return getDocumentBytes(url, DocumentExtent::whole, patience, cancel, failure);
}

// Decodes the document strictly into a record: T must provide
//   static Status fromJSON(const nlohmann::json&, T&)   (a wrong type under a listed key is an error)
template <class T>
Status getJSON(const std::string& url, T& target, const Patience& patience = {}, CancelHandle* cancel = nullptr) {
    auto value = getJSONValue(url, patience, cancel);
    TRY(value);
    return T::fromJSON(*value, target);
}

// The pieces below read bytes a server chose; tests and fuzzers reach them directly.
namespace httpjson {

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

} // namespace httpjson

// Decodes a document's bytes (from getDocument) into a record, as getJSON would have.
template <class T>
Status decodeDocument(std::string_view bytes, T& target) {
    auto value = httpjson::decodeFirstValue(bytes);
    TRY(value);
    return T::fromJSON(*value, target);
}
