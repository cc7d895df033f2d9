// getJSON against real servers on 127.0.0.1: exactly one value, strict records, the size cap.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "http.hpp"
#include "http_fixture.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "proxy.hpp"
#include "testutil.hpp"
#include "text.hpp"
#include "timings.hpp"

using namespace testhttp;
using namespace std::chrono_literals;

namespace {

// Serves fixed, random, endless and stalled bodies from loopback servers and checks what
// getJSONValue, getJSON and getDocumentBytes make of them. Where a server is used, its routes are
// registered first, then start() is called, and only then are request URLs built with
// server.url(). A result is asserted to hold a value or an error before that side is read. Tests
// whose bodies never end or stall set timings().jsonDeadline first, so that the deadline is not
// what decides their outcome.
class HttpJson : public HttpTest {};

struct Named {
    std::string Name;
    int64_t Count = 0;
    // The checks run in order and the first failure is returned, so a later field is not looked at
    // and an earlier one may already be written to out. With {"name":5} the error is about name,
    // although count is missing too. Keys other than name and count are never examined.
    static Status fromJSON(const nlohmann::json& j, Named& out) {
        if (auto st = jsondoc::expectObject(j, "Named"); !st)
            return st;
        if (auto st = jsondoc::field(j, "name", out.Name); !st)
            return st;
        return jsondoc::field(j, "count", out.Count);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// getJSON: exactly one value, strict records, status and transport errors.

TEST_F(HttpJson, DecodesExactlyTheFirstValueOfTheBody) {
    struct Case {
        std::string body;
        std::optional<nlohmann::json> want;  // none: a decoder error
    };
    // The inputs aim at finding where the first value ends. Brackets inside a string must not
    // count as nesting, and in {"a":"\\"} the two backslashes are one escaped backslash, so the
    // quote after them closes the string. A literal or number ends at the first byte that cannot
    // continue it, as in "true," or "-1.5e3[". Folding "[1    2]" must leave a separator, or the
    // error would turn into the valid [12].
    const std::vector<Case> cases = {
        {R"({"a":1}{"a":2})", nlohmann::json{{"a", 1}}},
        {"{\"a\":1}\n\n{\"a\":2}", nlohmann::json{{"a", 1}}},
        {"[1,[2]] [3]", nlohmann::json::parse("[1,[2]]")},
        {R"("x" "y")", nlohmann::json("x")},
        {"42 43", nlohmann::json(42)},
        {"true,", nlohmann::json(true)},
        {"  \r\n {\"s\":\"}]{\\\"\"} trailing garbage", nlohmann::json{{"s", "}]{\""}}},
        {"7", nlohmann::json(7)},
        {R"({"a":"\\"} {"x":1})", nlohmann::json{{"a", "\\"}}},
        {R"(["]", "[", "\"", "\\\""] ])", nlohmann::json::array({"]", "[", "\"", "\\\""})},
        {R"("a\"b" "c")", nlohmann::json("a\"b")},
        {"-1.5e3[", nlohmann::json(-1500.0)},
        {"null null", nlohmann::json(nullptr)},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{\"a\":", std::nullopt},
        {"}{", std::nullopt},
        {"nul", std::nullopt},
        // Whitespace runs outside strings are folded for the decoder; inside strings every byte counts.
        {"{ \n\t \"a\"  :  \"x   y\\\"  \\\\    z\"  ,\r\n\r\n  \"b\" : [ 1 ,  2 ]   }",
         nlohmann::json{{"a", "x   y\"  \\    z"}, {"b", {1, 2}}}},
        {"[1    2]", std::nullopt},
        {"\xEF\xBB\xBF {\"bom\":true}", nlohmann::json{{"bom", true}}},
    };
    TestServer server;
    // The index in the path ties a served body to its row, and the second loop uses it to find the
    // expected result again.
    for (size_t i = 0; i < cases.size(); ++i)
        server.serve(fmt::format("/doc/{}", i), cases[i].body, "application/json");
    server.start();
    for (size_t i = 0; i < cases.size(); ++i) {
        auto got = getJSONValue(server.url(fmt::format("/doc/{}", i)));
        if (cases[i].want) {
            // ASSERT leaves the test on failure, so the dereference below never touches a result
            // that holds an error.
            ASSERT_TRUE(got.has_value()) << goQuote(cases[i].body) << ": " << got.error().message();
            EXPECT_EQ(*got, *cases[i].want) << goQuote(cases[i].body);
        } else {
            ASSERT_FALSE(got.has_value()) << goQuote(cases[i].body);
            // The decoder's own error, without the URL in front.
            EXPECT_NE(got.error().message().find("parse error"), std::string::npos) << got.error().message();
            EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos) << got.error().message();
        }
    }
}

// The fixed seed gives the same documents on each run, so a failing one can be reproduced.
TEST_F(HttpJson, AnyValueFollowedByMoreDataDecodesToItself) {
    // Random nested documents with awkward strings, each followed by a second document.
    std::mt19937 rng(1551);
    // These are characters that dump() has to escape or that a bracket counter could mistake for
    // structure. The multi-byte entries are whole UTF-8 sequences, because dump() throws on a
    // string that is not valid UTF-8.
    const std::vector<std::string> pieces = {"\"", "\\", "{",  "}",      "[", "]",    ",",
                                             ":",  " ",  "\n", "\u00e9", "я", "\x01", "x"};
    auto randomString = [&] {
        std::string out;
        for (int n = int(rng() % 6); n > 0; --n)
            out += pieces[rng() % pieces.size()];
        return out;
    };
    // A std::function gives the lambda a name it can capture by reference and call for nested
    // values.
    std::function<nlohmann::json(int)> randomValue = [&](int depth) -> nlohmann::json {
        // Depths 0 to 3 draw from all six cases, deeper calls only from the four scalar ones. That
        // ends the recursion: at most four containers are nested, and whatever the innermost holds
        // is a scalar.
        switch (depth > 3 ? rng() % 4 : rng() % 6) {
        case 0: return randomString();
        // The generator yields 32-bit values, so the result lies between -2147483648 and
        // 2147483647. Widening to int64_t before subtracting keeps small draws from wrapping round
        // as unsigned numbers.
        case 1: return int64_t(rng()) - int64_t(1u << 31);
        case 2: return rng() % 2 == 0;
        case 3: return nullptr;
        case 4: {
            // Made explicitly as an array, since a default json is null and a draw of zero
            // elements would then be dumped as null instead of [].
            nlohmann::json a = nlohmann::json::array();
            for (int n = int(rng() % 4); n > 0; --n)
                a.push_back(randomValue(depth + 1));
            return a;
        }
        default: {
            nlohmann::json o = nlohmann::json::object();
            // Keys can repeat, the empty one above all; a later value then replaces the earlier,
            // so the object may end up with fewer members than were drawn.
            for (int n = int(rng() % 4); n > 0; --n)
                o[randomString()] = randomValue(depth + 1);
            return o;
        }
        }
    };
    std::vector<nlohmann::json> values;
    TestServer server;
    for (int i = 0; i < 150; ++i) {
        values.push_back(randomValue(0));
        // Cycles through no separator, a space and a newline: i = 3 gives none, i = 4 a space, i =
        // 5 a newline.
        const std::string separator = i % 3 == 0 ? "" : (i % 3 == 1 ? " " : "\n");
        server.serve(fmt::format("/r/{}", i), values.back().dump() + separator + randomValue(0).dump(),
                     "application/json");
    }
    server.start();
    for (int i = 0; i < 150; ++i) {
        auto got = getJSONValue(server.url(fmt::format("/r/{}", i)));
        // A bare scalar with no separator runs into the next value; that one may not parse alone.
        if (!values[size_t(i)].is_structured() && !values[size_t(i)].is_string() && i % 3 == 0)
            continue;
        ASSERT_TRUE(got) << values[size_t(i)].dump() << ": " << got.error().message();
        EXPECT_EQ(*got, values[size_t(i)]);
    }
}

TEST_F(HttpJson, EmptyBodyIsTheDecodersEndOfInput) {
    TestServer server;
    server.serve("/empty", "", "application/json");
    server.start();
    auto got = getJSONValue(server.url("/empty"));
    ASSERT_FALSE(got);
    // The text searched for is the JSON parser's own, which shows that an empty body reaches the
    // parser and is not passed off as null.
    EXPECT_NE(got.error().message().find("unexpected end of input"), std::string::npos) << got.error().message();
}

TEST_F(HttpJson, RecordsDecodeStrictly) {
    TestServer server;
    // The extra key has no counterpart in Named and must not make decoding fail.
    server.serve("/good", R"({"name":"tarn","count":3,"extra":[1]})", "application/json");
    server.serve("/wrong-type", R"({"name":5})", "application/json");
    server.serve("/not-object", R"([1])", "application/json");
    server.start();

    Named good;
    ASSERT_TRUE(getJSON(server.url("/good"), good));
    EXPECT_EQ(good.Name, "tarn");
    EXPECT_EQ(good.Count, 3);

    Named wrong;
    auto st = getJSON(server.url("/wrong-type"), wrong);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field \"name\" of type string");

    Named notObject;
    EXPECT_FALSE(getJSON(server.url("/not-object"), notObject));
}

TEST_F(HttpJson, StatusOtherThan200FailsWithTheServersStatusLine) {
    struct Case {
        int status;
        std::string line;
    };
    // 201 and 204 are successes in HTTP but still errors here, because only 200 is accepted as
    // carrying a document.
    const std::vector<Case> cases = {
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {204, "204 No Content"},
        {201, "201 Created"},
    };
    TestServer server;
    // The body is valid JSON on purpose: if the status were ignored, it could decode and the test
    // would notice.
    for (const Case& c : cases)
        server.serveStatus(fmt::format("/s/{}", c.status), c.status, "{\"ignored\":true}");
    server.start();
    for (const Case& c : cases) {
        const std::string url = server.url(fmt::format("/s/{}", c.status));
        auto got = getJSONValue(url);
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().message(), url + ": сервер ответил " + c.line);
        EXPECT_EQ(server.hits(fmt::format("/s/{}", c.status)), 1) << "no retry in getJSON";
    }
}

TEST_F(HttpJson, SendsOneUserAgentOverHttp11AndOffersGzip) {
    TestServer server;
    server.serve("/doc", "{}", "application/json");
    server.start();
    ASSERT_TRUE(getJSONValue(server.url("/doc")));
    auto seen = server.requests("/doc");
    // Exactly one request is asserted before seen[0] is read, which also guards against indexing
    // an empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userAgent, "tarnwick-launcher/1.0");
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    EXPECT_NE(seen[0].acceptEncoding.find("gzip"), std::string::npos);
}

TEST_F(HttpJson, GzipCodedDocumentIsDecoded) {
    TestServer server;
    server.serveGzip("/doc.gz", R"({"name":"gz","count":7})");
    server.start();
    auto got = getJSONValue(server.url("/doc.gz"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["count"], 7);
}

TEST_F(HttpJson, StopsReadingAtTheEndOfTheFirstValue) {
    // After a complete value the server would go on for ever; the exchange must end anyway, long
    // before the deadline (which would otherwise turn into an error).
    timings().jsonDeadline = 20s;
    TestServer server;
    // The padding is whitespace, which is legal after a JSON value, so no syntax error can end the
    // read. Only noticing that the object is complete can.
    server.serveEndless("/endless", R"({"name":"first"})", std::string(4096, ' '), 0ms);
    server.start();
    auto got = getJSONValue(server.url("/endless"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["name"], "first");
}

TEST_F(HttpJson, DocumentLargerThanTheCapIsRefused) {
    timings().jsonDeadline = 60s;
    TestServer server;
    std::string filler;
    // The filler comes to 32768 * 2 = 65536 bytes, so about 1024 repeats reach the size named in
    // the error. The array is never closed, so no first value completes and the cap is what has to
    // stop the read.
    for (int i = 0; i < 32768; ++i)
        filler += "1,";
    server.serveEndless("/huge", "[", filler, 0ms);
    server.start();
    const std::string url = server.url("/huge");
    auto got = getJSONValue(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), url + ": документ больше 64 МБ, читать его не стану");
}

TEST_F(HttpJson, MalformedURLIsABuildErrorAndSendsNothing) {
    // The first URL lacks the closing bracket of its IPv6 host, the second has no scheme, and the
    // third has a space in its host.
    for (std::string url : {"http://[::1", "not a url at all", "http://exa mple.com/"}) {
        auto got = getJSONValue(url);
        ASSERT_FALSE(got) << url;
        EXPECT_TRUE(got.error().message().starts_with("parse ")) << got.error().message();
    }
}

TEST_F(HttpJson, ACompleteValueComesBackAtOnceWhenTheRestOfTheStatedLengthNeverComes) {
    // The server states more than it sends and holds the connection: the value is complete, so
    // waiting for the rest would only run down the deadline.
    timings().jsonDeadline = 30s;
    TestServer server;
    const std::string value = R"({"name":"held"})";
    // The body is 2015 bytes long but only the 15 bytes of the value are sent before the server
    // stalls.
    server.serveStalling("/held", value + std::string(2000, ' '), value.size());
    server.serve("/next", R"({"name":"next"})", "application/json");
    server.start();
    const auto started = std::chrono::steady_clock::now();
    auto got = getJSONValue(server.url("/held"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["name"], "held");
    // Five seconds leaves room for a slow machine, yet is far below the 30 s deadline, so a read
    // that waited for the deadline would fail here.
    EXPECT_LT(took, 5s);
    // That connection is not handed on half-read: the next request gets a clean exchange.
    auto next = getJSONValue(server.url("/next"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ((*next)["name"], "next");
}

// ---------------------------------------------------------------------------------------------
// getDocumentBytes: the body as served, up to its first value or whole, with getJSON's errors.

class DocumentBytes : public HttpTest {};

TEST_F(DocumentBytes, FirstValueOrWholeBodyByteForByte) {
    // The document has runs of spaces and blank lines between its tokens, so any folding done for
    // the decoder would show up as changed bytes.
    const std::string doc = "{\n  \"name\":   \"a b\",\n\n  \"count\": 1\n}";
    TestServer server;
    server.serve("/padded", doc + "\n\n   trailing  \n");
    server.serveGzip("/gzip", doc + "\n");
    server.serveStatus("/gone", 404, doc);
    server.serveEndless("/endless", doc, std::string(4096, ' '), 0ms);
    server.start();
    struct row {
        std::string path;
        DocumentExtent extent;
        std::optional<std::string> want;  // none: the same error as getJSONValue's
    };
    // The /padded rows differ only in extent: firstValue ends at the closing brace, whole keeps
    // the trailing text. For /gzip the expected bytes are the decompressed ones. /endless appears
    // only with firstValue, since reading it whole would have no end.
    const std::vector<row> rows = {
        {"/padded", DocumentExtent::firstValue, doc},   {"/padded", DocumentExtent::whole, doc + "\n\n   trailing  \n"},
        {"/gzip", DocumentExtent::whole, doc + "\n"},   {"/endless", DocumentExtent::firstValue, doc},
        {"/gone", DocumentExtent::whole, std::nullopt}, {"/gone", DocumentExtent::firstValue, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        auto got = getDocumentBytes(server.url(r.path), r.extent);
        if (r.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *r.want);
            // The returned bytes must still decode, even for the whole /padded body with its
            // non-JSON tail, because decodeFirstValue stops after the first value.
            auto value = httpjson::decodeFirstValue(*got);
            ASSERT_TRUE(value) << value.error().message();
            EXPECT_EQ((*value)["name"], "a b");
        } else {
            // Asks the same URL again, so both messages carry the same address and can be compared
            // as a whole.
            auto json = getJSONValue(server.url(r.path));
            ASSERT_FALSE(got);
            ASSERT_FALSE(json);
            EXPECT_EQ(got.error().message(), json.error().message());
        }
    }
}

TEST_F(DocumentBytes, AWholeBodyLargerThanTheCapIsRefused) {
    timings().jsonDeadline = 60s;
    TestServer server;
    // The body opens with a complete value, at which a firstValue read could stop. A whole read
    // has to go on through the spaces until the cap.
    server.serveEndless("/huge", "{}", std::string(65536, ' '), 0ms);
    server.start();
    const std::string url = server.url("/huge");
    auto got = getDocumentBytes(url, DocumentExtent::whole);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), url + ": документ больше 64 МБ, читать его не стану");
}
