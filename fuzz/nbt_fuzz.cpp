// The server list reader on arbitrary bytes: it must never crash, and a tree it accepts must survive
// writing and reading again unchanged, except that an empty list without an element tag comes back
// as a list of compounds (the writer has to put some tag there).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nbt.hpp"
#include "servers.hpp"

namespace {

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
}

void normalize(nbtValue& v);

void normalizeCompound(nbtCompound& c) {
    nbtCompound out;
    for (auto& e : c.entries()) {
        nbtValue copy = e.value;
        normalize(copy);
        out.set(e.name, std::move(copy));
    }
    c = std::move(out);
}

void normalize(nbtValue& v) {
    if (auto l = v.get<nbtList>()) {
        if (l->vals.empty() && l->elem == 0)
            l->elem = nbtTagCompound;
        for (auto& e : l->vals)
            normalize(e);
    } else if (auto c = v.get<nbtCompound>()) {
        normalizeCompound(*c);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto first = parseServersDat(bytes, "fuzz");
    if (!first)
        return 0;
    auto encoded = encodeServersDat(*first);
    check(encoded.has_value(), "an accepted tree can be written");
    auto second = parseServersDat(*encoded, "fuzz");
    check(second.has_value(), "a written tree reads back");

    nbtCompound expected = *first;
    normalizeCompound(expected);
    check(*second == expected, "read(write(read(x))) == read(x)");

    auto again = encodeServersDat(*second);
    check(again.has_value() && *again == *encoded, "writing is stable");
    return 0;
}
