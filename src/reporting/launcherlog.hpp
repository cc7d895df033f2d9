#pragma once
// The launcher's log files.

#include <atomic>
#include <string>

// Moves an existing file at path to its ".prev" name (launcher.log → launcher.prev.log).
void keepPrevious(const std::string& path);

// The launcher log of one window session: opened by the first caller (rotated, BOM written) and then
// handed out as the same open file to every later one, whatever directory it names. Closed with the
// object; window mode's lives until the process ends.
class LogSink {
public:
    LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    ~LogSink();

    // The open log; -1 when it cannot be opened, and a failed attempt is not remembered.
    int open(const std::string& gameDir);

private:
    // Calls are ordered (main task first, the release later), so the atomic is for tidiness, not a lock.
    std::atomic<int> fd_{-1};
};
