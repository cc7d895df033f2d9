#pragma once
// Unpacking zip and tar.gz archives into a destination directory, never outside it.
//
// Two guards keep every entry inside: safeJoin (pathguard.hpp) refuses names that leave the destination lexically,
// and while writing, no existing symbolic link below the destination is ever passed through (a tar
// may create "link -> /etc" and then "link/passwd"). Directories are walked one element at a time
// from the one before and files are created relative to the last, so a link that another process
// swaps in for a parent meanwhile is not followed either. Links that a tar carries are still created:
// Java runtimes contain them. Both refusals read "подозрительный путь в архиве: <name>".
//
// Errors come back unchanged: system errors keep their errno, so a caller can ask for ENOSPC.

#include <functional>
#include <optional>
#include <string>

#include "error.hpp"

// Drops one leading "./", then n leading elements; "" when nothing remains.
std::string stripComponents(const std::string& name, int n);

// A moment inside the unpacking that a caller may act at: beforeFileOpen is called with each file
// entry's target after its directory is reached and before the file is opened (the tests change the
// tree there). The launcher passes none.
struct UnpackHooks {
    std::function<void(const std::string& target)> beforeFileOpen;
};

Status unzip(const std::string& archive, const std::string& destDir, int strip, const UnpackHooks& hooks = {});
// A gzip-compressed tar (several concatenated gzip members read as one stream). Regular files,
// symbolic links and directories are unpacked; hard links, devices and fifos are passed over.
Status untarGz(const std::string& archive, const std::string& destDir, int strip, const UnpackHooks& hooks = {});

// Writes the file entries whose targets are missing or differ in size (names are not stripped) and
// counts them. On error, written is the count up to the failing entry.
struct FreshResult {
    int written = 0;
    std::optional<Error> error;
};
FreshResult unzipFresh(const std::string& archive, const std::string& destDir, const UnpackHooks& hooks = {});
