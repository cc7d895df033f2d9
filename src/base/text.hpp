#pragma once
// Small text helpers shared across the launcher.

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Go-compatible %q: double-quoted, printable Unicode kept, \" \\ \a \b \f \n \r \t \v,
// \xHH for bytes of invalid UTF-8, \uHHHH / \UHHHHHHHH for non-printable runes.
std::string goQuote(std::string_view s);

// White space removed at both ends (ASCII space, \t \n \v \f \r, plus U+0085 and U+00A0 and other Unicode spaces).
std::string_view trimSpace(std::string_view s);

// Split at runs of white space, dropping empty fields (Go's strings.Fields for ASCII space).
std::vector<std::string_view> splitFields(std::string_view s);

// Split at every occurrence of sep, keeping empty pieces (Go's strings.Split).
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// Equality under simple Unicode case folding, as Go's strings.EqualFold (server names, launcher.json keys): every rune is compared by
// its whole fold orbit (k, K and the Kelvin sign K are one; σ, ς and Σ are one). The orbits known
// here cover ASCII, Latin-1 Supplement, Latin Extended-A, Greek and Coptic, Cyrillic and Cyrillic
// Supplement (with the few signs and historic letters elsewhere that fold into those blocks); any
// other rune equals only itself. Invalid UTF-8 bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

// ASCII letters compared without regard to case (header names, hex digests).
bool equalsIgnoreASCIICase(std::string_view a, std::string_view b);

// ASCII letters made lower case, every other byte kept (URL schemes, host names).
std::string lowerASCII(std::string_view s);

// A whole decimal integer with an optional sign and nothing around it ("+-1" and "" are refused),
// within the range of T: what the /proc files and the window's lines carry.
template <typename T>
bool parseSignedDecimal(std::string_view text, T& out) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-')
            return false;
    }
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Decode one UTF-8 rune at s[i]; returns the code point and its length, or (0xFFFD, 1) for an invalid byte.
struct Rune {
    char32_t cp;
    int len;
    bool valid;
};
Rune decodeRune(std::string_view s, size_t i);
void appendUtf8(std::string& out, char32_t cp);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);
