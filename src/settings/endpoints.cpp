/*
 * Supplies addresses from build defaults; two of them can be replaced by an environment variable,
 * looked up at each call.
 */
#include "endpoints.hpp"

#include <cstdlib>

// The defaults are settings of the build, kept in one place (CMakeLists.txt).
#if !defined(TARNWICK_DIST_URL) || !defined(TARNWICK_VERSION_LIST_URL) || !defined(TARNWICK_ASSET_STORE_URL)
#error "the build defines TARNWICK_DIST_URL, TARNWICK_VERSION_LIST_URL and TARNWICK_ASSET_STORE_URL"
#endif

namespace {
// An empty variable counts as unset, so both give the fallback.
std::string fromEnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}
} // namespace

std::string defaultBaseURL() { return TARNWICK_DIST_URL; }
std::string versionListURL() { return fromEnvOr("TARNWICK_VERSION_LIST_URL", TARNWICK_VERSION_LIST_URL); }

std::string assetStoreURL() {
    std::string url = fromEnvOr("TARNWICK_ASSET_STORE_URL", TARNWICK_ASSET_STORE_URL);
    // The empty test comes first because back() is undefined on an empty string.
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}
