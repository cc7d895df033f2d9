#include "fileutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "paths.hpp"

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close(std::string_view path) {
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

Result<std::string> readFile(const std::string& path) {
    auto fd = openFile(path, O_RDONLY);
    if (!fd)
        return fail(fd.error());
    std::string out;
    // Sized up front: growing by doubling would briefly hold twice a large file.
    struct stat st;
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("read", path);
        }
        if (n == 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("write", path);
        }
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
    if (parent != path && parent != "." && parent != "/") {
        if (auto st2 = mkdirAll(parent, mode); !st2)
            return st2;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && isDirectory(path))
            return {};
        return fail(Error::system(err, "mkdir", path));
    }
    return {};
}

Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    TRY(fd);
    TRY(writeAll(fd->get(), data, path));
    return fd->close(path);
}

Status removeAll(const std::string& path) {
    struct stat st;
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
            if (auto r = removeAll(path + "/" + std::string(name)); !r && result)
                result = r;
        }
        ::closedir(dir);
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT && result)
            return failErrno("rmdir", path);
        return result;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failErrno("unlink", path);
    return {};
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
