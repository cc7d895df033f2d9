/*
 * Fetches a JSON document over HTTP and stops the transfer once its first value is complete. Each
 * chunk passes through a FirstValueScanner, which says where to cut it, and then into a BodyBuffer
 * for decoding (getJSONValue) or into a plain string (getDocumentBytes, which scans only for the
 * firstValue extent). Both fetchers share the request set-up and the error mapping. Each checks
 * the exchange's outcome first, then its own size flag, and touches the body only after that.
 */
#include "httpjson.hpp"

#include <algorithm>
#include <iterator>

#include "http.hpp"
#include "timings.hpp"

namespace {

constexpr size_t bodyBlockSize = 1 << 20;

// Walks the blocks of a BodyBuffer for the decoder, byte by byte, without joining them.
class BlockIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BlockIterator() = default;
    // Skipping empty blocks here puts the start on a real byte; a buffer without blocks yields a
    // start equal to its end, (0, 0).
    BlockIterator(const std::vector<std::string>* blocks, size_t block) : blocks_(blocks), block_(block) {
        skipEmpty();
    }

    reference operator*() const { return (*blocks_)[block_][offset_]; }
    // Past the last byte of a block the position becomes offset 0 of the next non-empty one, which
    // is also the form of the end position. With blocks of 3 and 2 bytes, five steps give (0,1),
    // (0,2), (1,0), (1,1), (2,0), and (2,0) is the end.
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
    // Compares positions only, so both iterators must walk the same buffer.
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

bool httpjson::FirstValueScanner::isDelimiter(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// All state lives in members, so a value may be split between pieces at any byte. Feeding {"a":[1
// leaves depth_ at 2; the next piece, ]} x, brings it to 0 at the brace and returns 2.
std::optional<size_t> httpjson::FirstValueScanner::feed(std::string_view piece) {
    static constexpr unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        const size_t at = seen_++;
        switch (mode_) {
        case Mode::before:
            // The decoder skips a byte-order mark at the very start, so the scanner does too.
            if (at < 3 && static_cast<unsigned char>(c) == bom[at] && depth_ == int64_t(at)) {
                // Before the value starts, depth_ counts the mark bytes matched so far; requiring
                // it to equal at means a later mark byte counts only if all earlier ones matched.
                ++depth_;
                continue;
            }
            // The count of mark bytes must not leak into the nesting depth.
            depth_ = 0;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                continue;
            if (c == '{' || c == '[') {
                mode_ = Mode::container;
                depth_ = 1;
            } else if (c == '"') {
                mode_ = Mode::string;
            } else if (isDelimiter(c)) {
                // A closing bracket, comma or colon cannot begin a value, so it ends the text by
                // itself and the decoder rejects it.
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
                // Bracket kinds are not matched: [1} ends at the brace, and the decoder reports
                // the mismatch.
                if (--depth_ == 0)
                    return i + 1;
            }
            continue;
        case Mode::string:
            if (!stillInJsonString(c, escaped_))
                return i + 1;
            continue;
        case Mode::scalar:
            // The byte that ends a scalar is not part of it, hence i and not i + 1: 12,3 returns
            // 2. The result is 0 when the scalar ended exactly with the previous piece.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || isDelimiter(c))
                return i;
            continue;
        }
    }
    return std::nullopt;
}

httpjson::BodyBuffer::BodyBuffer(size_t firstBlock) : firstBlock_(firstBlock) {}

// Stores the input in stretches, leaving out each whitespace byte that follows another one outside
// a string. For {"a":  1} with two spaces, the first six bytes are stored, the second space is
// dropped, and 1} follows. The flags persist between calls, so a run split over two chunks still
// folds to one byte.
void httpjson::BodyBuffer::append(std::string_view bytes) {
    received_ += bytes.size();
    size_t keep = 0;  // start of the bytes not stored yet
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString_) {
            // afterSpace_ needs no update inside a string: the opening quote cleared it, so the
            // first space after the closing quote is kept.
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

void httpjson::BodyBuffer::store(std::string_view bytes) {
    while (!bytes.empty()) {
        // Fullness is judged by the real capacity, since reserve may grant more than was asked.
        // Appending beyond it would reallocate the block and copy its bytes.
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

Result<nlohmann::json> httpjson::BodyBuffer::parse() const {
    try {
        // An empty buffer gives two equal iterators, which the decoder reports as a parse error.
        return nlohmann::json::parse(BlockIterator(&blocks_, 0), BlockIterator(&blocks_, blocks_.size()));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Result<nlohmann::json> httpjson::decodeFirstValue(std::string_view body) {
    FirstValueScanner scanner;
    // When no end is found (a bare number or a cut-off value), the whole body goes to the decoder.
    if (auto end = scanner.feed(body))
        body = body.substr(0, *end);
    BodyBuffer buffer(body.size());
    buffer.append(body);
    return buffer.parse();
}

namespace {

// The request every document goes out with: one user agent, the document's deadline and waits.
HttpGetOptions documentRequest(const Patience& patience, CancelHandle* cancel) {
    HttpGetOptions options;
    options.userAgent = "tarnwick-launcher/1.0";
    options.deadline = patience.document.value_or(timings().jsonDeadline);
    options.connectTimeout = patience.connect;
    options.headerTimeout = patience.firstByte;
    options.cancel = cancel;
    return options;
}

// A failed exchange as a document reader reports it. A body that broke off (the deadline, a reset) is
// what the decoder would have run into, so it comes back as it is; only a failure before any response
// is prefixed with the address.
Status exchangeOutcome(const std::string& url, const HttpExchange& ex) {
    switch (ex.failure) {
    case HttpExchange::Failure::none: return {};
    case HttpExchange::Failure::badRequest:
    case HttpExchange::Failure::caller:
    case HttpExchange::Failure::body: return fail(*ex.error);
    case HttpExchange::Failure::noResponse: return fail(Error::prefixed(redactURL(url), *ex.error));
    }
    return {};
}

} // namespace

Result<nlohmann::json> getJSONValue(const std::string& url, const Patience& patience, CancelHandle* cancel) {
    // Filled by onResponse on a 200; the sink dereferences it, so that callback has to run before
    // the first chunk.
    std::optional<httpjson::BodyBuffer> body;
    httpjson::FirstValueScanner scanner;
    bool tooLarge = false;

    HttpGetOptions options = documentRequest(patience, cancel);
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
        // Checked before storing and after trimming, so bytes behind the value do not count.
        // received() includes folded whitespace, so padding inside the value does count. Exactly
        // 64 MiB passes.
        if (int64_t(body->received() + chunk.size()) > maxJSONDocument) {
            // A completed value also makes the sink return false; the flag tells the two stops
            // apart.
            tooLarge = true;
            return false;
        }
        body->append(chunk);
        return !end;
    };

    HttpExchange ex = httpGet(url, options, sink);
    TRY(exchangeOutcome(url, ex));
    if (tooLarge)
        return failf("{}: документ больше {} МБ, читать его не стану", redactURL(url), maxJSONDocument >> 20);
    if (!body)
        body.emplace(0);
    return body->parse();
}

Result<std::string> getDocumentBytes(const std::string& url, DocumentExtent extent, const Patience& patience,
                                     CancelHandle* cancel, DocumentFailure* failure) {
    std::string body;
    httpjson::FirstValueScanner scanner;
    bool tooLarge = false;
    int status = 0;

    HttpGetOptions options = documentRequest(patience, cancel);
    options.onResponse = [&](const HttpResponse& response) -> Status {
        // Recorded before the refusal below, so that a 5xx can still be classified after the
        // exchange.
        status = response.status;
        if (response.status != 200)
            return failf("{}: сервер ответил {}", redactURL(url), response.statusLine);
        if (response.contentLength && *response.contentLength <= maxJSONDocument)
            body.reserve(size_t(*response.contentLength));
        return {};
    };
    BodySink sink = [&](std::string_view chunk) -> Result<bool> {
        std::optional<size_t> end;
        // For the whole extent the scanner is never run and end stays empty, so the sink keeps
        // asking for more.
        if (extent == DocumentExtent::firstValue && (end = scanner.feed(chunk)))
            chunk = chunk.substr(0, *end);
        if (int64_t(body.size() + chunk.size()) > maxJSONDocument) {
            tooLarge = true;
            return false;
        }
        body.append(chunk);
        return !end;
    };

    HttpExchange ex = httpGet(url, options, sink);
    // Filled in before the TRY below can return. A 503 sets it and a 404 does not; a cancelled
    // request never does, because its failure says nothing about the server.
    if (failure)
        failure->unreachable = (ex.failure == HttpExchange::Failure::noResponse ||
                                ex.failure == HttpExchange::Failure::body || (status >= 500 && status <= 599)) &&
            !(cancel && cancel->cancelled());
    TRY(exchangeOutcome(url, ex));
    if (tooLarge)
        return failf("{}: документ больше {} МБ, читать его не стану", redactURL(url), maxJSONDocument >> 20);
    return body;
}
