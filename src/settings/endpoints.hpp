#pragma once
// Addresses the launcher talks to. The defaults are settings of the build (CMake cache variables
// TARNWICK_DIST_URL, TARNWICK_VERSION_LIST_URL, TARNWICK_ASSET_STORE_URL). For mirrors and tests the two
// publisher addresses can be replaced at run time with the environment variables of the same names;
// the distribution base URL is a setting of launcher.json and of -url.
// Mirrors of the publisher's files: those of the build (TARNWICK_MIRRORS, a CMake cache variable) and
// then those of the environment variable TARNWICK_MIRRORS, base URLs separated by white space; the
// build manifest may add more (manifest.hpp).

#include <string>
#include <vector>

std::string defaultBaseURL();
std::string versionListURL();
std::string assetStoreURL();  // ends in "/"
// The mirror bases of the build and of the environment, in that order, as written.
std::vector<std::string> configuredMirrors();
