// What a server sends before the body: status lines and header fields, one per line, as libcurl hands
// them over; and what a redirect's Location or a document turns into before it is sent. Properties: no
// crash, no read past the input, a status is a three-digit code or none, a Content-Length is kept only
// when it is exactly a decimal number within int64, and an escaped URL carries no byte a URL cannot,
// leaves everything up to its path alone and escapes nothing twice.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpinternal.hpp"
#include "proxy.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void checkContentLength(std::string_view value) {
    auto got = httpwire::parseContentLength(value);
    int64_t want = 0;
    bool allDigits = !value.empty();
    for (char c : value)
        allDigits = allDigits && isDigit(c);
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), want);
    const bool valid = allDigits && ec == std::errc() && end == value.data() + value.size();
    check(got.has_value() == valid);
    if (got)
        check(*got == want && *got >= 0);
}

void checkEscaped(std::string_view url) {
    const std::string escaped = httpwire::escapeURL(url);
    check(httpwire::escapeURL(escaped) == escaped);
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        check(escaped == url);
        return;
    }
    size_t rest = url.find_first_of("/?#", scheme + 3);
    if (rest == std::string_view::npos) {
        check(escaped == url);
        return;
    }
    check(std::string_view(escaped).substr(0, rest) == url.substr(0, rest));
    // Undoing exactly the escapes that were added gives the input back.
    std::string undone(escaped.substr(0, rest));
    size_t in = rest;
    for (size_t i = rest; i < escaped.size(); ++i) {
        const auto b = static_cast<unsigned char>(escaped[i]);
        check(b > 0x20 && b < 0x7f);
        const auto original = static_cast<unsigned char>(url[in]);
        if (escaped[i] == '%' && (original <= 0x20 || original >= 0x7f)) {
            check(i + 2 < escaped.size());
            undone += char(original);
            i += 2;
        } else {
            undone += escaped[i];
        }
        ++in;
    }
    check(undone == url);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    httpwire::ResponseHead head;
    size_t start = 0;
    while (start <= input.size()) {
        size_t nl = input.find('\n', start);
        size_t end = nl == std::string::npos ? input.size() : nl + 1;
        std::string_view line(input.data() + start, end - start);
        const auto kind = httpwire::readHeaderLine(line, head);
        check(head.status == 0 || (head.status >= 100 && head.status <= 999));
        if (head.status != 0)
            check(head.statusLine.size() >= 3 && std::stoi(head.statusLine.substr(0, 3)) == head.status);
        check(!head.contentLength || *head.contentLength >= 0);
        if (kind == httpwire::HeaderLine::end)
            check(line.find_first_not_of("\r\n") == std::string_view::npos);

        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
            trimmed.remove_suffix(1);
        if (size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
            std::string_view value = trimmed.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            checkContentLength(value);
            checkEscaped(value);  // a Location, or any URL a document names
        }
        checkEscaped(trimmed);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }

    // NO_PROXY lists: the first line is the list, the second the host.
    size_t nl = input.find('\n');
    std::string list = input.substr(0, nl);
    std::string host = nl == std::string::npos ? "" : input.substr(nl + 1);
    (void)noProxyMatches(list, host, "80");
    check(noProxyMatches("*", host, "80"));
    check(!noProxyMatches("", host, "80"));
    return 0;
}
