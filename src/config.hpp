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

    // Writes launcher.json in GameDir (in place, mode 0644 for a new file).
    Status save() const;
};

// The exact bytes of launcher.json for a record (ends with one line end).
std::string encodeConfig(const Config& config);
// Applies a launcher.json text leniently onto config; damaged input changes nothing.
void decodeConfigLenient(std::string_view text, Config& config);

// Never fails: a missing or damaged file gives the defaults.
Config loadConfig(const std::string& gameDir);
