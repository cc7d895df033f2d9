#include "output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// The three descriptors (out, err, copy) switch together: a writer that has already seen the streams
// moved into the log must not also find the copy into that same log still set, or a line would land
// there twice. Packed into one word so that one load sees one consistent set; each descriptor takes
// 21 bits, stored plus one so that none (-1) is zero. Descriptors of this process stay far below 2^21.
constexpr int fdBits = 21;
constexpr uint64_t fdMask = (uint64_t(1) << fdBits) - 1;

struct Streams {
    int out;
    int err;
    int copy;
};

constexpr uint64_t pack(Streams s) {
    auto field = [](int fd) { return uint64_t(fd + 1) & fdMask; };
    return field(s.out) | field(s.err) << fdBits | field(s.copy) << (2 * fdBits);
}

Streams unpack(uint64_t word) {
    auto field = [&](int shift) { return int((word >> shift) & fdMask) - 1; };
    return {field(0), field(fdBits), field(2 * fdBits)};
}

// Constant-initialised: a line written from another static initialiser (before any code of this file
// has run) must still reach the standard streams.
constinit std::atomic<uint64_t> streams{pack({1, 2, -1})};

Streams current() { return unpack(streams.load(std::memory_order_acquire)); }

// Errors of writing to the console are ignored: a closed terminal must not stop the launcher.
void writeWhole(int fd, std::string_view text) {
    if (fd < 0)
        return;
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

void writeWithCopy(int fd, int copy, std::string_view text) {
    writeWhole(fd, text);
    if (copy != fd)
        writeWhole(copy, text);
}

} // namespace

void writeStdout(std::string_view text) {
    Streams s = current();
    writeWithCopy(s.out, s.copy, text);
}
void writeStderr(std::string_view text) {
    Streams s = current();
    writeWithCopy(s.err, s.copy, text);
}
void writeTransient(std::string_view text) { writeWhole(current().out, text); }

void setOutputStreams(int out, int err) { streams.store(pack({out, err, -1}), std::memory_order_release); }

void copyOutputTo(int fd) {
    uint64_t word = streams.load(std::memory_order_acquire);
    Streams s;
    do {
        s = unpack(word);
        s.copy = fd;
    } while (!streams.compare_exchange_weak(word, pack(s), std::memory_order_acq_rel));
}

int currentStderrFd() { return current().err; }
