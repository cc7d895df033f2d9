/*
 * Writes JSON strings, and reads a JSON object by walking its top-level members.
 * visitJsonObjectMembers passes over the text twice with one LenientJsonReader: first to check the
 * syntax of the whole text, then to hand each key and a LenientJsonValue to the callback. Reader
 * and value share one cursor, pos_, so a value must be passed exactly once, either by the callback
 * through text() or integer() or afterwards by skipValue(). Since the first pass has proved the
 * syntax, the second does not check the results of its key and value reads.
 */
#include "lenientjson.hpp"

#include <charconv>
#include <vector>

#include "text.hpp"

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Go's encoding/json nesting limit: deeper documents are refused as a whole.
constexpr size_t maxNesting = 10000;

} // namespace

// Appends to out without clearing it, quotes included. Bytes below 0x80 are handled one at a time;
// anything else goes through decodeRune so that a multi-byte character is either copied whole or
// replaced.
void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Markup characters are escaped so the file can be pasted into a web page safely.
                if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                    out += "\\u00";
                    out += hexDigits[b >> 4];
                    out += hexDigits[b & 0xF];
                } else {
                    out += char(b);
                }
            }
            ++i;
            continue;
        }
        Rune r = decodeRune(s, i);
        if (!r.valid) {
            out += "\\ufffd";
        } else if (r.cp == 0x2028 || r.cp == 0x2029) {
            // Line and paragraph separators end a line in JavaScript.
            out += "\\u202";
            out += hexDigits[r.cp & 0xF];
        } else {
            out.append(s.substr(i, size_t(r.len)));
        }
        i += size_t(r.len);
    }
    out += '"';
}

// A cursor over borrowed text, which must outlive the reader. The read methods start at pos_ and
// leave it just after what they accepted; after a failure it may stand midway, so the caller has
// to give up or reset it.
class LenientJsonReader {
public:
    explicit LenientJsonReader(std::string_view text) : s_(text) {}

    // The whole text is one JSON value with nothing but white space around it.
    bool validDocument() {
        pos_ = 0;
        skipSpace();
        if (!skipValue())
            return false;
        skipSpace();
        return pos_ == s_.size();
    }

    // A writable reference, so the caller can rewind for a second pass or step over a comma.
    size_t& pos() { return pos_; }
    bool atEnd() const { return pos_ >= s_.size(); }
    // The '\0' at the end matches nothing in the grammar, so callers can test the next character
    // without a separate bounds check. A real NUL byte in the text is refused in the same way.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool expect(char c) {
        skipSpace();
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }

    // A string at pos_, decoded (bad UTF-8 and lone surrogates become U+FFFD).
    bool readString(std::string* out) {
        if (peek() != '"')
            return false;
        ++pos_;
        while (true) {
            if (atEnd())
                return false;
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw newline or tab
            // makes the document invalid.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!readEscape(out))
                    return false;
                continue;
            }
            if (c < 0x80) {
                if (out)
                    *out += char(c);
                ++pos_;
                continue;
            }
            Rune r = decodeRune(s_, pos_);
            if (out) {
                if (r.valid)
                    out->append(s_.substr(pos_, size_t(r.len)));
                else
                    appendUtf8(*out, 0xFFFD);
            }
            pos_ += size_t(r.len);
        }
    }

    // A number at pos_ in JSON's grammar; raw receives its text.
    bool readNumber(std::string_view* raw) {
        size_t start = pos_;
        if (peek() == '-')
            ++pos_;
        // A leading zero ends the integer part. For 01 this reads just 0 and leaves the 1, which
        // the caller then refuses because it is neither a comma nor a closer.
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (isDigit(peek()))
                ++pos_;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++pos_;
            if (!isDigit(peek()))
                return false;
            while (isDigit(peek()))
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!isDigit(peek()))
                return false;
            while (isDigit(peek()))
                ++pos_;
        }
        if (raw)
            *raw = s_.substr(start, pos_ - start);
        return true;
    }

    bool readLiteral(std::string_view word) {
        // substr shortens its result near the end of the text, so a cut-off word such as "tru"
        // compares unequal instead of reading past the end.
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // Any value at pos_ (after white space), validated but not kept. Iterative, so that a deeply
    // nested document cannot exhaust the stack.
    bool skipValue() {
        // The innermost open container is last, which tells which closer is due and whether a
        // comma must be followed by a key. For {"a":[1,2]} it grows to '{' '[', drops to '{' at
        // the bracket and is empty at the brace, which ends the value.
        std::vector<char> open;  // '{' or '['
        while (true) {
            skipSpace();
            char c = peek();
            if (c == '{' || c == '[') {
                // Tested before the push, so 10000 open containers are accepted and the next one
                // is refused.
                if (open.size() >= maxNesting)
                    return false;
                ++pos_;
                open.push_back(c);
                skipSpace();
                // An empty container is the only place where a closer may directly follow the
                // opener. It then counts as a complete value and falls through to the closing
                // loop.
                if ((c == '{' && peek() == '}') || (c == '[' && peek() == ']')) {
                    ++pos_;
                    open.pop_back();
                } else if (c == '{') {
                    if (!readKeyAndColon())
                        return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (!readString(nullptr))
                    return false;
            } else if (c == '-' || isDigit(c)) {
                if (!readNumber(nullptr))
                    return false;
            } else if (c == 't') {
                if (!readLiteral("true"))
                    return false;
            } else if (c == 'f') {
                if (!readLiteral("false"))
                    return false;
            } else if (c == 'n') {
                if (!readLiteral("null"))
                    return false;
            } else {
                return false;
            }
            // A value is complete: close containers or move to the next element.
            while (true) {
                // Checked before any white space is skipped, so pos_ ends right behind the value
                // and text after it is left to the caller.
                if (open.empty())
                    return true;
                skipSpace();
                char closer = open.back() == '{' ? '}' : ']';
                if (peek() == closer) {
                    ++pos_;
                    open.pop_back();
                    continue;
                }
                if (peek() != ',')
                    return false;
                ++pos_;
                if (open.back() == '{' && !readKeyAndColon())
                    return false;
                // Back to the outer loop, which requires a value. That refuses a trailing comma:
                // in [1,] it meets ']', which starts no value. In an object the key read above
                // fails instead.
                break;
            }
        }
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool readKeyAndColon() {
        skipSpace();
        if (!readString(nullptr))
            return false;
        return expect(':');
    }

    // Four hex digits as a number from 0 to 65535, or -1 when the text ends early or a character
    // is not hex. It does not move pos_, so readEscape can look ahead at a possible second half.
    int hex4(size_t at) const {
        if (at + 4 > s_.size())
            return -1;
        int v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            char c = s_[k];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool readEscape(std::string* out) {
        if (pos_ + 1 >= s_.size())
            return false;
        char e = s_[pos_ + 1];
        char plain = 0;
        switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
        }
        if (plain) {
            if (out)
                *out += plain;
            pos_ += 2;
            return true;
        }
        int unit = hex4(pos_ + 2);
        if (unit < 0)
            return false;
        pos_ += 6;
        char32_t cp = char32_t(unit);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A surrogate counts only as the first half of a pair spelled as a second \u escape.
            int low = (unit < 0xDC00 && s_.substr(pos_, 2) == "\\u") ? hex4(pos_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + (char32_t(unit - 0xD800) << 10) + char32_t(low - 0xDC00);
                pos_ += 6;
            } else {
                cp = 0xFFFD;
            }
        }
        if (out)
            appendUtf8(*out, cp);
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// On a value of another type nothing moves and consumed_ stays false, so the visitor can still try
// integer(). A second call after a success gives nothing.
std::optional<std::string> LenientJsonValue::text() {
    if (consumed_ || reader_.peek() != '"')
        return std::nullopt;
    consumed_ = true;
    std::string value;
    reader_.readString(&value);
    return value;
}

std::optional<int64_t> LenientJsonValue::integer() {
    char c = reader_.peek();
    if (consumed_ || !(c == '-' || (c >= '0' && c <= '9')))
        return std::nullopt;
    // Set before the number is parsed, because readNumber moves the cursor even if the result is
    // then rejected. Otherwise the visiting loop would skip a second value.
    consumed_ = true;
    std::string_view raw;
    reader_.readNumber(&raw);
    // Only a plain integer in range fits; a fraction, an exponent or an overflow gives nothing.
    int64_t value = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    // from_chars stops at the first character it cannot use. For 1.5 it stops at the dot, so end
    // falls short of the text and the value is dropped.
    if (ec != std::errc() || end != raw.data() + raw.size())
        return std::nullopt;
    return value;
}

bool visitJsonObjectMembers(std::string_view text, const LenientJsonVisitor& visit) {
    LenientJsonReader reader(text);
    // Checking everything first means visit is never called for a document that turns out broken
    // further on.
    if (!reader.validDocument())
        return false;
    reader.pos() = 0;
    if (!reader.expect('{'))
        return false;
    reader.skipSpace();
    if (reader.peek() == '}')
        return true;
    // The document is valid, so every read below succeeds.
    while (true) {
        reader.skipSpace();
        std::string key;
        reader.readString(&key);
        reader.expect(':');
        reader.skipSpace();
        // Both the key and this value live for one round of the loop; a visitor must copy what it
        // wants to keep.
        LenientJsonValue value(reader);
        visit(key, value);
        if (!value.consumed())
            reader.skipValue();
        reader.skipSpace();
        if (reader.peek() != ',')
            return true;
        reader.pos()++;
    }
}
