/*
 * Supplies the base, version list and asset store addresses. Each default can be replaced at build
 * time by a macro; the latter two also yield to environment variables at run time.
 */
#include "endpoints.hpp"

#include <cstdlib>

#ifndef TARNWICK_DIST_URL
#define TARNWICK_DIST_URL "https://dist.tarnwick.ru/tarnwick"
#endif
#ifndef TARNWICK_VERSION_LIST_URL
#define TARNWICK_VERSION_LIST_URL "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json"
#endif
#ifndef TARNWICK_ASSET_STORE_URL
#define TARNWICK_ASSET_STORE_URL "https://resources.download.minecraft.net/"
#endif

namespace {
std::string fromEnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return (v && *v) ? std::string(v) : std::string(fallback);
}
} // namespace

std::string defaultBaseURL() { return TARNWICK_DIST_URL; }
std::string versionListURL() { return fromEnvOr("TARNWICK_VERSION_LIST_URL", TARNWICK_VERSION_LIST_URL); }

std::string assetStoreURL() {
    std::string url = fromEnvOr("TARNWICK_ASSET_STORE_URL", TARNWICK_ASSET_STORE_URL);
    // Guarantees a trailing slash, so callers can append a relative path directly.
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}
