// The launcher.json reader on arbitrary text. Whatever it makes of the input, writing that record and
// reading the result back onto a different record must give the same record again, and writing it
// once more must give the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool sameRecord(const Config& a, const Config& b) {
    return a.Nickname == b.Nickname && a.MemoryMB == b.MemoryMB && a.GameDir == b.GameDir && a.BaseURL == b.BaseURL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Config first{"base", 7, "/game", "https://example.net/tarnwick"};
    decodeConfigLenient(text, first);

    std::string encoded = encodeConfig(first);
    check(encoded.starts_with("{\n  \"nickname\": ") && encoded.ends_with("\"\n}\n"));

    Config second{"other", -1, "/x", "y"};
    decodeConfigLenient(encoded, second);
    check(sameRecord(first, second));
    check(encodeConfig(second) == encoded);
    return 0;
}
