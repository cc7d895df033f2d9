/*
 * Decodes and encodes UTF-8, and builds quoting, trimming, splitting and comparison of strings on
 * top. decodeRune is the base for goQuote and trimSpace: it never fails outright but marks a bad
 * sequence as invalid with length 1, so a caller can step on byte by byte. The trimming and
 * splitting functions return views into their argument, which must outlive them.
 */
#include "text.hpp"

#include <cctype>

#include <fmt/format.h>

// Needs i < s.size(). The lead byte selects the length, and the bits of the following bytes are
// joined six at a time: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
Rune decodeRune(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80)
        return {c0, 1, true};
    // The bounds test lets a sequence cut off at the end of the text come out as invalid instead
    // of reading past it.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes.
    if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1))
        return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
    if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
        char32_t cp = (c0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
        // Refuses values that fit in fewer bytes, and the surrogates, which UTF-8 may not contain.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF))
            return {cp, 3, true};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t cp = (c0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF)
            return {cp, 4, true};
    }
    return {0xFFFD, 1, false};
}

// Encodes without checking cp, so surrogates have to be replaced beforehand, as readEscape does.
// 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

namespace {

// Covers only spaces beyond ASCII; trimSpace tests the ASCII ones separately.
bool isUnicodeSpace(char32_t cp) {
    switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Beyond ASCII this treats every assigned-looking rune as printable except the C1 controls, the
// Unicode spaces, format characters and private-use areas, which covers what a command line carries.
bool isPrintRune(char32_t cp) {
    if (cp < 0x80)
        return cp >= 0x20 && cp < 0x7F;
    if (isUnicodeSpace(cp) || cp == 0xAD)
        return false;
    if (cp >= 0x80 && cp < 0xA0)
        return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
        cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000)
        return false;
    return true;
}

} // namespace

std::string goQuote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        if (!r.valid) {
            // Shows the raw byte rather than U+FFFD, so different bad bytes stay distinguishable
            // in the output.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        i += r.len;
        char32_t c = r.cp;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (isPrintRune(c)) {
            appendUtf8(out, c);
        } else {
            switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\x{:02x}", unsigned(c));
                else if (c < 0x10000)
                    out += fmt::format("\\u{:04x}", unsigned(c));
                else
                    out += fmt::format("\\U{:08x}", unsigned(c));
            }
        }
    }
    out += '"';
    return out;
}

namespace {
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
} // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        if (isAsciiSpace(static_cast<unsigned char>(s.front()))) {
            s.remove_prefix(1);
            continue;
        }
        Rune r = decodeRune(s, 0);
        if (r.valid && r.len > 1 && isUnicodeSpace(r.cp)) {
            s.remove_prefix(r.len);
            continue;
        }
        break;
    }
    while (!s.empty()) {
        if (isAsciiSpace(static_cast<unsigned char>(s.back()))) {
            s.remove_suffix(1);
            continue;
        }
        // Look back for a multi-byte space.
        bool trimmed = false;
        // The spaces in isUnicodeSpace take two or three bytes in UTF-8, so longer sequences need
        // no look. Requiring r.len == len makes sure the character ends exactly at the end of s.
        // U+3000 (E3 80 80) fails at length 2, where a continuation byte comes first, and matches
        // at 3.
        for (int len = 2; len <= 3 && size_t(len) <= s.size(); ++len) {
            Rune r = decodeRune(s, s.size() - len);
            if (r.valid && r.len == len && isUnicodeSpace(r.cp)) {
                s.remove_suffix(len);
                trimmed = true;
                break;
            }
        }
        if (!trimmed)
            break;
    }
    return s;
}

// Splits at runs of ASCII white space and yields no empty fields, unlike splitAll.
std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isAsciiSpace(static_cast<unsigned char>(s[i])))
            ++i;
        size_t start = i;
        while (i < s.size() && !isAsciiSpace(static_cast<unsigned char>(s[i])))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Keeps empty pieces: "a,,b" gives three, a trailing separator adds an empty one, and an empty s
// gives one empty piece.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool equalsIgnoreASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // can hold.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
