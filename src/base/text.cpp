/*
 * Text helpers over bytes taken as UTF-8. goQuote, trimSpace and equalFold read runes through
 * decodeRune, which reports a length of at least 1 even for broken input, so loops that step by it
 * always move on. trimSpace, splitFields and splitAll copy no text: they return views into the
 * caller's bytes, which must outlive the result.
 */
#include "text.hpp"

#include <cctype>

#include <fmt/format.h>

// The caller must pass i below s.size(), as the first byte is read unchecked. Malformed input
// gives U+FFFD with length 1 and valid false, so the next byte is tried on its own. A genuine
// U+FFFD in the text has length 3 and valid true, so callers must test valid, not the code point.
Rune decodeRune(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80)
        return {c0, 1, true};
    // The bound is tested before the byte is read, so a sequence cut off at the end of s counts as
    // malformed.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Leads C0 and C1 are left out because they could only spell ASCII in two bytes. D0 96 gives
    // 0x10 << 6 | 0x16 = U+0416.
    if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1))
        return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
    if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
        char32_t cp = (c0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
        // Refuses overlong forms and surrogates. E0 80 AF would otherwise decode to 0x2F, a second
        // spelling of "/".
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF))
            return {cp, 3, true};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t cp = (c0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
        // The lead byte alone does not bound the value: F4 90 80 80 comes to 0x110000, just past
        // the last code point.
        if (cp >= 0x10000 && cp <= 0x10FFFF)
            return {cp, 4, true};
    }
    return {0xFFFD, 1, false};
}

// Does no checking: cp must be a code point up to 0x10FFFF, and a surrogate would come out as
// three bytes that decodeRune refuses.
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

// Leaves out the ASCII spaces, which callers handle themselves. Every rune here takes two or three
// bytes in UTF-8, and the backward scan in trimSpace relies on that: a longer one would need its
// bound raised.
bool isUnicodeSpace(char32_t cp) {
    switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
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

// The result is valid UTF-8 whatever the input holds: printable runes are copied, the rest become
// escapes.
std::string goQuote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        // Only the one broken byte is escaped, with its own value, so FF shows as \xff and
        // decoding resumes right behind it.
        if (!r.valid) {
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
// The range from tab to carriage return also takes in newline, vertical tab and form feed.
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
        // UTF-8 cannot be read backwards, so this tries a start two bytes and then three bytes
        // from the end. The decoded length must equal len, or the rune would not reach the end.
        // For U+3000 (E3 80 80) the try at two lands on a continuation byte and fails, and the try
        // at three matches.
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

// Runs of white space count as one separator and no field is empty, so blank text gives an empty
// list. Only ASCII spaces split: a U+00A0 stays inside its field, unlike in trimSpace.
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

// Keeps empty pieces, so n separators give n + 1 pieces: "a//b" gives "a", "", "b", and "" gives
// one empty piece. joinInside depends on this to notice a trailing slash.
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
    // The casts matter: tolower is undefined for a negative char, which bytes from 0x80 up can be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

bool inRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The representative of c's simple case-fold orbit: two runes fold-equal exactly when their
// representatives are the same. Mostly the small letter; the odd orbits are listed one by one.
char32_t foldRep(char32_t c) {
    // Lists the orbits that have more than two members or that no fixed offset covers. Capital
    // sigma 03A3, final 03C2 and small 03C3 all end at 03C3, and the small one needs no entry
    // because it falls through to itself.
    switch (c) {
    case 0x212A: return U'k';      // KELVIN SIGN
    case 0x017F: return U's';      // LONG S
    case 0x212B: return 0x00E5;    // ANGSTROM SIGN
    case 0x00B5: return 0x03BC;    // MICRO SIGN
    case 0x039C: return 0x03BC;
    case 0x1E9E: return 0x00DF;    // CAPITAL SHARP S
    case 0x0178: return 0x00FF;
    case 0x03C2: return 0x03C3;    // final sigma
    case 0x03A3: return 0x03C3;
    case 0x03D0: return 0x03B2;
    case 0x03F5: return 0x03B5;
    case 0x03D1:
    case 0x03F4:
    case 0x0398: return 0x03B8;
    case 0x0345:
    case 0x1FBE:
    case 0x0399: return 0x03B9;
    case 0x03F0:
    case 0x039A: return 0x03BA;
    case 0x03D6:
    case 0x03A0: return 0x03C0;
    case 0x03F1:
    case 0x03A1: return 0x03C1;
    case 0x03D5:
    case 0x03A6: return 0x03C6;
    case 0x2126:
    case 0x03A9: return 0x03C9;  // OHM SIGN
    case 0x0392: return 0x03B2;
    case 0x0395: return 0x03B5;
    case 0x03F9: return 0x03F2;
    case 0x037F: return 0x03F3;
    case 0x03CF: return 0x03D7;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x0376: return 0x0377;
    case 0x03F7: return 0x03F8;
    case 0x03FA: return 0x03FB;
    case 0x04C0: return 0x04CF;
    case 0x1C80: return 0x0432;
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84:
    case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88:
    case 0xA64A: return 0xA64B;
    default: break;
    }
    if (inRange(c, U'A', U'Z'))
        return c + 32;
    // 00D7 is the multiplication sign, which sits among the capitals but has no small letter.
    if (inRange(c, 0x00C0, 0x00DE) && c != 0x00D7)
        return c + 32;
    // Latin Extended-A: alternating capital/small pairs, minus the dotted/dotless i and the
    // letters without a partner (ĸ, ŉ).
    if (inRange(c, 0x0100, 0x012F) || inRange(c, 0x0132, 0x0137) || inRange(c, 0x014A, 0x0177))
        return c | 1;
    // Here the capitals are odd, so "c | 1" would leave each pair apart: 0139 must go up to 013A,
    // and 013A stays.
    if (inRange(c, 0x0139, 0x0148) || inRange(c, 0x0179, 0x017E))
        return (c & 1) ? c + 1 : c;
    // Greek.
    if (inRange(c, 0x0370, 0x0373) || inRange(c, 0x03D8, 0x03EF))
        return c | 1;
    if (inRange(c, 0x037B, 0x037D))
        return c;
    if (inRange(c, 0x03FD, 0x03FF))
        return c - 0x03FD + 0x037B;
    // The accented capitals lie at other distances than the plain ones: 0388 + 37 = 03AD here, and
    // 038E + 63 = 03CD below.
    if (inRange(c, 0x0388, 0x038A))
        return c + 37;
    if (inRange(c, 0x038E, 0x038F))
        return c + 63;
    if (inRange(c, 0x0391, 0x03AB) && c != 0x03A2)
        return c + 32;
    // Cyrillic and Cyrillic Supplement.
    if (inRange(c, 0x0400, 0x040F))
        return c + 80;
    if (inRange(c, 0x0410, 0x042F))
        return c + 32;
    if (inRange(c, 0x0460, 0x0481) || inRange(c, 0x048A, 0x04BF) || inRange(c, 0x04D0, 0x052F))
        return c | 1;
    // Odd capitals again, 04C1 with 04C2. Their neighbour 04C0 pairs with 04CF and is therefore in
    // the table above.
    if (inRange(c, 0x04C1, 0x04CE))
        return (c & 1) ? c + 1 : c;
    return c;
}

} // namespace

// Each string has its own index because equal runes may differ in length: "k" is one byte, the
// Kelvin sign three. Comparing sizes up front would therefore be wrong. A malformed byte takes
// part as U+FFFD.
bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        Rune ra = decodeRune(a, i);
        Rune rb = decodeRune(b, j);
        i += size_t(ra.len);
        j += size_t(rb.len);
        if (ra.cp != rb.cp && foldRep(ra.cp) != foldRep(rb.cp))
            return false;
    }
    // Both must be used up, or "ab" would equal "abc".
    return i == a.size() && j == b.size();
}

// Gives -1 for anything but a hex digit, so callers must test the sign before shifting the value
// into a number. "b" and "B" both give 11.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
