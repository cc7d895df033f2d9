#pragma once
// Addresses the launcher talks to. The defaults are settings of the build (CMake cache variables
// TARNWICK_DIST_URL, TARNWICK_VERSION_LIST_URL, TARNWICK_ASSET_STORE_URL). For mirrors and tests the two
// publisher addresses can be replaced at run time with the environment variables of the same names;
// the distribution base URL is a setting of launcher.json and of -url.

#include <string>

std::string defaultBaseURL();
std::string versionListURL();
std::string assetStoreURL();  // ends in "/"
