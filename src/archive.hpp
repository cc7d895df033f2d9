#pragma once
// Unpacking zip and tar.gz archives into a destination directory, never outside it.

#include <optional>
#include <string>

#include "error.hpp"

Result<std::string> safeJoin(const std::string& dir, const std::string& name);
std::string stripComponents(const std::string& name, int n);

Status unzip(const std::string& archive, const std::string& destDir, int strip);
Status untarGz(const std::string& archive, const std::string& destDir, int strip);
// Writes the file entries whose targets are missing or differ in size; returns how many it wrote.
// On error, the error carries no count: use unzipFreshCounted when the partial count matters.
struct FreshResult {
    int written = 0;
    std::optional<Error> error;
};
FreshResult unzipFresh(const std::string& archive, const std::string& destDir);
