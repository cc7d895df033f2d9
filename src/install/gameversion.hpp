#pragma once
// The game version from the publisher: the version list, the version document, and the libraries
// and native libraries it names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "mirrors.hpp"

inline constexpr const char* kGameVersion = "1.5.1";
inline constexpr const char* kOSName = "linux";

struct versionManifest {
    struct version {
        std::string ID;
        std::string URL;
        std::string SHA1;  // of the version document
        static Status fromJSON(const nlohmann::json& j, version& out);
    };
    std::vector<version> Versions;

    static Status fromJSON(const nlohmann::json& j, versionManifest& out);
};

struct artifact {
    std::string Path;  // under libraries/
    std::string SHA1;
    int64_t Size = 0;
    std::string URL;

    static Status fromJSON(const nlohmann::json& j, artifact& out);
};

struct library {
    struct downloads {
        std::optional<artifact> Artifact;
        std::map<std::string, std::optional<artifact>> Classifiers;
        static Status fromJSON(const nlohmann::json& j, downloads& out);
    };
    struct osRule {
        std::string Name;
        std::string Version;
        static Status fromJSON(const nlohmann::json& j, osRule& out);
    };
    struct rule {
        std::string Action;
        osRule OS;
        static Status fromJSON(const nlohmann::json& j, rule& out);
    };

    std::string Name;
    downloads Downloads;
    std::map<std::string, std::string> Natives;
    std::vector<rule> Rules;

    // Whether the library applies to this system: the last rule that applies decides.
    bool allowed() const;
    // The native archive for this system, if the library has one.
    const artifact* nativeArtifact() const;

    static Status fromJSON(const nlohmann::json& j, library& out);
};

struct versionInfo {
    struct assetIndexRef {
        std::string ID;
        std::string URL;
        std::string SHA1;
        static Status fromJSON(const nlohmann::json& j, assetIndexRef& out);
    };

    std::string ID;
    std::vector<library> Libraries;
    assetIndexRef AssetIndex;

    static Status fromJSON(const nlohmann::json& j, versionInfo& out);
};

class CancelHandle;

// The address of the pinned version's document: the first entry with its id.
Result<std::string> pinnedVersionURL(const versionManifest& list);
// That entry whole (its address and the document's digest).
Result<versionManifest::version> pinnedVersionEntry(const versionManifest& list);
// Reads the version list and the document of the pinned version, refused when its bytes do not have
// the digest the list gives; cancel, when given, can end the request under way from another task.
// The version list's entry for the pinned version, through mirrors: a list without it fails its source.
Result<versionManifest::version> fetchVersionEntry(const Mirrors& mirrors, CancelHandle* cancel = nullptr);
Result<versionInfo> fetchVersion(const Mirrors& mirrors = noMirrors(), CancelHandle* cancel = nullptr);

struct librariesResult {
    std::vector<std::string> Classpath;  // empty on error
    int64_t Fixed = 0;                    // files downloaded or unpacked, also those before an error
    std::optional<Error> error;
};
// sentAhead, when given, holds requests sent ahead for the archives (libraryDownloads), keyed by their
// local paths: each fetch takes its own over.
librariesResult ensureLibraries(const std::string& gameDir, const versionInfo& info,
                                const Mirrors& mirrors = noMirrors(), ReadAhead* sentAhead = nullptr);
// The library archives ensureLibraries fetches, in its order: address and local path. Empty when a
// destination is refused (the stage reports it).
std::vector<aheadRequest> libraryDownloads(const std::string& gameDir, const versionInfo& info);
