#pragma once
// Verified downloads: part files, digests, retries, stall detection and MiB progress.

#include <functional>
#include <string>

#include "error.hpp"

struct FetchResult {
    bool changed = false;  // a new copy was downloaded and put in place
};

// The one way a file is installed from the network.
Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const std::string& wantDigest,
                              const std::string& algo, const std::string& progressLabel);

// Digest of a file's whole content, lower-case hex; algo "sha1" or anything else for SHA-256.
Result<std::string> fileDigest(const std::string& path, const std::string& algo);

// Serialises all work on one destination path in the process; the returned object unlocks on destruction.
class DestLock;
std::unique_ptr<DestLock> lockDest(const std::string& path);

// Copies a local file into place through a part file (legacy asset copies).
Status copyFile(const std::string& src, const std::string& dst);

// Removes part files older than an hour under the seven download directories.
void sweepPartials(const std::string& gameDir);
bool partialName(std::string_view name);

// Case-insensitive hex comparison.
bool digestEquals(std::string_view a, std::string_view b);
