// The scanner that finds where the first JSON value of a body ends, and the decoding getJSON does
// with it. Properties: no crash, no read past the input, the same end however the body is cut into
// pieces, and agreement with the full parser on the same bytes: whatever getJSON decodes is the
// parser's own first value of the input, and a first value that is a container or a string (which
// end by themselves) is always found and decoded.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "httpjson.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

std::optional<size_t> scan(std::string_view body, uint32_t cuts) {
    httpjson::FirstValueScanner scanner;
    size_t at = 0;
    while (at < body.size()) {
        size_t piece = 1 + (cuts % 7) * (cuts % 3) + (cuts & 1);
        cuts = cuts * 1103515245u + 12345u;
        piece = std::min(piece, body.size() - at);
        if (auto end = scanner.feed(body.substr(at, piece))) {
            check(*end <= piece);
            return at + *end;
        }
        at += piece;
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    std::memcpy(copy.get(), data, size);
    const std::string_view body(copy.get(), size);

    uint32_t cuts = 0;
    for (size_t i = 0; i < size && i < 4; ++i)
        cuts = cuts * 31 + data[i];
    const auto whole = scan(body, 0);
    const auto pieces = scan(body, cuts);
    check(whole == pieces);
    if (whole)
        check(*whole >= 1 && *whole <= size);

    auto decoded = httpjson::decodeFirstValue(body);

    nlohmann::json first;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(first, false);
    const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                                  /*strict=*/false);
    if (decoded) {
        check(parsed);
        check(*decoded == first);
    }
    if (parsed && (first.is_object() || first.is_array() || first.is_string())) {
        check(whole.has_value());
        check(decoded.has_value());
    }
    if (nlohmann::json::accept(body.begin(), body.end())) {
        check(decoded.has_value());
        check(*decoded == nlohmann::json::parse(body.begin(), body.end()));
    }
    return 0;
}
