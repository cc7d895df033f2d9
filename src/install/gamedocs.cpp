#include "gamedocs.hpp"

#include "atomicfile.hpp"
#include "digest.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace {

// A kept document larger than any the publisher serves is no kept document.
constexpr size_t kKeptLimit = size_t(maxJSONDocument);

std::string documentsDir(const std::string& gameDir) { return joinPath(gameDir, "documents"); }

// The digest the kept version document was checked against, for a start that cannot ask the version list.
std::string versionDigestPath(const std::string& gameDir) { return keptVersionPath(gameDir) + ".sha1"; }

// The kept document at path when its bytes have the digest sha1 and decode into T.
template <class T>
std::optional<T> readKept(const std::string& path, const std::string& sha1) {
    if (sha1.empty())
        return std::nullopt;
    auto bytes = readFileAtMost(path, kKeptLimit);
    if (!bytes)
        return std::nullopt;
    auto digest = bytesDigest(*bytes, DigestAlgorithm::sha1);
    if (!digest || !digestEquals(*digest, sha1))
        return std::nullopt;
    T doc{};
    if (!decodeDocument(*bytes, doc))
        return std::nullopt;
    return doc;
}

// Keeping is a saving, not a step of the install: a disk that refuses it costs the next start a fetch.
void keep(const std::string& gameDir, const std::string& path, const std::string& bytes) {
    if (mkdirAll(documentsDir(gameDir), 0755))
        (void)writeFileReplacing(path, bytes, 0644);
}

// Written only when it changes, so that a start on a complete install writes nothing.
void rememberDigest(const std::string& gameDir, const std::string& sha1) {
    const std::string path = versionDigestPath(gameDir);
    auto recorded = readFileAtMost(path, 256);
    if (recorded && trimSpace(*recorded) == sha1)
        return;
    keep(gameDir, path, sha1 + "\n");
}

Error keptMissing(const std::string& what, const Mirrors& mirrors) {
    // Only offline mirrors get here; their reason names why nothing could be fetched.
    Error why = mirrors.isOffline() ? Error(mirrors.offlineReason().message()) : Error("");
    return Error::wrapping(why,
                           fmt::format("{} не сохранён или повреждён, а скачать его негде: {}", what, why.message()));
}

} // namespace

std::string keptVersionPath(const std::string& gameDir) {
    return joinPath(documentsDir(gameDir), std::string(kGameVersion) + ".json");
}

std::string keptAssetIndexPath(const std::string& gameDir) {
    return joinPath(documentsDir(gameDir), "asset-index.json");
}

Result<versionInfo> loadVersion(const std::string& gameDir, const pinnedDocument* pin, const Mirrors& mirrors,
                                CancelHandle* cancel) {
    const std::string kept = keptVersionPath(gameDir);
    std::string url, sha1;
    if (pin) {
        url = pin->URL;
        sha1 = pin->SHA1;
    } else if (mirrors.isOffline()) {
        auto recorded = readFileAtMost(versionDigestPath(gameDir), 256);
        if (recorded)
            sha1 = std::string(trimSpace(*recorded));
    } else {
        TRY_ASSIGN(auto entry, fetchVersionEntry(mirrors, cancel));
        url = entry.URL;
        sha1 = entry.SHA1;
    }
    if (auto doc = readKept<versionInfo>(kept, sha1)) {
        rememberDigest(gameDir, sha1);
        return *doc;
    }
    if (mirrors.isOffline())
        return fail(keptMissing(fmt::format("документ версии {}", kGameVersion), mirrors));

    versionInfo info;
    std::string bytes;
    TRY(mirrors.getVerifiedJSON(url, Digest::sha1(sha1), info, &bytes, cancel));
    // A document no digest vouches for is used this once and not kept: nothing could tell it apart later.
    if (!sha1.empty()) {
        keep(gameDir, kept, bytes);
        rememberDigest(gameDir, sha1);
    }
    return info;
}

Result<assetIndex> loadAssetIndex(const std::string& gameDir, const versionInfo& info, const Mirrors& mirrors,
                                  CancelHandle* cancel) {
    const std::string kept = keptAssetIndexPath(gameDir);
    const std::string& sha1 = info.AssetIndex.SHA1;
    if (auto index = readKept<assetIndex>(kept, sha1))
        return *index;
    if (mirrors.isOffline())
        return fail(keptMissing("индекс ассетов", mirrors));
    assetIndex index;
    std::string bytes;
    TRY(mirrors.getVerifiedJSON(info.AssetIndex.URL, Digest::sha1(sha1), index, &bytes, cancel));
    if (!sha1.empty())
        keep(gameDir, kept, bytes);
    return index;
}
