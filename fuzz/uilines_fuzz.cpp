// The window's output as the launcher reads it: arbitrary bytes cut into lines, and each line taken
// apart as a command. The first byte picks the line limit (a small one, so that over-long lines are
// reached, or the window's own), the second how the rest arrives in pieces. Whatever the pieces, the
// lines must be those of a plain reading of the whole stream; every line is trimmed and fits; and a
// parsed SET carries exactly the name field and, only for a decimal above 0 that fits 64 bits, the
// memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"
#include "uilines.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The lines of the whole stream at once: every LF-ended piece in order until one does not fit with its
// LF; then the unended rest, when it is not empty and could still have fitted.
std::vector<std::string> plainLines(std::string_view stream, size_t limit) {
    std::vector<std::string> lines;
    auto give = [&](std::string_view piece) {
        if (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        lines.emplace_back(trimSpace(piece));
    };
    size_t start = 0;
    for (size_t lf; (lf = stream.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        if (lf - start + 1 > limit)
            return lines;
        give(stream.substr(start, lf - start));
    }
    std::string_view rest = stream.substr(start);
    if (!rest.empty() && rest.size() < limit)
        give(rest);
    return lines;
}

std::vector<std::string> readInPieces(std::string_view stream, size_t limit, uint32_t seed, bool whole) {
    std::vector<std::string> lines;
    uiLineReader reader(limit);
    auto take = [&](const std::string& line) { lines.push_back(line); };
    while (!stream.empty()) {
        seed = seed * 1103515245u + 12345u;
        size_t n = whole ? stream.size() : std::min<size_t>(stream.size(), 1 + (seed >> 16) % 23);
        reader.feed(stream.substr(0, n), take);
        stream.remove_prefix(n);
    }
    reader.finish(take);
    return lines;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number a field holds when it is an optional sign and decimal digits, worked out digit by digit;
// none when it is no such text, or the number is not above 0 or beyond int64.
std::optional<int64_t> positiveDecimal(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty())
        return std::nullopt;
    for (char c : field)
        if (!isDigit(c))
            return std::nullopt;
    while (field.size() > 1 && field.front() == '0')
        field.remove_prefix(1);
    constexpr std::string_view int64Max = "9223372036854775807";
    if (field.size() > int64Max.size() || (field.size() == int64Max.size() && field > int64Max))
        return std::nullopt;
    int64_t value = 0;
    for (char c : field)
        value = value * 10 + (c - '0');
    if (negative || value <= 0)
        return std::nullopt;
    return value;
}

void checkCommand(const std::string& line) {
    const uiCommand cmd = parseUICommand(line);
    const size_t bar1 = line.find('|');
    const std::string_view kind = std::string_view(line).substr(0, bar1);
    const size_t bar2 = bar1 == std::string::npos ? std::string::npos : line.find('|', bar1 + 1);

    if (kind == "SET" && bar2 != std::string::npos) {
        check(cmd.kind == uiCommand::Kind::Set);
        // The name is a view of the second field, inside the line.
        check(cmd.name.data() == line.data() + bar1 + 1 && cmd.name.size() == bar2 - bar1 - 1);
        check(cmd.name.find('|') == std::string_view::npos);
        const size_t bar3 = line.find('|', bar2 + 1);
        std::string_view memory =
            std::string_view(line).substr(bar2 + 1, bar3 == std::string::npos ? std::string::npos : bar3 - bar2 - 1);
        check(cmd.memoryMB == positiveDecimal(memory));
        check(!cmd.memoryMB || *cmd.memoryMB > 0);
        return;
    }
    check(cmd.name.empty() && !cmd.memoryMB);
    if (kind == "PLAY")
        check(cmd.kind == uiCommand::Kind::Play);
    else if (kind == "VERIFY")
        check(cmd.kind == uiCommand::Kind::Verify);
    else if (kind == "READY")
        check(cmd.kind == uiCommand::Kind::Ready);
    else
        check(cmd.kind == uiCommand::Kind::Ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t limit = data[0] < 128 ? size_t(data[0] % 64) + 1 : uiLineReader::windowMaxLine;
    const uint32_t seed = data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    const auto expected = plainLines(stream, limit);
    check(readInPieces(stream, limit, seed, true) == expected);
    check(readInPieces(stream, limit, seed, false) == expected);
    for (const auto& line : expected) {
        check(line.size() < limit);
        check(line.find('\n') == std::string::npos);
        check(trimSpace(line) == line);
        checkCommand(line);
    }
    return 0;
}
