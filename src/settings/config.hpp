#pragma once
// The launcher's four settings and launcher.json.

#include <cstdint>
#include <string>

#include "error.hpp"

struct Config {
    std::string Nickname;
    int64_t MemoryMB = 0;
    std::string GameDir;
    std::string BaseURL;

    // Replaces launcher.json in GameDir as a whole (mode 0644 for a new file, an old file's mode kept),
    // through a symbolic link to its target; a file this user may not write is refused, not replaced.
    // A failed save leaves the old file as it was.
    Status save() const;
};

// The exact bytes of launcher.json for a record (ends with one line end).
std::string encodeConfig(const Config& config);
// Applies a launcher.json text leniently onto config; damaged input changes nothing.
void decodeConfigLenient(std::string_view text, Config& config);

// launcher.json larger than this counts as damaged.
inline constexpr size_t kConfigFileLimit = 1 << 20;

// Never fails: a missing, damaged or oversized file gives the defaults.
Config loadConfig(const std::string& gameDir);
