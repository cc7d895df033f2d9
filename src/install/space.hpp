#pragma once
// The coarse free-space estimate made before anything is downloaded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "manifest.hpp"

inline constexpr int64_t kSpaceReserve = 52428800;      // 50 MiB: libraries, natives and slack
inline constexpr int64_t kAssetStoreEstimate = 199229440;  // 190 MiB: the asset store and its legacy copies

// Bytes available to unprivileged users on the file system holding path (f_bavail × f_bsize);
// none when the statistics call fails.
std::optional<int64_t> freeSpace(const std::string& path);

// Unpacking a runtime briefly needs the archive plus its unpacked tree; four times the archive covers
// both. Saturates at the largest int64 rather than overflow on a forged size.
int64_t unpackingNeed(int64_t archiveSize);

// The bytes the installation in gameDir still needs, by the estimate (saturating, never overflowing).
// javaInPlace says whether the manifest's Java runtime is installed already (javaReadyFor of java.hpp,
// which sits above this file); without a Java entry it is not looked at.
int64_t spaceNeeded(const std::string& gameDir, const Manifest& manifest, bool javaInPlace);

// No error when there is enough space or it cannot be measured.
Status checkFreeSpace(const std::string& gameDir, const Manifest& manifest, bool javaInPlace);

// The same check with the measurement supplied (tests pin the free-space figure with it).
using FreeSpaceProbe = std::function<std::optional<int64_t>(const std::string& path)>;
Status checkFreeSpaceWith(const std::string& gameDir, const Manifest& manifest, bool javaInPlace,
                          const FreeSpaceProbe& probe);
