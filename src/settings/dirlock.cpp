#include "dirlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil.hpp"
#include "paths.hpp"

std::string gameDirLockPath(const std::string& gameDir) { return joinPath(gameDir, "launcher.lock"); }

GameDirLock lockGameDir(const std::string& gameDir) {
    if (!mkdirAll(gameDir, 0755))
        return GameDirLock::unavailable;
    // Read access is all flock needs, so a lock file the player may not write still serves. The file
    // is never written: its existence says nothing, only the kernel's lock on it counts.
    auto file = openFile(gameDirLockPath(gameDir), O_RDONLY | O_CREAT, 0644);
    if (!file)
        return GameDirLock::unavailable;
    int rc;
    do
        rc = ::flock(file->get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return errno == EWOULDBLOCK ? GameDirLock::taken : GameDirLock::unavailable;
    // Held for the rest of the process: the descriptor is deliberately never closed.
    (void)file->release();
    return GameDirLock::held;
}
