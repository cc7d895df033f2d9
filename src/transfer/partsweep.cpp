#include "partsweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "atomicfile.hpp"
#include "paths.hpp"
#include "progress.hpp"

namespace {

// A part file is left behind only by a run that ended midway; an hour is far longer than any one
// file takes, so an older one belongs to no run still going.
constexpr auto partialMaxAge = std::chrono::hours(1);

} // namespace

bool partialName(std::string_view name) { return AtomicFile::isPartName(name); }

namespace {

// Walks the directory open at dirFd depth first; unreadable directories are passed over. Entries are
// judged by the type the directory listing gives, so only part files and file systems that give no type
// cost a status call, and every call is made relative to its directory rather than by a full path.
void sweepTree(int dirFd, std::chrono::system_clock::time_point cutoff, int64_t& removed) {
    struct DirCloser {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(fdopendir(dirFd));
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> subdirs;
    while (dirent* entry = readdir(d.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (entry->d_type == DT_DIR) {
            subdirs.emplace_back(name);
            continue;
        }
        if (entry->d_type != DT_UNKNOWN && !partialName(name))
            continue;
        struct stat st = {};
        if (::fstatat(dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.emplace_back(name);
            continue;
        }
        if (!partialName(name))
            continue;
        auto mtime =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime <= cutoff && ::unlinkat(dirfd(d.get()), entry->d_name, 0) == 0)
            ++removed;
    }
    for (const std::string& sub : subdirs) {
        int fd = ::openat(dirfd(d.get()), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            sweepTree(fd, cutoff, removed);
    }
}

} // namespace

void sweepPartials(const std::string& gameDir) {
    // Only where downloads and copies write; cache/ and runtime/ hold files that are not ours to judge.
    static constexpr const char* sweptDirs[] = {"client",    "java",    "libraries", "assets",
                                                "resources", "natives", "versions"};
    const auto cutoff = std::chrono::system_clock::now() - partialMaxAge;
    int64_t removed = 0;
    for (const char* dir : sweptDirs) {
        int fd = ::open(joinPath(gameDir, dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            sweepTree(fd, cutoff, removed);
    }
    if (removed > 0)
        logf("убрано брошенных обрезков загрузки: {}", removed);
}
