/*
 * Reports the launcher's run on standard output and, while a writer is attached, to the window as
 * protocol lines. Log lines and stage labels go to both, progress counts to one or the other.
 * Everything for the window passes through uiSendLine, which holds channelLock while it writes and
 * flushes. State guards its run flags and its throttle with separate locks and holds neither while
 * it reports.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "output.hpp"
#include "timings.hpp"

void BufferedWriter::write(std::string_view data) {
    // Older bytes leave first, so order is kept: with 4000 of 4096 bytes held, a 200-byte piece
    // flushes the 4000 and then waits in the buffer.
    if (buffer_.size() + data.size() > capacity_)
        flush();
    if (data.size() >= capacity_) {
        buffer_.append(data);
        flush();
        return;
    }
    buffer_.append(data);
}

void BufferedWriter::flush() {
    // A window program that has gone away makes the write fail with EPIPE (the process ignores SIGPIPE,
    // process.hpp): the writer stops for good and the launcher goes on.
    std::string_view rest = buffer_;
    while (!rest.empty() && !failed_) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed_ = true;
            break;
        }
        // A pipe may take only part of the data; the loop goes on with the remainder.
        rest.remove_prefix(size_t(n));
    }
    // Cleared after a failure too, so a dead channel does not pile up unsent text.
    buffer_.clear();
}

namespace {

std::mutex channelLock;
BufferedWriter* channelWriter = nullptr;

} // namespace

void logLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    writeStdout(text);
    uiSend("LOG|{}", line);
}

void uiAttach(BufferedWriter* writer) {
    std::lock_guard lock(channelLock);
    channelWriter = writer;
}

void uiDetach() {
    // Waits out a send in progress; after this returns, no send still uses the old writer.
    std::lock_guard lock(channelLock);
    channelWriter = nullptr;
}

bool uiAttached() {
    std::lock_guard lock(channelLock);
    return channelWriter != nullptr;
}

void uiSendLine(std::string_view text) {
    std::lock_guard lock(channelLock);
    if (!channelWriter)
        return;
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    channelWriter->write(line);
    channelWriter->flush();
}

State& runState() {
    static State state;
    return state;
}

void State::setStage(std::string_view label) {
    {
        std::lock_guard lock(throttleLock_);
        // Lets the new stage's first count through at once.
        lastReport_.reset();
    }
    logf("{}", label);
    uiSend("STAGE|{}", label);
    uiSend("PROG|0|0");
}

void State::trackProgress(std::string_view label, std::string_view unit, int64_t done, int64_t total) {
    if (total <= 0)
        return;
    {
        std::lock_guard lock(throttleLock_);
        auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
        // With a 200 ms throttle, counts at 0, 150 and 250 ms show the first and third; a final
        // count is never held back.
        if (done < total && lastReport_ && now - *lastReport_ < timings().progressThrottle)
            return;
        lastReport_ = now;
    }
    if (uiAttached()) {
        uiSend("STAGE|{} — {} из {} {}", label, done, total, unit);
        uiSend("PROG|{}|{}", done, total);
        return;
    }
    std::string line = fmt::format("\r  {} — {} из {} {}   ", label, done, total, unit);
    if (done >= total)
        line += '\n';
    writeTransient(line);
}

bool State::begin() {
    std::lock_guard lock(stateLock_);
    if (busy_)
        return false;
    busy_ = true;
    return true;
}

void State::finish(const std::optional<Error>& err) {
    {
        std::lock_guard lock(stateLock_);
        busy_ = false;
    }
    if (err)
        logf("ОШИБКА: {}", *err);
}

void State::gameStarted() {
    std::lock_guard lock(stateLock_);
    started_ = true;
}

bool State::playing() {
    std::lock_guard lock(stateLock_);
    return started_;
}
