#pragma once
// Tagged binary values encoded byte by byte, independently of the writer under test: the fixtures of the
// NBT and servers.dat tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nbtbytes {

inline std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string be32(int32_t v) {
    auto u = uint32_t(v);
    return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}
inline std::string str(std::string_view s) { return be16(uint16_t(s.size())) + std::string(s); }
inline std::string named(uint8_t tag, std::string_view name, const std::string& payload) {
    return std::string(1, char(tag)) + str(name) + payload;
}
inline std::string compound(std::initializer_list<std::string> entries) {
    std::string out;
    for (auto& e : entries)
        out += e;
    return out + '\0';
}
inline std::string list(uint8_t elem, int32_t count, std::initializer_list<std::string> payloads) {
    std::string out = std::string(1, char(elem)) + be32(count);
    for (auto& p : payloads)
        out += p;
    return out;
}
inline std::string file(const std::string& rootPayload, std::string_view rootName = "") {
    return "\x0a" + str(rootName) + rootPayload;
}

} // namespace nbtbytes
