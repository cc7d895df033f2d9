#pragma once
// The build manifest of the distribution server: the one document that names the Java runtime
// archive, the client jar and the game server. Read afresh on every preparation. A launcher built with
// the distribution's key (signature.hpp) takes it only with a valid signature and never one older than
// the newest it has taken for its game directory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "error.hpp"
#include "httpjson.hpp"

// One downloadable file on the distribution server.
struct manifestEntry {
    std::string Path;  // relative to the base URL; its last element names the local copy
    std::string SHA1;
    std::string SHA256;
    int64_t Size = 0;

    static Status fromJSON(const nlohmann::json& j, manifestEntry& out);
};

struct manifestServer {
    std::string Host;

    static Status fromJSON(const nlohmann::json& j, manifestServer& out);
};

// A document of the publisher that the distribution names exactly: its address and its SHA-1.
struct pinnedDocument {
    std::string URL;
    std::string SHA1;

    static Status fromJSON(const nlohmann::json& j, pinnedDocument& out);
};

// The game's description the distribution's players install.
struct manifestGame {
    std::optional<pinnedDocument> Version;  // the version document; without it the version list names it

    static Status fromJSON(const nlohmann::json& j, manifestGame& out);
};

struct Manifest {
    int64_t Schema = 0;
    std::string Version;
    std::string BaseURL;  // always the configured base URL without trailing slashes, never the document's
    std::map<std::string, manifestEntry> Java;
    std::optional<manifestEntry> Client;
    manifestServer Server;
    std::vector<std::string> Mirrors;  // mirrors of the publisher's files the operator adds, as written
    // The launcher the operator hands out; players' launchers replace themselves with it.
    std::optional<manifestEntry> Launcher;
    // When the operator signed it (Unix seconds from tarnwick-publish): a launcher with a key refuses
    // one older than the newest it has accepted, so an old signed manifest cannot be served again.
    int64_t Serial = 0;
    std::optional<manifestGame> Game;
    std::string Raw;        // the manifest's bytes exactly as served
    std::string Signature;  // its detached signature as served; empty when the distribution is unsigned

    // The pinned version document, if the manifest names one with an address and a digest.
    const pinnedDocument* versionPin() const;

    static Status fromJSON(const nlohmann::json& j, Manifest& out);
};

inline constexpr const char* kPlatformKey = "linux-x64";

// The base URL with every trailing "/" removed.
std::string trimBaseURL(std::string_view baseURL);

// Fetches BaseURL + "/manifest.json"; "манифест недоступен: %w" on failure; BaseURL overwritten.
// With a distribution key, also "/manifest.json.sig": a manifest whose signature is missing or wrong, or
// whose Serial is below the one remembered in the game directory (kSerialFile), is refused before any
// of it is decoded for use; a higher Serial is remembered. failure, when given, learns whether the
// distribution server could not be reached or answer.
Result<Manifest> fetchManifest(const Config& config, DocumentFailure* failure = nullptr);
// Decodes a manifest's bytes as fetchManifest does, with Raw set to them and BaseURL to baseURL trimmed.
Result<Manifest> decodeManifest(std::string raw, std::string_view baseURL);

// The newest Serial a launcher with a key has accepted for its game directory, beside the settings.
inline constexpr const char* kSerialFile = "manifest.serial";
// What kSerialFile holds, 0 when it is missing or unreadable.
int64_t acceptedSerial(const std::string& gameDir);
// Refuses serial when it is below acceptedSerial; remembers it when above.
Status acceptSerial(const std::string& gameDir, int64_t serial);
// Last element of an entry's Path (the local file name).
std::string entryFileName(const manifestEntry& entry);
// dir joined with the entry's local file name; refused (naming the Path) when that name is empty, "."
// or "..", which would make the download land on the directory itself or beside it, or holds a NUL
// (the guard is manifestFileIn, pathguard.hpp).
Result<std::string> entryLocalPath(const std::string& dir, const manifestEntry& entry);
// The manifest's BaseURL, "/" and the entry's Path, unchanged.
std::string entryURL(const Manifest& manifest, const manifestEntry& entry);
// The mirrors of this run: the build's and the environment's (endpoints.hpp), then the manifest's.
std::vector<std::string> mirrorBases(const Manifest& manifest);
// The Java entry for this platform, if the manifest has one.
const manifestEntry* javaEntry(const Manifest& manifest);
