#pragma once
// One launcher per game directory. Two at once would unpack the runtime over each other, open two
// windows that each can start the game, and rotate each other's logs.

#include <string>

enum class GameDirLock {
    held,         // ours until the process ends
    taken,        // another launcher holds it
    unavailable,  // no lock could be made (a read-only or foreign directory): run without one
};

// The lock file in the game directory (created with the directory when missing).
std::string gameDirLockPath(const std::string& gameDir);

// Takes the advisory lock on the game directory's lock file without waiting. A held lock lives as
// long as the process: the kernel drops it when the process ends, however it ends, so a lock left
// behind by a crash can never block the next start. Children do not inherit it.
GameDirLock lockGameDir(const std::string& gameDir);
