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

    // Replaces launcher.json in GameDir as a whole (mode 0644 for a new file, an old file's mode kept);
    // a failed save leaves the old file as it was.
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
std::string defaultGameDir();

// Memory sizing (MB).
int64_t totalRAMMB();
// Tests point the RAM figure at a fixture file (empty: back to /proc/meminfo).
void setMeminfoPathForTest(std::string path);
int64_t maxHeapLimitMB();
int64_t suggestMemoryMB();
struct ClampedMemory {
    int64_t mb;
    std::string note;  // empty when the value was taken as it is
};
ClampedMemory clampMemory(int64_t mb);
