#pragma once
// The launcher's standard output and standard error as switchable references.
// Once the console is released both are moved into the launcher log without touching descriptors
// 1 and 2. Every write takes the current reference at the moment it writes and is one write(2), so a
// line lands whole in the old stream or whole in the new one.

#include <string_view>

#include <fmt/format.h>

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

template <class... A>
void printOut(fmt::format_string<A...> format, A&&... args) {
    writeStdout(fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void printErr(fmt::format_string<A...> format, A&&... args) {
    writeStderr(fmt::format(format, std::forward<A>(args)...));
}

// Points the streams at out and err, which must stay open while they are in use: the console release
// moves both into the launcher log for the rest of the process.
void setOutputStreams(int out, int err);
int currentStderrFd();
