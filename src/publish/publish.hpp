#pragma once
// tarnwick-publish, the operator's tool: makes the distribution's signing key (key), writes a
// distribution (manifest), copies the publisher's files for a mirror (mirror) and checks what a
// distribution serves (check). Same libraries, same verified
// downloads and unpacking as the launcher, so what it accepts the launcher accepts.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// The tool's entry: 0 when the subcommand succeeded, 1 when it failed or found faults, 2 after a
// command-line error (0 after a help request). buildKey: the distribution key the launchers of this
// build trust (empty for none); check tests a signature against it unless told another key.
int publishMain(int argc, char** argv, std::string_view buildKey);

// The options of one subcommand, parsed the way the launcher parses its own: one or two dashes, the
// value after "=" or as the next argument. Every option takes a value; a repeatable one collects them.
struct publishOption {
    std::string_view name;
    std::string_view valueName;  // shown in the usage text
    std::string_view usage;
    bool required = false;
    bool repeatable = false;
};
struct publishArgs {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::string value(std::string_view name) const;  // the last one given, or empty
    const std::vector<std::string>& all(std::string_view name) const;
};
struct publishParse {
    bool help = false;
    std::string error;  // the error line; empty when parsed or help
    publishArgs args;
};
publishParse parsePublishArgs(std::span<const std::string> args, std::span<const publishOption> options);

// A private folder under $TMPDIR (or /tmp) for unpacking and probing, removed with its content.
class ScratchDir {
public:
    ScratchDir() = default;
    ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
    static Result<ScratchDir> make();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
