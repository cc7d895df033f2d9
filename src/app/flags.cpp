/*
 * Turns the launcher's arguments into a CommandLine and prints the matching usage text, both
 * driven by the one table flagDefs. parseFlags walks the arguments left to right, looks each name
 * up with findFlag and lets the type of the target field choose between parseToggle, parseFlagInt
 * and a plain string copy. The first error or help request stops the walk, and fields set before
 * it keep their values in the result. Number parsing reports through a reason text, where empty
 * means success.
 */
#include "flags.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace {

// Each option names the field it sets: the kind of value follows from the field's type, and adding an
// option cannot set another option's field.
using TextField = std::string CommandLine::*;
using IntegerField = int64_t CommandLine::*;
using ToggleField = bool CommandLine::*;

// The alternative held in target drives both parsing and usage: &CommandLine::mem is an int64_t
// member, so -mem goes through parseFlagInt and is listed as "int".
struct FlagDef {
    std::string_view name;
    std::variant<TextField, IntegerField, ToggleField> target;
    std::string_view usage;
};

// In the order they are defined; the usage text sorts them by name.
constexpr FlagDef flagDefs[] = {
    {"name", &CommandLine::name, "имя игрока"},
    {"mem", &CommandLine::mem, "выделяемая память в МБ"},
    {"dir", &CommandLine::dir, "каталог игры (по умолчанию .tarnwick)"},
    {"url", &CommandLine::url, "адрес раздачи"},
    {"nogui", &CommandLine::nogui, "работать в консоли, без окна"},
    {"verify", &CommandLine::verify, "проверить файлы и выйти"},
    {"noicon", &CommandLine::noicon, "не ставить иконку окну игры"},
    {"nowrapper", &CommandLine::nowrapper, "запускать клиент напрямую, без обёртки (для разбора неполадок)"},
};

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid for the
// whole run.
const FlagDef* findFlag(std::string_view name) {
    for (const FlagDef& def : flagDefs)
        if (def.name == name)
            return &def;
    return nullptr;
}

constexpr std::string_view parseErrorReason = "parse error";
constexpr std::string_view rangeErrorReason = "value out of range";

// strconv.ParseBool: the only spellings users of such tools expect to work.
bool parseToggle(std::string_view s, bool& out) {
    // Any other spelling, such as "yes" or "tRUE", is refused and leaves out untouched.
    static constexpr std::string_view on[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view off[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::find(std::begin(on), std::end(on), s) != std::end(on)) {
        out = true;
        return true;
    }
    if (std::find(std::begin(off), std::end(off), s) != std::end(off)) {
        out = false;
        return true;
    }
    return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Unsigned digits in the given base. An overflow noticed before a bad digit is a range error, a bad
// digit noticed first is a parse error: the same order of checks as strconv.ParseUint.
std::string_view parseDigits(std::string_view s, unsigned base, uint64_t& out) {
    if (s.empty())
        return parseErrorReason;
    // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
    // 1844674407370955162.
    const uint64_t cutoff = UINT64_MAX / base + 1;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        char lc = lower(c);
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (lc >= 'a' && lc <= 'z')
            d = unsigned(lc - 'a' + 10);
        else
            return parseErrorReason;
        // Letters count as 10 to 35 whatever the base, so this check is what refuses "8" in octal
        // or "g" in hexadecimal.
        if (d >= base)
            return parseErrorReason;
        if (n >= cutoff)
            return rangeErrorReason;
        n *= base;
        // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 gives 0,
        // which is less than n.
        uint64_t next = n + d;
        if (next < n)
            return rangeErrorReason;
        n = next;
    }
    out = n;
    return {};
}

} // namespace

// The sign is taken off first, then the prefix picks the base, so "-0x10" is -16 and "010" is 8.
// The magnitude is read unsigned and checked against the signed range at the end.
ParsedInt parseFlagInt(std::string_view s) {
    if (s.empty())
        return {0, parseErrorReason};
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return {0, parseErrorReason};
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix counts only with at least one character after it. A bare "0x" falls to the
        // octal branch, where "x" is refused as a digit.
        char prefix = s.size() >= 3 ? lower(s[1]) : '\0';
        if (prefix == 'x' || prefix == 'o' || prefix == 'b') {
            base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
            if (s.empty())
                return {0, {}};  // a lone "0"
        }
    }
    uint64_t magnitude = 0;
    std::string_view reason = parseDigits(s, base, magnitude);
    if (!reason.empty())
        return {0, reason};
    // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
    // sign it is the smallest int64_t.
    constexpr uint64_t limit = uint64_t(1) << 63;
    if (!negative && magnitude >= limit)
        return {0, rangeErrorReason};
    if (negative && magnitude > limit)
        return {0, rangeErrorReason};
    // Negated while still unsigned, because 2^63 has no positive int64_t to negate. The wrapped
    // result converts to the right negative value.
    int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return {value, {}};
}

// A repeated option overwrites the earlier one: "-mem 1024 -mem 2048" leaves 2048. name and value
// are views into args, and the text fields copy what they keep.
FlagParse parseFlags(std::span<const std::string> args) {
    FlagParse result;
    CommandLine& opts = result.options;
    size_t i = 0;
    // consumed is taken from i at the moment of failure: an argument with bad syntax is not
    // counted, while an unknown option or a bad value is.
    auto failWith = [&](std::string message) {
        result.consumed = i;
        result.outcome = FlagOutcome::failed;
        result.message = std::move(message);
        return result;
    };

    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;  // the first non-option ends the options ("-" alone included)
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                ++i;  // "--" itself is consumed
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        // Two dashes at most are stripped, so "---x" arrives here as "-x" and is refused, as is
        // "-=5" with no name before the sign.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failWith(fmt::format("bad flag syntax: {}", arg));
        ++i;

        bool hasValue = false;
        std::string_view value;
        // Only the first "=" splits, so "-url=a=b" gives the value "a=b". An empty value after "="
        // still counts as given.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            hasValue = true;
            name = name.substr(0, eq);
        }

        const FlagDef* def = findFlag(name);
        if (!def) {
            result.consumed = i;
            // Checked only after the table lookup fails, so an option defined as "h" or "help"
            // would take precedence over the built-in help.
            if (name == "help" || name == "h") {
                result.outcome = FlagOutcome::help;
                return result;
            }
            return failWith(fmt::format("flag provided but not defined: -{}", name));
        }

        // A switch never takes the next argument: "-nogui false" turns nogui on, and "false" then
        // ends the options as the first non-option.
        if (auto* toggle = std::get_if<ToggleField>(&def->target)) {
            bool on = true;
            if (hasValue && !parseToggle(value, on))
                return failWith(
                    fmt::format("invalid boolean value {} for -{}: {}", goQuote(value), name, parseErrorReason));
            // toggle points at the member pointer inside the variant, so one star fetches that
            // pointer and the other applies it to opts.
            opts.** toggle = on;
            continue;
        }

        // A value option takes the next argument whatever it looks like, even "-x" or "--".
        if (!hasValue && i < args.size()) {
            value = args[i];
            hasValue = true;
            ++i;
        }
        if (!hasValue)
            return failWith(fmt::format("flag needs an argument: -{}", name));

        if (auto* integer = std::get_if<IntegerField>(&def->target)) {
            ParsedInt parsed = parseFlagInt(value);
            if (!parsed.reason.empty())
                return failWith(fmt::format("invalid value {} for flag -{}: {}", goQuote(value), name, parsed.reason));
            opts.** integer = parsed.value;
        } else {
            // Switches and integers are handled above, so the variant can only hold a TextField
            // and std::get cannot throw.
            opts.*std::get<TextField>(def->target) = value;
        }
    }
    result.consumed = i;
    return result;
}

std::string usageText(std::string_view program) {
    // Sorts pointers, since the table itself is constant. Switches get no type word after their
    // name.
    std::vector<const FlagDef*> sorted;
    for (const FlagDef& def : flagDefs)
        sorted.push_back(&def);
    std::sort(sorted.begin(), sorted.end(), [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });

    std::string text = fmt::format("Usage of {}:\n", program);
    for (const FlagDef* def : sorted) {
        text += "  -";
        text += def->name;
        if (std::holds_alternative<TextField>(def->target))
            text += " string";
        else if (std::holds_alternative<IntegerField>(def->target))
            text += " int";
        // Every name is longer than one letter, so the usage always goes on its own line.
        text += "\n    \t";
        text += def->usage;
        text += '\n';
    }
    return text;
}
