#include "prompt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "output.hpp"
#include "text.hpp"
#include "timings.hpp"

namespace {

constexpr std::string_view noAnswerLine = "\n(ответа нет, продолжаю без него)\n";

} // namespace

class StdinLineReader {
public:
    explicit StdinLineReader(int fd) : fd_(fd) {}

    // Up to and including the next "\n", or what is left at the end of input (possibly empty).
    // Readers take turns: a task still waiting from an earlier prompt gets the next line first.
    std::string readLine() {
        std::lock_guard lock(lock_);
        while (true) {
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (ended_)
                return std::exchange(buffer_, {});
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ended_ = true;  // a read error ends the input like its end does
            else
                buffer_.append(chunk, size_t(n));
        }
    }

private:
    int fd_;
    std::mutex lock_;
    std::string buffer_;
    bool ended_ = false;
};

std::shared_ptr<StdinLineReader> newStdinLineReader(int fd) { return std::make_shared<StdinLineReader>(fd); }

namespace {

// One line handed from the reading task to the asking one; the task fills it and never waits.
struct LineSlot {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<std::string> line;
};

} // namespace

AskResult askLine(const std::shared_ptr<StdinLineReader>& reader, std::string_view prompt) {
    writeStdout(prompt);
    auto slot = std::make_shared<LineSlot>();
    // The task owns its reader and slot jointly with us: after a time-out it keeps waiting for a line
    // that nobody will take, and must not touch anything this call frees.
    try {
        std::thread([reader, slot] {
            std::string line = reader->readLine();
            std::lock_guard lock(slot->lock);
            slot->line = std::move(line);
            slot->arrived.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // No task to read with (the system is out of threads): nobody can answer in time.
        writeStdout(noAnswerLine);
        return {"", false};
    }

    std::unique_lock lock(slot->lock);
    if (!slot->arrived.wait_for(lock, timings().prompt, [&] { return slot->line.has_value(); })) {
        writeStdout(noAnswerLine);
        return {"", false};
    }
    return {std::string(trimSpace(*slot->line)), true};
}

bool stdinInteractive() {
    struct stat in;
    if (::fstat(0, &in) != 0 || !S_ISCHR(in.st_mode))
        return false;
    struct stat devNull;
    if (::stat("/dev/null", &devNull) != 0)
        return true;
    return !(in.st_dev == devNull.st_dev && in.st_ino == devNull.st_ino);
}
