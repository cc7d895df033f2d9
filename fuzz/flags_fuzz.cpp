// The option parser on arbitrary argument lists (arguments separated by NUL bytes). Besides not
// crashing it must be consistent: a parse that succeeds describes options that, written back in
// "-name=value" form, parse to the same record; parsing only the arguments it consumed gives the same
// result; every failure is one of the known error lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "flags.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool knownError(const std::string& m) {
    for (const char* prefix : {"flag provided but not defined: -", "invalid value \"", "invalid boolean value \"",
                               "flag needs an argument: -", "bad flag syntax: "})
        if (m.starts_with(prefix))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (!current.empty() || size == 0)
        args.push_back(current);

    FlagParse p = parseFlags(args);
    check(p.consumed <= args.size());
    (void)usageText(args.empty() ? std::string() : args[0]);

    if (p.outcome == FlagOutcome::failed) {
        check(knownError(p.message));
        check(p.message.find('\n') == std::string::npos || p.message.starts_with("bad flag syntax: ") ||
              p.message.starts_with("flag provided but not defined: -"));
        return 0;
    }
    if (p.outcome == FlagOutcome::help)
        return 0;

    // Only the consumed prefix matters.
    std::vector<std::string> prefix(args.begin(), args.begin() + std::ptrdiff_t(p.consumed));
    FlagParse again = parseFlags(prefix);
    check(again.outcome == FlagOutcome::parsed && again.options == p.options && again.consumed == p.consumed);

    // Written back in canonical form, the options read the same.
    const CommandLine& o = p.options;
    auto toggle = [](bool on) { return on ? "true" : "false"; };
    std::vector<std::string> canonical = {
        "-name=" + o.name,
        "-mem=" + fmt::format("{}", o.mem),
        "-dir=" + o.dir,
        "-url=" + o.url,
        std::string("-nogui=") + toggle(o.nogui),
        std::string("--verify=") + toggle(o.verify),
        std::string("-noicon=") + toggle(o.noicon),
        std::string("--nowrapper=") + toggle(o.nowrapper),
    };
    FlagParse rewritten = parseFlags(canonical);
    check(rewritten.outcome == FlagOutcome::parsed && rewritten.options == o && rewritten.consumed == canonical.size());

    // Every argument that reads as an integer prints back to the same integer.
    for (const std::string& a : args) {
        ParsedInt n = parseFlagInt(a);
        if (n.reason.empty()) {
            ParsedInt back = parseFlagInt(fmt::format("{}", n.value));
            check(back.reason.empty() && back.value == n.value);
        } else {
            check(n.reason == "parse error" || n.reason == "value out of range");
        }
    }
    return 0;
}
