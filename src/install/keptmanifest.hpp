#pragma once
// The last build manifest a run checked every installed file against, kept beside launcher.json, so
// that a player can still start an install that is complete when the distribution server is down.

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "manifest.hpp"

// last-manifest.json in the game directory; its signature, when it had one, beside it with ".sig".
std::string keptManifestPath(const std::string& gameDir);

// Keeps the manifest's bytes and signature as served; only what differs from the kept copy is written.
void keepManifest(const std::string& gameDir, const Manifest& manifest);

// The kept manifest decoded as a fetched one would be (BaseURL from baseURL), once checkKeptManifest
// has let it through.
Result<Manifest> loadKeptManifest(const std::string& gameDir, std::string_view baseURL);

// Whether the kept bytes may be used at all. A launcher built with the distribution's key must check
// the kept signature against the kept bytes here, exactly as it checks a fetched manifest; without a
// key there is nothing to check.
Status checkKeptManifest(const Manifest& kept);

// How a run may start: the manifest it works from, and when that is the kept one because the
// distribution could not be reached, why (the failure of the fetch, named in every later error).
struct runManifest {
    Manifest manifest;
    std::optional<Error> offline;
};
// Fetches the manifest. When playInstalled is set and the fetch failed because the server could not
// be reached or answer (no connection, name not found, time-out, 5xx; not a 404 or a bad document),
// falls back to the kept manifest and says so; any other failure, or no usable kept manifest, is the
// fetch's error unchanged.
Result<runManifest> manifestForRun(const Config& config, bool playInstalled);
