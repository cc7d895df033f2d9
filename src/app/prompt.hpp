#pragma once
// Console prompts: a question on standard output, one line of answer from standard input, and a
// time limit so that a terminal nobody answers cannot hold the launcher up.

#include <memory>
#include <string>
#include <string_view>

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
