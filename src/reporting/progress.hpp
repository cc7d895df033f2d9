#pragma once
// The run state and everything the stages report through: log lines, stage labels, progress counts,
// and the window channel that mirrors them to the window program as protocol lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error.hpp"

// A buffered writer over a pipe into the window program (the bridge owns it).
class BufferedWriter {
public:
    explicit BufferedWriter(int fd, size_t capacity = 4096) : fd_(fd), capacity_(capacity) {
        buffer_.reserve(capacity);
    }
    // Errors are remembered, not thrown; a window that went away must not stop the launcher.
    void write(std::string_view data);
    void flush();
    bool failed() const { return failed_; }

private:
    int fd_;
    size_t capacity_;
    std::string buffer_;
    bool failed_ = false;
};

// One log line: to the launcher's standard output, and as "LOG|line" to the window when attached.
void logLine(std::string_view line);
template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
    logLine(fmt::format(format, std::forward<A>(args)...));
}

void uiAttach(BufferedWriter* writer);
void uiDetach();
bool uiAttached();
// One protocol line to the window, if attached; every "\n" in it becomes a space.
void uiSendLine(std::string_view text);
template <class... A>
void uiSend(fmt::format_string<A...> format, A&&... args) {
    uiSendLine(fmt::format(format, std::forward<A>(args)...));
}

// The run state. The process has one, runState(); tests make their own.
class State {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The 200 ms throttle reads clock (the steady clock when none is given; tests drive their own).
    explicit State(Clock clock = {}) : clock_(std::move(clock)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void setStage(std::string_view label);
    void trackProgress(std::string_view label, std::string_view unit, int64_t done, int64_t total);
    bool begin();
    void finish(const std::optional<Error>& err);
    void gameStarted();
    bool playing();

private:
    std::mutex stateLock_;
    bool busy_ = false;
    bool started_ = false;

    std::mutex throttleLock_;
    std::optional<std::chrono::steady_clock::time_point> lastReport_;
    const Clock clock_;
};

// The one run state of the process.
State& runState();
