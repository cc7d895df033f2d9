#include "atomicfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <iterator>
#include <random>

#include "paths.hpp"

namespace {

uint32_t randomNumber() {
    // Seeded by getrandom: std::random_device from a static libstdc++ needs a newer glibc (arc4random).
    thread_local std::mt19937_64 engine{[] {
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
            seed = uint64_t(::getpid()) << 32 ^ uint64_t(::gettid()) ^ uint64_t(::time(nullptr));
        return seed;
    }()};
    return uint32_t(engine());
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view replacementMarker = ".tmp-";

} // namespace

Result<AtomicFile> AtomicFile::create(const std::string& target, mode_t mode, TemporaryName naming) {
    return createAt(AT_FDCWD, target, target, mode, naming);
}

Result<AtomicFile> AtomicFile::createAt(int dirFd, const std::string& leaf, const std::string& target, mode_t mode,
                                        TemporaryName naming) {
    static std::atomic<unsigned> serial{0};
    // A name of NAME_MAX must still take its suffix: the temporary name shortens the target's.
    constexpr size_t suffixRoom = 24;
    const std::string base = baseName(leaf);
    const std::string kept = leaf.substr(0, leaf.size() - base.size()) + base.substr(0, NAME_MAX - suffixRoom);
    const std::string shownDir = dirName(target);
    // The fixed name is reused, so a leftover is truncated; the others are new names, made exclusively
    // (which also refuses a link planted at the name).
    const int creation = naming == TemporaryName::fixed ? O_TRUNC : O_EXCL | O_NOFOLLOW;
    for (int tries = 0;; ++tries) {
        std::string tempLeaf;
        switch (naming) {
        case TemporaryName::part: tempLeaf = fmt::format("{}.part-{}", kept, randomNumber()); break;
        case TemporaryName::replacement:
            tempLeaf = fmt::format("{}{}{}-{}", kept, replacementMarker, ::getpid(), serial.fetch_add(1));
            break;
        case TemporaryName::fixed: tempLeaf = leaf + ".tmp"; break;
        }
        int fd = ::openat(dirFd, tempLeaf.c_str(), O_WRONLY | O_CREAT | creation | O_CLOEXEC, mode);
        std::string shown = dirFd == AT_FDCWD ? tempLeaf : joinPath(shownDir, baseName(tempLeaf));
        if (fd >= 0)
            return AtomicFile(dirFd, std::move(tempLeaf), leaf, std::move(shown), target, UniqueFd(fd));
        if (errno == EINTR || (errno == EEXIST && naming != TemporaryName::fixed && tries < 10000))
            continue;
        return failErrno("open", shown);
    }
}

AtomicFile::AtomicFile(int dirFd, std::string tempLeaf, std::string targetLeaf, std::string tempShown,
                       std::string target, UniqueFd fd)
    : dirFd_(dirFd),
      tempLeaf_(std::move(tempLeaf)),
      targetLeaf_(std::move(targetLeaf)),
      tempShown_(std::move(tempShown)),
      target_(std::move(target)),
      fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dirFd_(other.dirFd_),
      tempLeaf_(std::move(other.tempLeaf_)),
      targetLeaf_(std::move(other.targetLeaf_)),
      tempShown_(std::move(other.tempShown_)),
      target_(std::move(other.target_)),
      fd_(std::move(other.fd_)),
      pending_(other.pending_) {
    other.pending_ = false;
}

AtomicFile::~AtomicFile() { discard(); }

Status AtomicFile::write(std::string_view data) { return writeAll(fd_.get(), data, tempShown_); }

Status AtomicFile::close() {
    if (auto st = fd_.close(tempShown_); !st) {
        discard();
        return st;
    }
    return {};
}

Status AtomicFile::commit(bool flush) {
    if (flush && fd_ && ::fsync(fd_.get()) != 0) {
        Error e = Error::system(errno, "fsync", tempShown_);
        discard();
        return fail(std::move(e));
    }
    return placeAtTarget(false);
}

Status AtomicFile::commitOverEmptyDirectory() { return placeAtTarget(true); }

Status AtomicFile::placeAtTarget(bool overEmptyDirectory) {
    if (fd_) {
        TRY(close());
    }
    const auto renamed = [&] { return ::renameat(dirFd_, tempLeaf_.c_str(), dirFd_, targetLeaf_.c_str()) == 0; };
    if (renamed() ||
        (overEmptyDirectory && errno == EISDIR && ::unlinkat(dirFd_, targetLeaf_.c_str(), AT_REMOVEDIR) == 0 &&
         renamed())) {
        pending_ = false;
        return {};
    }
    // The reason of the last call: a directory with contents is "not empty".
    Error e = Error::system(errno, "rename", tempShown_ + " " + target_);
    discard();
    return fail(std::move(e));
}

void AtomicFile::discard() {
    fd_.reset();
    if (pending_)
        (void)::unlinkat(dirFd_, tempLeaf_.c_str(), 0);
    pending_ = false;
}

bool AtomicFile::isPartName(std::string_view name) {
    size_t pos = name.rfind(".part");
    if (pos == std::string_view::npos)
        return false;
    size_t next = pos + 5;
    return next == name.size() || name[next] == '-';
}

bool AtomicFile::isReplacementNameOf(std::string_view name, std::string_view of) {
    if (!name.starts_with(of) || !name.substr(of.size()).starts_with(replacementMarker))
        return false;
    std::string_view numbers = name.substr(of.size() + replacementMarker.size());
    size_t dash = numbers.find('-');
    return dash != std::string_view::npos && allDigits(numbers.substr(0, dash)) && allDigits(numbers.substr(dash + 1));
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

} // namespace

Status writeFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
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
    auto file = AtomicFile::create(target, mode, TemporaryName::replacement);
    if (!file && existing && (file.error().sysErrno() == EACCES || file.error().sysErrno() == EPERM)) {
        // A directory that takes no new file but holds a file this user may write (prepared so by an
        // administrator): written in place, as before replacements existed. This path has no guard
        // against a full disk or a crash midway: the file may be left short or empty, so it is taken
        // only when a replacement is impossible.
        if (::ftruncate(existing->get(), 0) != 0)
            return failErrno("truncate", target);
        TRY(writeAll(existing->get(), data, target));
        return existing->close(target);
    }
    TRY(file);
    if (existing) {
        existing->reset();
        if (::fchmod(file->fd(), old.st_mode & 07777) != 0)
            return failErrno("chmod", file->tempPath());
        // Run by root over a player's directory, the file stays the player's. Only root can change
        // the owner, so anyone else's attempt fails harmlessly and the file is theirs anyway.
        if (::geteuid() == 0 && ::fchown(file->fd(), old.st_uid, old.st_gid) != 0)
            return failErrno("chown", file->tempPath());
    }
    TRY(file->write(data));
    return file->commit(true);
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
            if (!AtomicFile::isReplacementNameOf(ent->d_name, name))
                continue;
            struct stat st;
            if (::fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto mtime =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (mtime <= cutoff && ::unlinkat(dirfd(d), ent->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(d);
    }
    return removed;
}
