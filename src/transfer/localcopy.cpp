#include "localcopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomicfile.hpp"
#include "destlock.hpp"
#include "digest.hpp"
#include "fileutil.hpp"
#include "paths.hpp"

namespace {

// Copies in (from its current offset, size bytes in all) to out: inside the kernel where the file system
// can, so that the bytes never pass through this process, else through the thread's scratch buffer.
Status copyContent(int in, int out, int64_t size, const std::string& src, const std::string& dst) {
    int64_t copied = 0;
    while (copied < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(size - copied), 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Not supported between these two, or a file system that reports an early end: the plain
        // loop below finishes the copy from where this one stopped.
        if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            break;
        return failErrno("copy_file_range", src + " " + dst);
    }
    const std::span<char> buffer = scratchBuffer();
    if (buffer.empty())
        return fail(Error::system(ENOMEM, "copy", src));
    for (;;) {
        TRY_ASSIGN(const size_t n, readSome(in, buffer.data(), buffer.size(), src));
        if (n == 0)
            return {};
        TRY(writeAll(out, std::string_view(buffer.data(), n), dst));
    }
}

} // namespace

Status copyFile(const std::string& src, const std::string& dst) {
    TRY_ASSIGN(UniqueFd in, openRegularFile(src));
    struct stat st = {};
    if (::fstat(in.get(), &st) != 0)
        return failErrno("fstat", src);
    DestLock lock = lockDest(dst);
    TRY(mkdirAll(dirName(dst), 0755));
    TRY_ASSIGN(AtomicFile part, AtomicFile::create(dst, 0600, TemporaryName::part));
    TRY(copyContent(in.get(), part.fd(), int64_t(st.st_size), src, part.tempPath()));
    return part.commitOverEmptyDirectory();
}
