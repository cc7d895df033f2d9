#pragma once
// One way to write a file. The bytes go to a temporary file beside the target, and the target changes
// only when commit() renames that file over it: a reader sees the old file or the whole new one, never
// a part. Every other way out (an error, an early return) removes the temporary file, so a failed write
// leaves the target as it was and nothing beside it. The temporary names are recognised, so that what a
// killed process left can be swept.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fileutil.hpp"

// How the temporary file is named.
enum class TemporaryName {
    // "<name>.part-<random decimal>", created exclusively: downloads and unpacked files, many writers at
    // once in one directory; swept once abandoned.
    part,
    // "<name>.tmp-<pid>-<n>", created exclusively: whole-file replacements of the launcher's own files.
    replacement,
    // "<name>.tmp", truncated when a crash left one: the game's server list, whose temporary file has
    // always had that name; one reused name never accumulates.
    fixed,
};

class AtomicFile {
public:
    // Creates the temporary file beside target (a path).
    static Result<AtomicFile> create(const std::string& target, mode_t mode, TemporaryName naming);
    // Creates it in the directory dirFd holds, next to the entry leaf; target is the path shown in
    // messages. Every call stays relative to dirFd (never following a link in the last element), which
    // must stay open until the file is committed or gone.
    static Result<AtomicFile> createAt(int dirFd, const std::string& leaf, const std::string& target, mode_t mode,
                                       TemporaryName naming);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();  // removes the temporary file unless committed

    int fd() const { return fd_.get(); }
    const std::string& tempPath() const { return tempShown_; }

    Status write(std::string_view data);
    // Closes the file now (its error counts) without putting it in place yet.
    Status close();
    // Puts the file at the target. With flush, its bytes reach the disk first, so that after a crash the
    // target holds the old bytes or all the new ones. A failed commit removes the temporary file.
    Status commit(bool flush);
    // As commit(false), except that an empty directory standing at the target makes way: it holds
    // nothing to lose, and an installation must put its file there. One with contents stays, and the
    // error names it.
    Status commitOverEmptyDirectory();
    // Removes the temporary file now.
    void discard();

    // "<name>.part" or "<name>.part-…": what the part naming gives (and what older launchers left).
    static bool isPartName(std::string_view name);
    // "<of>.tmp-<digits>-<digits>": what the replacement naming gives for the file named of.
    static bool isReplacementNameOf(std::string_view name, std::string_view of);

private:
    // Closes the file and renames it over the target (removing an empty directory there first when
    // asked); a failure removes the temporary file.
    Status placeAtTarget(bool overEmptyDirectory);

    AtomicFile(int dirFd, std::string tempLeaf, std::string targetLeaf, std::string tempShown, std::string target,
               UniqueFd fd);

    int dirFd_;
    std::string tempLeaf_;
    std::string targetLeaf_;
    std::string tempShown_;
    std::string target_;
    UniqueFd fd_;
    bool pending_ = true;
};

// Replaces path as a whole: the data goes to a new file "<name>.tmp-<pid>-<n>" beside it, is flushed to
// the disk and renamed over it. A new file gets mode (before the umask), an existing one keeps its mode
// (and, written by root, its owner). A symbolic link is written through: its target is replaced and the
// link stays. What an in-place write could not open is refused with the same error; a device or pipe in
// the file's place is written in place; and where the directory takes no temporary file but the file
// itself is writable, the file is written in place. On any other failure the temporary file is removed
// and path keeps its old content.
Status writeFileReplacing(const std::string& path, std::string_view data, mode_t mode);
// Removes temporary files of writeFileReplacing for path (beside it, and beside the file a link at path
// leads to) last changed at least maxAge ago: a save killed before its rename leaves one. The count
// removed.
int sweepReplacementLeftovers(const std::string& path, std::chrono::system_clock::duration maxAge);
