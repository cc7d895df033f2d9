/*
 * Wraps the POSIX file calls so that failures come back as errors naming the call and the path,
 * and an interrupted open, read or write is repeated. The whole-file readers open through openFile
 * and loop over readSome until it returns 0, while writers pass their data to writeAll. Directory
 * trees are created and removed by recursion.
 */
#include "fileutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.hpp"

// A close error is lost here; close() reports it. The new fd must not be the one already held,
// which would be closed and then stored.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close(std::string_view path) {
    // Ownership is given up first, so the number is not closed a second time later. On Linux the
    // descriptor is gone even after EINTR, and a retry could close one that another thread has
    // just opened.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return failErrno("close", path);
    return {};
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failErrno("open", path);
    return UniqueFd(fd);
}

Result<UniqueFd> openRegularFile(const std::string& path) {
    // Non-blocking, so opening a FIFO does not wait for a writer. The type is then checked on the
    // open descriptor, not the path, so it is that of the very file returned.
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
    TRY(fd);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
        return failErrno("fstat", path);
    // Opening a directory for reading succeeds, so it is refused here, with the errno a read of it
    // would give.
    if (S_ISDIR(st.st_mode))
        return fail(Error::system(EISDIR, "read", path));
    if (!S_ISREG(st.st_mode))
        return failf("read {}: not a regular file", path);
    return fd;
}

Result<std::string> readFile(const std::string& path) {
    // Non-blocking like every read of the launcher's: a FIFO in a file's place gives an error, not a hang.
    TRY_ASSIGN(auto fd, openFile(path, O_RDONLY | O_NONBLOCK));
    std::string out;
    // Sized up front: growing by doubling would briefly hold twice a large file.
    struct stat st;
    // The size is only a hint: if fstat fails or reports 0, the loop still reads to the end.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        TRY_ASSIGN(auto n, readSome(fd.get(), buf, sizeof buf, path));
        if (n == 0)
            break;
        out.append(buf, n);
    }
    return out;
}

// Gives the whole content or EFBIG, never a shortened one: exactly limit bytes pass, one more
// fails.
Result<std::string> readFileAtMost(const std::string& path, size_t limit) {
    // Non-blocking, so that a FIFO put in a file's place cannot hold the launcher waiting for a writer.
    TRY_ASSIGN(auto fd, openFile(path, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return failErrno("fstat", path);
    if (S_ISREG(st.st_mode) && uintmax_t(st.st_size) > limit)
        return fail(Error::system(EFBIG, "read", path));
    // One byte more than expected tells a file that grew (or a device without a size) from a whole one.
    size_t expect = S_ISREG(st.st_mode) ? size_t(st.st_size) : std::min<size_t>(limit, 65536);
    std::string out;
    out.resize(expect + 1);
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (have > limit)
                return fail(Error::system(EFBIG, "read", path));
            // Here have is at most limit, so the buffer always grows. For a device with a limit of
            // 100000 it goes from 65537 to 100001 bytes, and filling that proves the limit
            // exceeded.
            out.resize(std::min(limit + 1, have * 2));
        }
        TRY_ASSIGN(auto n, readSome(fd.get(), out.data() + have, out.size() - have, path));
        if (n == 0)
            break;
        have += n;
    }
    if (have > limit)
        return fail(Error::system(EFBIG, "read", path));
    out.resize(have);
    return out;
}

// May return fewer bytes than size; 0 means the end of the file.
Result<size_t> readSome(int fd, char* buf, size_t size, std::string_view path) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0)
            return size_t(n);
        if (errno != EINTR)
            return failErrno("read", path);
    }
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("write", path);
        }
        // A write may take only part: if 4 of 10 bytes are accepted, the next round offers the
        // remaining 6. After an error, what was already written stays.
        data.remove_prefix(size_t(n));
    }
    return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return fail(Error::system(ENOTDIR, "mkdir", path));
    }
    std::string parent = dirName(path);
    // Missing parents are made first; the recursion ends at an existing directory, at "." or "/",
    // or where a path is its own parent.
    if (parent != path && parent != "." && parent != "/") {
        TRY(mkdirAll(parent, mode));
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved because the stat inside isDirectory may change errno. EEXIST with a directory in
        // place is a success: another process may have made it since the check above.
        int err = errno;
        if (err == EEXIST && isDirectory(path))
            return {};
        return fail(Error::system(err, "mkdir", path));
    }
    return {};
}

// The old content is gone as soon as the file is opened, so a failure midway leaves it empty or
// short.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
    TRY_ASSIGN(auto fd, openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    TRY(writeAll(fd.get(), data, path));
    return fd.close(path);
}

Status removeAll(const std::string& path) {
    struct stat st;
    // lstat, so a symbolic link is itself removed and the tree it points to is untouched.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return failErrno("lstat", path);
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return failErrno("opendir", path);
        Status result;
        while (dirent* ent = ::readdir(dir)) {
            std::string_view name = ent->d_name;
            if (name == "." || name == "..")
                continue;
            // The first failure is kept and the other entries are still removed.
            if (auto r = removeAll(path + "/" + std::string(name)); !r && result)
                result = r;
        }
        ::closedir(dir);
        // If an entry could not be removed, rmdir fails as well; the earlier error is returned
        // because it names the real obstacle.
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT && result)
            return failErrno("rmdir", path);
        return result;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failErrno("unlink", path);
    return {};
}

// Follows links, so a dangling one counts as missing, as does a path that stat cannot reach for
// lack of permission.
bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
