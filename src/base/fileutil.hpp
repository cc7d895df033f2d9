#pragma once
// A thin layer over POSIX files: RAII descriptors and operations that return Result values whose
// messages name the call, the path and the system's reason.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports the close's error (for writes whose success matters).
    Status close(std::string_view path);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error names "open" and the path.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Opens an installed file for reading without ever waiting (a FIFO put in its place has no writer) and
// refuses anything but a regular file, naming the path: a file to verify or copy must be a file.
Result<UniqueFd> openRegularFile(const std::string& path);
Result<std::string> readFile(const std::string& path);
// The whole file, refused with EFBIG (naming the path) when it holds more than limit bytes; read
// into one buffer of the file's size, so a file that is not regular (a device, a pipe) is bounded too.
Result<std::string> readFileAtMost(const std::string& path, size_t limit);
// One read(2) into buf, retried while interrupted: the count read, 0 at the end of the file; the error
// names "read" and the path.
Result<size_t> readSome(int fd, char* buf, size_t size, std::string_view path);
// Writes every byte, retrying short writes and EINTR; the error keeps the errno (ENOSPC stays testable).
Status writeAll(int fd, std::string_view data, std::string_view path);
// Creates path and all missing parents with the given mode; an existing directory is fine.
Status mkdirAll(const std::string& path, mode_t mode = 0755);
// Writes the file in place: created with mode when missing, truncated (keeping its mode) otherwise.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);
// Removes a path and everything below it; a missing path is no error.
Status removeAll(const std::string& path);
bool pathExists(const std::string& path);   // stat(2), following links
bool isDirectory(const std::string& path);  // following links
