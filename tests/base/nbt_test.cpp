// The tagged-value reader and writer on byte-exact fixtures.

#include <gtest/gtest.h>

#include <climits>

#include "nbt.hpp"
#include "nbt_bytes.hpp"

namespace {

using namespace nbtbytes;

// Builds payloads from byte helpers, reads them with nbtReader and writes the values back with
// nbtWriter, comparing whole byte strings. A repeated name keeps its first position and takes the
// later value, so b=1, a, b=2, c is read and written as b=2, a, c. Lists skip the reader and go
// straight to the writer.
TEST(Nbt, ReaderKeepsOrderAndTheLaterOfTwinNames) {
    std::string payload = compound({named(3, "b", be32(1)), named(8, "a", str("x")), named(3, "b", be32(2)),
                                    named(1, "c", std::string(1, '\xff'))});
    nbtReader r(payload, "test");
    auto v = r.payload(10);
    ASSERT_TRUE(v) << v.error().message();
    auto c = v->get<nbtCompound>();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->size(), 3u);
    EXPECT_EQ(c->entries()[0].name, "b");
    EXPECT_EQ(*c->entries()[0].value.get<int32_t>(), 2);
    EXPECT_EQ(c->entries()[1].name, "a");
    // The byte 0xff comes back as 255 and not -1, since tag 1 is held as uint8_t.
    EXPECT_EQ(*c->entries()[2].value.get<uint8_t>(), 0xff);
    EXPECT_EQ(r.offset(), payload.size());

    std::string out;
    nbtWriter w(out);
    ASSERT_TRUE(w.payload(*v));
    EXPECT_EQ(out, compound({named(3, "b", be32(2)), named(8, "a", str("x")), named(1, "c", std::string(1, '\xff'))}));
}

TEST(Nbt, StringsAreBytesAndIntsAreBigEndianTwosComplement) {
    // The explicit length 4 matters: built from the bare literal, the string would end at the NUL.
    std::string raw = std::string("\xc3\x28\x00\xff", 4);  // invalid UTF-8 with a NUL inside
    std::string payload =
        compound({named(8, "s", str(raw)), named(3, "min", be32(INT32_MIN)), named(3, "neg", be32(-2))});
    nbtReader r(payload, "test");
    auto v = r.payload(10);
    ASSERT_TRUE(v);
    auto c = v->get<nbtCompound>();
    EXPECT_EQ(*c->find("s")->get<std::string>(), raw);
    EXPECT_EQ(*c->find("min")->get<int32_t>(), INT32_MIN);
    EXPECT_EQ(*c->find("neg")->get<int32_t>(), -2);
    std::string out;
    nbtWriter w(out);
    ASSERT_TRUE(w.payload(*v));
    EXPECT_EQ(out, payload);
}

// A list's own tag wins, even tag 2 on an empty list. With tag 0 the first element decides:
// int32_t gives 3, a string 8, a nested list 9. An empty default list is written with tag 10.
TEST(Nbt, ListElementTagOnWriting) {
    struct Case {
        const char* label;
        nbtList list;
        std::string want;
    } cases[] = {
        {"own tag kept", nbtList{3, {}}, list(3, 0, {})},
        {"unsupported tag of an empty list kept", nbtList{2, {}}, list(2, 0, {})},
        {"from the first element", nbtList{0, {nbtValue(int32_t(5))}}, list(3, 1, {be32(5)})},
        {"strings", nbtList{0, {nbtValue(std::string("a"))}}, list(8, 1, {str("a")})},
        {"lists", nbtList{0, {nbtValue(nbtList{})}}, list(9, 1, {list(10, 0, {})})},
        {"empty gives compounds", nbtList{}, list(10, 0, {})},
    };
    for (auto& c : cases) {
        std::string out;
        nbtWriter w(out);
        ASSERT_TRUE(w.payload(nbtValue(c.list))) << c.label;
        EXPECT_EQ(out, c.want) << c.label;
    }
}

} // namespace
