#pragma once
// tarnwick-publish mirror: everything the launcher takes from the game publisher for the pinned
// version, laid out as <authority>/<path> below a folder, the layout a mirror serves. Also the walk over
// those files that the check of a mirror shares.

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "gameversion.hpp"

// Every library and native archive the version document names, for every system, each URL once.
std::vector<artifact> everyLibraryFile(const versionInfo& info);

// Decodes a JSON document kept in a file the way getJSON decodes one from a server.
template <class T>
Status readJSONFile(const std::string& path, T& target);

struct mirrorReport {
    int64_t files = 0;    // files the mirror holds
    int64_t fetched = 0;  // of them, downloaded in this run (missing or damaged before)
};
// Fills or repairs outDir from the publisher's addresses (TARNWICK_VERSION_LIST_URL and
// TARNWICK_ASSET_STORE_URL replace them, as for the launcher). Files that are there and correct stay;
// the version list and version document, which carry no digest, are fetched afresh every time.
Result<mirrorReport> mirrorPublisher(const std::string& outDir);
