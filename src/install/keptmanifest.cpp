#include "keptmanifest.hpp"

#include <cerrno>
#include <unistd.h>

#include "atomicfile.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "signature.hpp"

namespace {

std::string signaturePath(const std::string& gameDir) { return keptManifestPath(gameDir) + ".sig"; }

// Writes bytes at path unless it already holds exactly them; an empty value removes the file.
void keepExactly(const std::string& path, const std::string& bytes) {
    auto held = readFileAtMost(path, size_t(maxJSONDocument));
    if (bytes.empty()) {
        if (held)
            (void)::unlink(path.c_str());
        return;
    }
    if (held && *held == bytes)
        return;
    (void)writeFileReplacing(path, bytes, 0644);
}

} // namespace

std::string keptManifestPath(const std::string& gameDir) { return joinPath(gameDir, "last-manifest.json"); }

void keepManifest(const std::string& gameDir, const Manifest& manifest) {
    if (manifest.Raw.empty())
        return;
    // The signature first: a kept manifest must never stand beside the signature of another one
    // for longer than the two writes take, and a missing signature only makes the kept copy unusable.
    keepExactly(signaturePath(gameDir), manifest.Signature);
    keepExactly(keptManifestPath(gameDir), manifest.Raw);
}

Result<Manifest> loadKeptManifest(const std::string& gameDir, std::string_view baseURL) {
    TRY_ASSIGN(auto raw, readFileAtMost(keptManifestPath(gameDir), size_t(maxJSONDocument)));
    TRY_ASSIGN(auto manifest, decodeManifest(std::move(raw), baseURL));
    if (auto signature = readFileAtMost(signaturePath(gameDir), size_t(maxJSONDocument)))
        manifest.Signature = std::move(*signature);
    TRY(checkKeptManifest(manifest));
    return manifest;
}

Status checkKeptManifest(const Manifest& kept) {
    // Exactly the check a fetched manifest passes; a build without a key has nothing to check.
    return verifyManifestSignature(kept.Raw, kept.Signature);
}

Result<runManifest> manifestForRun(const Config& config, bool playInstalled) {
    DocumentFailure failure;
    auto fetched = fetchManifest(config, &failure);
    if (fetched)
        return runManifest{std::move(*fetched), std::nullopt};
    if (!playInstalled || !failure.unreachable)
        return fail(fetched.error());
    auto kept = loadKeptManifest(config.GameDir, config.BaseURL);
    if (!kept || !kept->Client)
        return fail(fetched.error());
    logf("сервер раздачи недоступен — проверяю и запускаю установленную сборку {}", kept->Version);
    return runManifest{std::move(*kept), fetched.error()};
}
