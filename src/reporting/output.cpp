#include "output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> stdoutFd{1};
std::atomic<int> stderrFd{2};

// Errors of writing to the console are ignored: a closed terminal must not stop the launcher.
void writeWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(size_t(n));
    }
}

} // namespace

void writeStdout(std::string_view text) { writeWhole(stdoutFd.load(std::memory_order_acquire), text); }
void writeStderr(std::string_view text) { writeWhole(stderrFd.load(std::memory_order_acquire), text); }

void setOutputStreams(int out, int err) {
    stdoutFd.store(out, std::memory_order_release);
    stderrFd.store(err, std::memory_order_release);
}

int currentStderrFd() { return stderrFd.load(std::memory_order_acquire); }
