#include "endpoints.hpp"

#include <cstdlib>

#include "text.hpp"

// The defaults are settings of the build, kept in one place (CMakeLists.txt).
#if !defined(TARNWICK_DIST_URL) || !defined(TARNWICK_VERSION_LIST_URL) || !defined(TARNWICK_ASSET_STORE_URL) || \
    !defined(TARNWICK_MIRRORS)
#error "the build defines TARNWICK_DIST_URL, TARNWICK_VERSION_LIST_URL, TARNWICK_ASSET_STORE_URL and TARNWICK_MIRRORS"
#endif

namespace {
std::string fromEnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}
} // namespace

std::string defaultBaseURL() { return TARNWICK_DIST_URL; }
std::string versionListURL() { return fromEnvOr("TARNWICK_VERSION_LIST_URL", TARNWICK_VERSION_LIST_URL); }

std::string assetStoreURL() {
    std::string url = fromEnvOr("TARNWICK_ASSET_STORE_URL", TARNWICK_ASSET_STORE_URL);
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}

std::vector<std::string> configuredMirrors() {
    std::vector<std::string> out;
    const char* const lists[] = {TARNWICK_MIRRORS, std::getenv("TARNWICK_MIRRORS")};
    for (const char* list : lists)
        if (list)
            for (std::string_view base : splitFields(list))
                out.emplace_back(base);
    return out;
}
