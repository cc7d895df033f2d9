#pragma once
// The build manifest of the distribution server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "error.hpp"

struct manifestEntry {
    std::string Path;
    std::string SHA1;
    std::string SHA256;
    int64_t Size = 0;
};

struct Manifest {
    int64_t Schema = 0;
    std::string Version;
    std::string BaseURL;
    std::map<std::string, manifestEntry> Java;
    std::optional<manifestEntry> Client;
    struct {
        std::string Host;
    } Server;

    static Status fromJSON(const nlohmann::json& j, Manifest& out);
};

inline constexpr const char* kPlatformKey = "linux-x64";

// Fetches BaseURL + "/manifest.json"; "манифест недоступен: %w" on failure; BaseURL overwritten.
Result<Manifest> fetchManifest(const Config& config);
// Last element of an entry's Path (the local file name).
std::string entryFileName(const manifestEntry& entry);
