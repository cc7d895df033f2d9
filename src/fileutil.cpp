#include "fileutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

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

Result<UniqueFd> openRegularFile(const std::string& path) {
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
    TRY(fd);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
        return failErrno("fstat", path);
    if (S_ISDIR(st.st_mode))
        return fail(Error::system(EISDIR, "read", path));
    if (!S_ISREG(st.st_mode))
        return failf("read {}: not a regular file", path);
    return fd;
}

Result<std::string> readFile(const std::string& path) {
    // Non-blocking like every read of the launcher's: a FIFO in a file's place gives an error, not a hang.
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
    TRY(fd);
    std::string out;
    // Sized up front: growing by doubling would briefly hold twice a large file.
    struct stat st;
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        auto n = readSome(fd->get(), buf, sizeof buf, path);
        TRY(n);
        if (*n == 0)
            break;
        out.append(buf, *n);
    }
    return out;
}

Result<std::string> readFileAtMost(const std::string& path, size_t limit) {
    // Non-blocking, so that a FIFO put in a file's place cannot hold the launcher waiting for a writer.
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
    TRY(fd);
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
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
            out.resize(std::min(limit + 1, have * 2));
        }
        auto n = readSome(fd->get(), out.data() + have, out.size() - have, path);
        TRY(n);
        if (*n == 0)
            break;
        have += *n;
    }
    if (have > limit)
        return fail(Error::system(EFBIG, "read", path));
    out.resize(have);
    return out;
}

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
        TRY(mkdirAll(parent, mode));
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

namespace {

// The file a chain of symbolic links ends at, so that a replacement lands there and the links stay. A
// link that leads nowhere yet ends at the file it names, which the write then creates.
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || size_t(n) >= target.size())
            return path;
        target.resize(size_t(n));
        path = target.starts_with('/') ? target : joinPath(dirName(path), target);
    }
    return path;
}

constexpr std::string_view replacementMarker = ".tmp-";

// "<name>.tmp-<pid>-<n>": the temporary names writeFileReplacing gives, and nothing else.
bool replacementLeftoverOf(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(replacementMarker))
        return false;
    std::string_view numbers = entry.substr(name.size() + replacementMarker.size());
    size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size())
        return false;
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

} // namespace

Status writeFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
    // A name of this process's own, so that two launchers saving at once never share a temporary file.
    static std::atomic<unsigned> serial{0};
    const std::string target = followLinks(path);
    // Opened as an in-place write would open it (without truncating), so that a file this user may not
    // write is refused with the same error instead of being replaced behind its back; non-blocking, so
    // that a FIFO without a reader cannot hold the launcher.
    auto existing = openFile(target, O_WRONLY | O_NONBLOCK);
    if (!existing && existing.error().sysErrno() != ENOENT)
        return fail(existing.error());
    struct stat old = {};
    if (existing && ::fstat(existing->get(), &old) != 0)
        return failErrno("fstat", target);
    if (existing && !S_ISREG(old.st_mode)) {
        // A device or pipe standing for the file (a link to /dev/null, say) is written to, never
        // replaced: renaming over it would put a file where the system keeps its device.
        TRY(writeAll(existing->get(), data, target));
        return existing->close(target);
    }
    std::string tmp;
    Result<UniqueFd> fd = fail(Error("no temporary name"));
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = fmt::format("{}{}{}-{}", target, replacementMarker, ::getpid(), serial.fetch_add(1));
        fd = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd || fd.error().sysErrno() != EEXIST)
            break;
    }
    if (!fd && existing && (fd.error().sysErrno() == EACCES || fd.error().sysErrno() == EPERM)) {
        // A directory that takes no new file but holds a file this user may write (prepared so by an
        // administrator): written in place, as before replacements existed. This path has no guard
        // against a full disk or a crash midway: the file may be left short or empty, so it is taken
        // only when a replacement is impossible.
        if (::ftruncate(existing->get(), 0) != 0)
            return failErrno("truncate", target);
        TRY(writeAll(existing->get(), data, target));
        return existing->close(target);
    }
    TRY(fd);
    const bool existed = existing.has_value();
    if (existed)
        existing->reset();
    auto discard = [&](Error e) {
        fd->reset();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (existed) {
        if (::fchmod(fd->get(), old.st_mode & 07777) != 0)
            return discard(Error::system(errno, "chmod", tmp));
        // Run by root over a player's directory, the file stays the player's. Only root can change
        // the owner, so anyone else's attempt fails harmlessly and the file is theirs anyway.
        if (::geteuid() == 0 && ::fchown(fd->get(), old.st_uid, old.st_gid) != 0)
            return discard(Error::system(errno, "chown", tmp));
    }
    if (auto st = writeAll(fd->get(), data, tmp); !st)
        return discard(st.error());
    // Flushed before the rename: after a crash the name holds either the old bytes or all the new ones.
    if (::fsync(fd->get()) != 0)
        return discard(Error::system(errno, "fsync", tmp));
    if (auto st = fd->close(tmp); !st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        Error e = Error::system(errno, "rename", tmp + " " + target);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    return {};
}

int sweepReplacementLeftovers(const std::string& path, std::chrono::system_clock::duration maxAge) {
    const auto cutoff = std::chrono::system_clock::now() - maxAge;
    int removed = 0;
    // Beside the name and, for a link, beside the file it leads to, where the temporary files go.
    std::string places[] = {path, followLinks(path)};
    for (size_t i = 0; i < std::size(places); ++i) {
        if (i > 0 && places[i] == places[0])
            break;
        const std::string dir = dirName(places[i]);
        const std::string name = baseName(places[i]);
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* ent = ::readdir(d)) {
            if (!replacementLeftoverOf(ent->d_name, name))
                continue;
            struct stat st;
            if (::fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (mtime <= cutoff && ::unlinkat(dirfd(d), ent->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(d);
    }
    return removed;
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
