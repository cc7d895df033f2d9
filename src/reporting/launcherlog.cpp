#include "launcherlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.hpp"
#include "paths.hpp"

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

} // namespace

void keepPrevious(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return;
    // The extension is looked for in the last element only: "a.d/log" has none.
    size_t extStart = path.size();
    for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
        if (path[i - 1] == '.') {
            extStart = i - 1;
            break;
        }
    }
    std::string previous = path.substr(0, extStart) + ".prev" + path.substr(extStart);
    ::unlink(previous.c_str());
    ::rename(path.c_str(), previous.c_str());
}

LogSink::~LogSink() {
    if (int fd = fd_.load(); fd >= 0)
        ::close(fd);
}

int LogSink::open(const std::string& gameDir) {
    if (int fd = fd_.load(); fd >= 0)
        return fd;
    std::string logsDir = joinPath(gameDir, "logs");
    if (!mkdirAll(logsDir, 0755))
        return -1;
    std::string path = joinPath(logsDir, "launcher.log");
    keepPrevious(path);
    // Close-on-exec: the window program gets the log as its standard error through dup2, not by leak.
    // Opened without waiting: a FIFO in the log's place without a reader fails here instead of
    // holding the launcher; whatever did open is then written to normally.
    auto file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
    if (!file)
        return -1;
    if (int flags = ::fcntl(file->get(), F_GETFL); flags >= 0)
        (void)::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK);
    (void)writeAll(file->get(), byteOrderMark, path);
    int fd = file->release();
    fd_.store(fd);
    return fd;
}
