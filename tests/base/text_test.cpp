// The shared text helpers.

#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace {

TEST(GoQuote, FollowsStrconvQuote) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"abc", "\"abc\""},        {"a\"b\\c", "\"a\\\"b\\\\c\""},     {"x\ny\tz", "\"x\\ny\\tz\""},
        {"Привет", "\"Привет\""},  {std::string("\xff"), "\"\\xff\""}, {std::string("\x01"), "\"\\x01\""},
        {"\u00a0", "\"\\u00a0\""}, {"\u2028", "\"\\u2028\""},
    };
    for (auto& c : cases)
        EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

// Simple folding pairs one code point with one code point, so ß matches ẞ but not SS. Byte lengths
// may still differ: in UTF-8 k takes one byte and the Kelvin sign three, so unequal sizes prove no
// mismatch.
TEST(EqualFold, SimpleCaseFoldingOrbits) {
    struct Case {
        std::string a, b;
        bool want;
    } cases[] = {
        {"Tarnwick", "TARNWICK", true},
        {"Tarnwick", "Tarnwic", false},
        {"", "", true},
        {"a", "b", false},
        {"k", "\u212A", true},          // KELVIN SIGN
        {"S", "\u017F", true},          // LONG S
        {"\u00C5", "\u212B", true},     // ANGSTROM SIGN
        {"ß", "ẞ", true},
        {"straße", "STRASSE", false},   // full folding is not simple folding
        {"Ÿ", "ÿ", true},
        {"µ", "Μ", true},
        {"ÀÉÎÕÜ", "àéîõü", true},
        {"×", "÷", false},
        {"ĀĞĹŁŐŹ", "āğĺłőź", true},
        {"i", "İ", false},
        {"I", "ı", false},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},   // final sigma
        {"Ω", "\u2126", true},          // OHM SIGN
        {"ϐ", "Β", true},
        {"ΆΈΉΊΌΎΏ", "άέήίόύώ", true},
        {"ЁЛКА", "ёлка", true},
        {"ЂЃЄЅІЇЈЉЊЋЌЍЎЏ", "ђѓєѕіїјљњћќѝўџ", true},
        {"ҐӁӐԀ", "ґӂӑԁ", true},
        {"в", "\u1C80", true},          // CYRILLIC SMALL LETTER ROUNDED VE
        {"Т", "\u1C85", true},
        {"е", "ё", false},
        {"Tarnwick", "Тарнвик", false},
    };
    for (auto& c : cases) {
        // Both orders are tried, since folding only one side could pass in one direction and fail
        // in the other.
        EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
        EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " ~ " << c.a;
    }
}

} // namespace
