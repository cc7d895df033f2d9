// The lenient JSON reader behind launcher.json: which texts it refuses as a whole, how it hands out
// the members of an object, and how it reads and writes strings and integers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lenientjson.hpp"

namespace {

// Verdict and keys are kept apart so that a test can also see whether members came out before a
// refusal.
struct Visit {
    bool accepted;
    std::vector<std::string> keys;
};

Visit visitAll(std::string_view text) {
    Visit v;
    // The callback never touches the value, so the reader itself has to pass over nested arrays
    // and objects. Keys arrive as views and are copied to outlive the call.
    v.accepted =
        visitJsonObjectMembers(text, [&](std::string_view key, LenientJsonValue&) { v.keys.emplace_back(key); });
    return v;
}

// The value of the one member of {"k": raw}, read as text or as an integer.
std::optional<std::string> textOf(const std::string& raw) {
    // Stays empty for a value of another type, and also for a refused text, which the expectation
    // below tells apart. raw goes in unescaped, so a string needs its own quotes.
    std::optional<std::string> got;
    EXPECT_TRUE(visitJsonObjectMembers("{\"k\":" + raw + "}", [&](std::string_view, LenientJsonValue& v) {
        got = v.text();
    })) << raw;
    return got;
}
std::optional<int64_t> integerOf(const std::string& raw) {
    std::optional<int64_t> got;
    EXPECT_TRUE(visitJsonObjectMembers("{\"k\":" + raw + "}", [&](std::string_view, LenientJsonValue& v) {
        got = v.integer();
    })) << raw;
    return got;
}

TEST(LenientJson, RefusesAnythingButOneValidObject) {
    const std::string refused[] = {
        "",
        "   ",
        "nickname=x",
        "\xEF\xBB\xBF{}",
        "[{\"a\":1}]",
        "\"a\"",
        "null",
        "5",
        R"({"a":1,})",
        R"({"a":1} x)",
        R"({"a":1}{})",
        R"({"a":1)",
        R"({"a":"\q"})",
        "{\"a\":\"x\ty\"}",
        R"({"a":01})",
        R"({"a":+1})",
        R"({'a':1})",
        R"({"a" 1})",
        R"({"a":tru})",
        R"({"a":[1,]})",
        R"({"a":1.})",
        R"({"a":-})",
        R"({"a":1e})",
        R"({"a":"\u12"})",
        R"({a:1})",
    };
    for (const std::string& text : refused) {
        Visit v = visitAll(text);
        EXPECT_FALSE(v.accepted) << text;
        // In {"a":1,} the member a is well formed, yet it must not come out: the text has to be
        // checked to its end before the first callback.
        EXPECT_TRUE(v.keys.empty()) << text;
    }
    Visit empty = visitAll(" \t\r\n{ } \n");
    EXPECT_TRUE(empty.accepted);
    EXPECT_TRUE(empty.keys.empty());
}

TEST(LenientJson, MembersComeInDocumentOrderWithDuplicates) {
    // Only members of the outer object are reported, so x and y stay unseen, and the brace inside
    // a string closes nothing. Names differing in case are different keys, and an empty key
    // counts.
    Visit v = visitAll(R"({"b":1, "a":{"x":[1,{"y":"}"}]}, "b":"two", "A":null, "":true})");
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(v.keys, (std::vector<std::string>{"b", "a", "b", "A", ""}));
    // Keys are decoded like any string.
    EXPECT_EQ(visitAll(R"({"\u006bey\ud800":1})").keys, (std::vector<std::string>{"key\uFFFD"}));
}

TEST(LenientJson, TextValues) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("\u003c\u0026\ud83d\ude00\/\n\"\\\b\f\r\t")", "<&😀/\n\"\\\b\f\r\t"},
        {R"("a\ud800b\udc00")", "a\uFFFDb\uFFFD"},
        {R"("\ud800\u0041")", "\uFFFDA"},
        {R"("\ud83d")", "\uFFFD"},
        {std::string("\"a\xff\xc3\""), "a\uFFFD\uFFFD"},
        {std::string("\"\xed\xa0\x80\""), "\uFFFD\uFFFD\uFFFD"},
        {"\"Игрок 😀\"", "Игрок 😀"},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"({"a":"b"})", std::nullopt},
    };
    for (const auto& [raw, want] : cases)
        EXPECT_EQ(textOf(raw), want) << raw;
}

TEST(LenientJson, IntegerValues) {
    // Both ends of int64_t are accepted; one step beyond gives nullopt, not a wrapped number. A
    // fraction or exponent rules out even whole values such as 2048.0 and 1e3.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"1024", 1024},
        {"-7", -7},
        {"-0", 0},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.5", std::nullopt},
        {"2048.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E+3", std::nullopt},
        {R"("4096")", std::nullopt},
        {"null", std::nullopt},
        {"[2]", std::nullopt},
    };
    for (const auto& [raw, want] : cases)
        EXPECT_EQ(integerOf(raw), want) << raw;
}

TEST(LenientJson, ValueIsReadOnceAndTheRestSkipped) {
    std::vector<std::pair<std::string, std::string>> got;
    bool accepted = visitJsonObjectMembers(
        R"({"n":12,"s":"x","skip":[{"a":"]"}],"last":"y"})", [&](std::string_view key, LenientJsonValue& v) {
            // Leaves the value unread; "last" must still arrive, so the reader has to step over
            // the array, whose string holds a bracket.
            if (key == "skip")
                return;
                                               // A wrong-typed attempt leaves the value for the right one.
            auto text = v.text();
            // For n, text() gave nothing and this reads 12; for s the text is already taken and
            // number stays empty.
            auto number = v.integer();
            got.emplace_back(std::string(key), text ? *text : number ? std::to_string(*number) : "-");
            EXPECT_TRUE(v.consumed());
            EXPECT_EQ(v.text(), std::nullopt);
        });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"n", "12"}, {"s", "x"}, {"last", "y"}}));
}

TEST(LenientJson, DeepNestingIsRefusedWithoutCrashing) {
    // The brackets balance, so depth is the only ground for refusal; 500 levels must still pass.
    std::string deep = "{\"a\":\"d\",\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_FALSE(visitAll(deep).accepted);
    std::string fine = "{\"a\":\"d\",\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_EQ(visitAll(fine).keys, (std::vector<std::string>{"a", "x"}));
}

TEST(JsonStringWriting, EscapesAsEncodingJsonAndReadsBack) {
    // One literal is split before b, a hex digit that would otherwise be drawn into the \xff
    // escape; its length 4 counts a, FF, b and C3.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"<b>&co", R"("\u003cb\u003e\u0026co")"},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("a\xff"
                     "b\xc3",
                     4),
         R"("a\ufffdb\ufffd")"},
        {"Игрок 😀", "\"Игрок 😀\""},
    };
    for (const auto& [text, want] : cases) {
        std::string out = "prefix:";
        appendJsonString(out, text);
        EXPECT_EQ(out, "prefix:" + want) << want;
        auto back = textOf(want);
        ASSERT_TRUE(back) << want;
        // Replaced bytes cannot be recovered, so the round trip is compared only where no U+FFFD
        // was written.
        if (want.find("ufffd") == std::string::npos) {
            EXPECT_EQ(*back, text) << want;
        }
    }
}

} // namespace
