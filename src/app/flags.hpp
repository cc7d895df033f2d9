#pragma once
// The launcher's command line. Users know these options from other tools built on Go's flag package,
// so the parser keeps that behaviour to the letter: one or two dashes, "=" or next-argument values,
// switches only in the "=" form, the exact error lines and the usage text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The parsed command line.
struct CommandLine {
    std::string name{};
    int64_t mem = 0;
    std::string dir{};
    std::string url{};
    bool nogui = false;
    bool verify = false;
    bool noicon = false;
    bool nowrapper = false;

    bool operator==(const CommandLine&) const = default;
};

enum class FlagOutcome {
    parsed,  // options are in FlagParse::options
    help,    // -h, -help or --help: print the usage, end with status 0
    failed,  // FlagParse::message holds the error line: print it and the usage, end with status 2
};

struct FlagParse {
    FlagOutcome outcome = FlagOutcome::parsed;
    CommandLine options;
    std::string message;  // the error line, without its line end
    size_t consumed = 0;  // arguments read before parsing stopped (the rest are ignored)
};

// Parses the arguments after the program name.
FlagParse parseFlags(std::span<const std::string> args);

// "Usage of <program>:" and one entry per option in alphabetical order.
std::string usageText(std::string_view program);

// Go's strconv.ParseInt(s, 0, 64) as the flag package reports it: empty reason when s is valid,
// otherwise "parse error" or "value out of range".
struct ParsedInt {
    int64_t value = 0;
    std::string_view reason;
};
ParsedInt parseFlagInt(std::string_view s);
