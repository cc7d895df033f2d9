// Folding the client's own data folders back into the game directory. Without the boot wrapper the
// client treats the game directory as the user's home and makes its data folder inside it; behind the
// wrapper it uses the game directory itself, so whatever was saved in the nested folder moves up.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "error.hpp"
#include "fold.hpp"
#include "paths.hpp"
#include "progress.hpp"

namespace {

// The names the client uses for its data folder, in the order they are folded.
const std::array<std::string, 2> strayFolders = {
    ".minecraft",
    joinPath("Library", "Application Support", "minecraft"),
};

Result<std::vector<std::string>> sortedEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return failErrno("opendir", dir);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0)
        return fail(Error::system(readErr, "readdir", dir));
    std::sort(names.begin(), names.end());
    return names;
}

// Removes folder and then each emptied parent, stopping at the first that is not empty (or cannot be
// removed) and never reaching the game directory itself.
// Whether the cleaned path lies below the cleaned game directory. Joined paths are cleaned, so below
// "." they carry no "./" prefix: there every relative path that does not climb out counts.
bool below(const std::string& gameDir, const std::string& path) {
    if (path == gameDir)
        return false;
    if (gameDir == ".")
        return !path.starts_with('/') && path != ".." && !path.starts_with("../");
    std::string inside = gameDir == "/" ? "/" : gameDir + "/";
    return path.compare(0, inside.size(), inside) == 0;
}

void removeEmptiedFolders(const std::string& gameDir, std::string current) {
    while (below(gameDir, current)) {
        if (::rmdir(current.c_str()) != 0)
            return;
        current = dirName(current);
    }
}

void foldOne(const std::string& gameDir, const std::string& relName) {
    std::string folder = joinPath(gameDir, relName);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    auto entries = sortedEntries(folder);
    if (!entries) {
        logf("вложенный каталог {} не прочитался: {}", relName, entries.error());
        return;
    }
    int moved = 0;
    int left = 0;
    for (const std::string& name : *entries) {
        std::string target = joinPath(gameDir, name);
        struct stat existing;
        // lstat: a dangling link in the game directory is a name taken all the same.
        if (::lstat(target.c_str(), &existing) == 0) {
            logf("{} из {} не перенесён: такое имя уже есть в каталоге игры", name, relName);
            ++left;
            continue;
        }
        std::string source = joinPath(folder, name);
        if (::rename(source.c_str(), target.c_str()) != 0) {
            Error err = Error::system(errno, "rename", source + " " + target);
            logf("не перенёс {} из {}: {}", name, relName, err);
            ++left;
            continue;
        }
        ++moved;
    }
    if (moved > 0)
        logf("перенёс настроек из {}: {}", relName, moved);
    if (left > 0) {
        logf("в {} осталось записей: {} — разберите их руками", relName, left);
        return;
    }
    removeEmptiedFolders(gameDir, folder);
}

} // namespace

void foldStrayGameDir(const std::string& gameDir) {
    // Cleaned once, so that "dir/" and "dir" name the same directory in the removal's stop test.
    std::string root = cleanPath(gameDir);
    for (const std::string& relName : strayFolders)
        foldOne(root, relName);
}
