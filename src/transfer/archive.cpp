#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "atomicfile.hpp"
#include "fileutil.hpp"
#include "pathguard.hpp"
#include "paths.hpp"

namespace {

constexpr size_t copyBufferSize = 64 * 1024;

// Holds open a directory below the destination, reached one element at a time from the one before
// without following any link: a link put in place of an element while we work cannot send the
// entry anywhere else, because nothing below is ever looked up by its path again.
struct Placed {
    UniqueFd dir;      // the directory that holds the target (or the target itself, for a directory)
    std::string leaf;  // the target's last element; empty for a directory entry
};

// Enters (making it when missing, mode 0755) the directory name inside dirFd. A symbolic link is
// refused: whatever came after it would land where the link points, and an archive may have made
// that link itself one entry earlier (`link -> /etc`, then `link/passwd`).
Result<UniqueFd> enterDirectory(int dirFd, const std::string& name, const std::string& path,
                                const std::string& entryName) {
    // Another process may make, remove or replace the element between our calls; a few rounds settle
    // any ordinary race, and a persistent one ends in the last call's error.
    for (int round = 0;; ++round) {
        int fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return UniqueFd(fd);
        int err = errno;
        if (err == EINTR)
            continue;
        if (round >= 4)
            return fail(Error::system(err, "open", path));
        if (err == ENOENT) {
            if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST)
                return failErrno("mkdir", path);
            continue;
        }
        if (err != ELOOP && err != ENOTDIR)
            return fail(Error::system(err, "open", path));
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return failErrno("lstat", path);
        }
        if (S_ISLNK(st.st_mode))
            return suspiciousArchivePath(entryName);
        if (!S_ISDIR(st.st_mode))
            return fail(Error::system(ENOTDIR, "mkdir", path));
    }
}

// Opens the directories from destDir down to target (the target itself too when withTarget), making
// the missing ones with mode 0755 and refusing any symbolic link below destDir. destDir itself is the
// caller's and may be reached through links. target is a result of safeJoin(destDir, ...), so it lies
// strictly below it.
Result<Placed> placeBelow(const std::string& destDir, const std::string& target, bool withTarget,
                          const std::string& entryName) {
    std::string root = cleanPath(destDir);
    TRY(mkdirAll(root, 0755));
    TRY_ASSIGN(auto rootFd, openFile(root, O_PATH | O_DIRECTORY));
    Placed placed{std::move(rootFd), {}};
    size_t start = root == "/" ? 1 : root.size() + 1;
    for (;;) {
        size_t slash = target.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = target.substr(start, last ? std::string::npos : slash - start);
        if (last && !withTarget) {
            placed.leaf = name;
            return placed;
        }
        TRY_ASSIGN(auto next,
                   enterDirectory(placed.dir.get(), name, last ? target : target.substr(0, slash), entryName));
        placed.dir = std::move(next);
        if (last)
            return placed;
        start = slash + 1;
    }
}

Status makeDirsBelow(const std::string& destDir, const std::string& target, const std::string& entryName) {
    TRY(placeBelow(destDir, target, true, entryName));
    return {};
}

// A file entry is written under a temporary name beside its target and renamed over it only once
// complete: a run killed or failing midway leaves the old file (or none) at the target, never a
// cut-short one. The temporary name is "<name>.part-<digits>", the one the sweep of abandoned
// downloads removes, so a copy left by a killed run goes the same way.
class PendingFile {
public:
    // Creates the temporary file inside the directory already held. A new target gets mode (subject to
    // the umask); an existing one keeps its own. The target must not be a link: a link there is
    // refused as before, when the file used to be written in place and writing "through" it would
    // change a file outside the destination.
    static Result<PendingFile> create(Placed placed, const std::string& target, mode_t mode,
                                      const std::string& entryName, const UnpackHooks& hooks) {
        if (hooks.beforeFileOpen)
            hooks.beforeFileOpen(target);
        const int dirFd = placed.dir.get();
        std::optional<mode_t> keep;
        struct stat st;
        if (::fstatat(dirFd, placed.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return suspiciousArchivePath(entryName);
            if (S_ISREG(st.st_mode))
                keep = st.st_mode & 07777;
        } else if (errno != ENOENT) {
            return failErrno("lstat", target);
        }
        TRY_ASSIGN(auto file, AtomicFile::createAt(placed.dir.get(), placed.leaf, target, mode, TemporaryName::part));
        if (keep && ::fchmod(file.fd(), *keep) != 0)
            return failErrno("chmod", file.tempPath());
        return PendingFile(std::move(placed), std::move(file));
    }

    int fd() const { return file_.fd(); }

    // Closes the file (its error counts) without putting it in place yet.
    Status finish() { return file_.close(); }

    // Puts the finished file at the target.
    Status commit() { return file_.commit(false); }

private:
    PendingFile(Placed placed, AtomicFile file) : placed_(std::move(placed)), file_(std::move(file)) {}

    // The directory the file lives in stays held until the file is in place or gone: declared first, it
    // is released last.
    Placed placed_;
    AtomicFile file_;
};

// ---- zip ----

std::string unzipReason(int code) {
    switch (code) {
    case UNZ_ERRNO: return "read error";
    case UNZ_EOF: return "unexpected end of archive";
    case UNZ_PARAMERROR: return "invalid parameter";
    case UNZ_BADZIPFILE: return "damaged zip archive";
    case UNZ_INTERNALERROR: return "internal error of the zip reader";
    case UNZ_CRCERROR: return "checksum mismatch";
    case Z_DATA_ERROR: return "damaged compressed data";
    case Z_MEM_ERROR: return "out of memory";
    default: return fmt::format("zip reader error {}", code);
    }
}

Error unzipError(std::string_view call, const std::string& archive, int code) {
    return Error(fmt::format("{} {}: {}", call, archive, unzipReason(code)));
}

struct ZipCloser {
    void operator()(void* z) const { unzClose(z); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

Result<ZipHandle> openZip(const std::string& archive) {
    // minizip says only "could not open"; open it once ourselves for the system's reason.
    TRY(openFile(archive, O_RDONLY));
    unzFile z = unzOpen64(archive.c_str());
    if (!z)
        return fail(Error(fmt::format("unzOpen {}: not a readable zip archive", archive)));
    return ZipHandle(z);
}

struct ZipEntry {
    std::string name;
    bool isDir = false;
    mode_t mode = 0;
    uint64_t size = 0;
};

// Permission bits by the system that made the entry (the high byte of "version made by"):
// Unix (3) and macOS/Darwin (19) store st_mode in the upper half of the external attributes;
// FAT (0), VFAT (14) and NTFS store DOS attributes in the low byte, where 0x01 is read-only and
// 0x10 a directory. NTFS is 10 in the format's own note and 11 in what Info-ZIP writes; both are
// taken. Classic Macintosh (7) and the rest store nothing we can read as permissions.
ZipEntry describeZipEntry(const unz_file_info64& info, std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    e.size = info.uncompressed_size;
    e.isDir = !e.name.empty() && e.name.back() == '/';
    unsigned creator = unsigned(info.version >> 8) & 0xff;
    uint32_t attrs = uint32_t(info.external_fa);
    switch (creator) {
    case 3:
    case 19: {
        uint32_t unixMode = attrs >> 16;
        e.mode = unixMode & 0777;
        if ((unixMode & S_IFMT) == S_IFDIR)
            e.isDir = true;
        break;
    }
    case 0:
    case 10:
    case 11:
    case 14:
        e.mode = (attrs & 0x01) ? 0444 : 0666;
        if (attrs & 0x10)
            e.isDir = true;
        break;
    default: e.mode = 0; break;
    }
    return e;
}

Result<ZipEntry> currentZipEntry(unzFile z, const std::string& archive) {
    unz_file_info64 info;
    int rc = unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return fail(unzipError("unzGetCurrentFileInfo", archive, rc));
    std::vector<char> name(info.size_filename + 1);
    rc = unzGetCurrentFileInfo64(z, &info, name.data(), uLong(name.size()), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return fail(unzipError("unzGetCurrentFileInfo", archive, rc));
    return describeZipEntry(info, std::string(name.data(), info.size_filename));
}

// Copies the current entry's content into target, then closes both; the first error wins.
Status writeZipEntry(unzFile z, const std::string& archive, const ZipEntry& entry, const std::string& target,
                     const std::string& shownName, const std::string& destDir, const UnpackHooks& hooks) {
    TRY_ASSIGN(auto placed, placeBelow(destDir, target, false, shownName));
    int rc = unzOpenCurrentFile(z);
    if (rc != UNZ_OK)
        return fail(unzipError("unzOpenCurrentFile", archive + ": " + entry.name, rc));
    auto pending = PendingFile::create(std::move(placed), target, entry.mode, shownName, hooks);
    if (!pending) {
        unzCloseCurrentFile(z);
        return fail(pending.error());
    }
    std::vector<char> buf(copyBufferSize);
    for (;;) {
        int n = unzReadCurrentFile(z, buf.data(), unsigned(buf.size()));
        if (n < 0) {
            unzCloseCurrentFile(z);
            return fail(unzipError("unzReadCurrentFile", archive + ": " + entry.name, n));
        }
        if (n == 0)
            break;
        if (auto st = writeAll(pending->fd(), std::string_view(buf.data(), size_t(n)), target); !st) {
            unzCloseCurrentFile(z);
            return st;
        }
    }
    if (auto st = pending->finish(); !st) {
        unzCloseCurrentFile(z);
        return st;
    }
    // The checksum is only known at the end: a damaged entry fails here, before it takes the target.
    rc = unzCloseCurrentFile(z);
    if (rc != UNZ_OK)
        return fail(unzipError("unzCloseCurrentFile", archive + ": " + entry.name, rc));
    return pending->commit();
}

// Calls visit(entry) for each entry in central-directory order; stops at the first error.
template <class Visit>
Status forEachZipEntry(unzFile z, const std::string& archive, Visit visit) {
    int rc = unzGoToFirstFile(z);
    while (rc == UNZ_OK) {
        TRY_ASSIGN(auto entry, currentZipEntry(z, archive));
        TRY(visit(entry));
        rc = unzGoToNextFile(z);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE)
        return fail(unzipError("unzGoToNextFile", archive, rc));
    return {};
}

// ---- tar.gz ----

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

Error tarError(struct archive* a, const std::string& archive) {
    const char* reason = archive_error_string(a);
    std::string message = fmt::format("untarGz {}: {}", archive, reason ? reason : "unknown error");
    int err = archive_errno(a);
    // Keep a real system error testable (a read error of the archive file, say).
    if (err > 0 && err < 4096)
        return Error::wrapping(Error::system(err, "read", archive), message);
    return Error(message);
}

Status writeTarFile(struct archive* a, const std::string& archive, struct archive_entry* e, const std::string& target,
                    const std::string& name, const std::string& destDir, const UnpackHooks& hooks) {
    TRY_ASSIGN(auto placed, placeBelow(destDir, target, false, name));
    TRY_ASSIGN(auto pending,
               PendingFile::create(std::move(placed), target, mode_t(archive_entry_perm(e) & 0777), name, hooks));
    std::vector<char> buf(copyBufferSize);
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0)
            return fail(tarError(a, archive));
        if (n == 0)
            break;
        TRY(writeAll(pending.fd(), std::string_view(buf.data(), size_t(n)), target));
    }
    TRY(pending.finish());
    return pending.commit();
}

Status writeTarSymlink(struct archive_entry* e, const std::string& target, const std::string& name,
                       const std::string& destDir) {
    const char* linkText = archive_entry_symlink(e);
    std::string link = linkText ? linkText : "";
    // The link may point anywhere (runtimes link inside themselves with absolute or ../ texts): it is
    // never followed while unpacking, because every later entry refuses a path through a link.
    // Parents first: removing "link/x" before knowing that "link" leads outside would delete there.
    TRY_ASSIGN(auto placed, placeBelow(destDir, target, false, name));
    const int dirFd = placed.dir.get();
    const char* leaf = placed.leaf.c_str();
    if (::unlinkat(dirFd, leaf, 0) != 0 && errno == EISDIR)
        (void)::unlinkat(dirFd, leaf, AT_REMOVEDIR);
    int rc;
    do
        rc = ::symlinkat(link.c_str(), dirFd, leaf);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return failErrno("symlink", link + " " + target);
    return {};
}

} // namespace

std::string stripComponents(const std::string& name, int n) {
    std::string rest = name;
    if (rest.size() >= 2 && rest.compare(0, 2, "./") == 0)
        rest.erase(0, 2);
    if (n <= 0)
        return rest;
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos)
            return "";
        pos = slash + 1;
    }
    return rest.substr(pos);
}

Status unzip(const std::string& archive, const std::string& destDir, int strip, const UnpackHooks& hooks) {
    TRY_ASSIGN(auto z, openZip(archive));
    return forEachZipEntry(z.get(), archive, [&](const ZipEntry& entry) -> Status {
        std::string name = stripComponents(entry.name, strip);
        if (name.empty())
            return {};
        TRY_ASSIGN(auto target, safeJoin(destDir, name));
        if (entry.isDir)
            return makeDirsBelow(destDir, target, name);
        return writeZipEntry(z.get(), archive, entry, target, name, destDir, hooks);
    });
}

FreshResult unzipFresh(const std::string& archive, const std::string& destDir, const UnpackHooks& hooks) {
    FreshResult result;
    auto z = openZip(archive);
    if (!z) {
        result.error = z.error();
        return result;
    }
    auto st = forEachZipEntry(z->get(), archive, [&](const ZipEntry& entry) -> Status {
        if (entry.isDir)
            return {};
        TRY_ASSIGN(auto target, safeJoin(destDir, entry.name));
        struct stat existing;
        if (::stat(target.c_str(), &existing) == 0 && uint64_t(existing.st_size) == entry.size)
            return {};
        TRY(writeZipEntry(z->get(), archive, entry, target, entry.name, destDir, hooks));
        ++result.written;
        return {};
    });
    if (!st)
        result.error = st.error();
    return result;
}

Status untarGz(const std::string& archive, const std::string& destDir, int strip, const UnpackHooks& hooks) {
    TRY_ASSIGN(auto fd, openFile(archive, O_RDONLY));
    std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
    if (!a)
        return fail(Error(fmt::format("untarGz {}: out of memory", archive)));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd.get(), copyBufferSize) != ARCHIVE_OK)
        return fail(tarError(a.get(), archive));
    // The reader would take an uncompressed tar as well; the archive is meant to be gzip.
    bool gzip = false;
    for (int i = 0; i < archive_filter_count(a.get()); ++i)
        gzip = gzip || archive_filter_code(a.get(), i) == ARCHIVE_FILTER_GZIP;
    if (!gzip)
        return fail(Error(fmt::format("untarGz {}: not gzip-compressed", archive)));

    for (;;) {
        struct archive_entry* e = nullptr;
        int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF)
            return {};
        if (rc < ARCHIVE_WARN)
            return fail(tarError(a.get(), archive));
        const char* path = archive_entry_pathname(e);
        if (!path)
            path = archive_entry_pathname_utf8(e);
        std::string name = stripComponents(path ? path : "", strip);
        if (name.empty())
            continue;
        auto target = safeJoin(destDir, name);
        TRY(target);
        // A hard link reads as a regular entry with a link target and no content.
        if (archive_entry_hardlink(e))
            continue;
        Status st;
        switch (archive_entry_filetype(e)) {
        case AE_IFREG: st = writeTarFile(a.get(), archive, e, *target, name, destDir, hooks); break;
        case AE_IFLNK: st = writeTarSymlink(e, *target, name, destDir); break;
        case AE_IFDIR: st = makeDirsBelow(destDir, *target, name); break;
        default: break;
        }
        if (!st)
            return st;
    }
}
