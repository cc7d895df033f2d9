#pragma once
// Start-up: options, settings, the three modes, and how the process ends on failure.

#include <memory>
#include <optional>
#include <string>

#include "error.hpp"

// The whole program; returns the exit status (fatal and help end the process themselves).
int launcherMain(int argc, char** argv);

// Reports a fatal error and ends the process with status 1.
[[noreturn]] void fatal(const Error& err);
// The same with the console's state supplied: after the release nobody is asked to press Enter.
[[noreturn]] void fatalWith(const Error& err, bool consoleReleased);


// A buffered line reader on standard input. Its reading task may outlive the askLine call that
// started it, so the reader lives in shared ownership.
class StdinLineReader;
std::shared_ptr<StdinLineReader> newStdinLineReader(int fd = 0);

struct AskResult {
    std::string line;
    bool ok;
};
// Prints prompt, waits at most timings().prompt for one line.
AskResult askLine(const std::shared_ptr<StdinLineReader>& reader, std::string_view prompt);
bool stdinInteractive();
