#pragma once
// The launcher's standard output and standard error as switchable references.
// Once the console is released both are moved into the launcher log without touching descriptors
// 1 and 2. Every write takes the current references at the moment it writes and is one write(2) per
// file, so a line lands whole in the old stream or whole in the new one.
//
// Before the release, window mode keeps a copy of every line in the launcher log too: a player who
// started the launcher without a terminal has nothing else to read when it fails before the window.

#include <string_view>

#include <fmt/format.h>

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
// Console text that is overwritten in place (a progress line ending in "\r"): shown on standard
// output, never copied into the log, where it would pile up as hundreds of half lines.
void writeTransient(std::string_view text);

template <class... A>
void printOut(fmt::format_string<A...> format, A&&... args) {
    writeStdout(fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void printErr(fmt::format_string<A...> format, A&&... args) {
    writeStderr(fmt::format(format, std::forward<A>(args)...));
}

// Points the streams at out and err, which must stay open while they are in use, and ends any copy:
// the console release moves both into the launcher log for the rest of the process.
void setOutputStreams(int out, int err);
// Writes a copy of everything on both streams to fd as well (-1: no copy), the streams unchanged.
void copyOutputTo(int fd);
int currentStderrFd();
