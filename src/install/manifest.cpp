#include "manifest.hpp"

#include "atomicfile.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "mirrors.hpp"
#include "pathguard.hpp"
#include "paths.hpp"
#include "signature.hpp"
#include "text.hpp"

using jsondoc::member;

Status manifestEntry::fromJSON(const nlohmann::json& j, manifestEntry& out) {
    static constexpr std::tuple table{
        member("path", &manifestEntry::Path),
        member("sha1", &manifestEntry::SHA1),
        member("sha256", &manifestEntry::SHA256),
        member("size", &manifestEntry::Size),
    };
    TRY(jsondoc::fields(j, "manifestEntry", out, table));
    // A negative size would lower the space estimate; a document that says so is not a manifest.
    if (out.Size < 0)
        return fail(Error(
            fmt::format("json: cannot unmarshal number {} into field \"size\" of type non-negative int64", out.Size)));
    return {};
}

Status manifestServer::fromJSON(const nlohmann::json& j, manifestServer& out) {
    static constexpr std::tuple table{
        member("host", &manifestServer::Host),
    };
    return jsondoc::fields(j, "server", out, table);
}

Status pinnedDocument::fromJSON(const nlohmann::json& j, pinnedDocument& out) {
    static constexpr std::tuple table{
        member("url", &pinnedDocument::URL),
        member("sha1", &pinnedDocument::SHA1),
    };
    return jsondoc::fields(j, "pinnedDocument", out, table);
}

Status manifestGame::fromJSON(const nlohmann::json& j, manifestGame& out) {
    static constexpr std::tuple table{
        member("version", &manifestGame::Version),
    };
    return jsondoc::fields(j, "game", out, table);
}

const pinnedDocument* Manifest::versionPin() const {
    if (!Game || !Game->Version || Game->Version->URL.empty() || Game->Version->SHA1.empty())
        return nullptr;
    return &*Game->Version;
}

Status Manifest::fromJSON(const nlohmann::json& j, Manifest& out) {
    // A document that is JSON null decodes to an empty manifest, as an absent key would.
    if (j.is_null())
        return {};
    // One key a line, like the other tables: seven items would otherwise be packed into columns.
    // clang-format off
    static constexpr std::tuple table{
        member("schema", &Manifest::Schema),
        member("version", &Manifest::Version),
        member("base_url", &Manifest::BaseURL),
        member("java", &Manifest::Java),
        member("client", &Manifest::Client),
        member("server", &Manifest::Server),
        member("mirrors", &Manifest::Mirrors),
        member("launcher", &Manifest::Launcher),
        member("serial", &Manifest::Serial),
        member("game", &Manifest::Game),
    };
    // clang-format on
    return jsondoc::fields(j, "Manifest", out, table);
}

std::string trimBaseURL(std::string_view baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/')
        baseURL.remove_suffix(1);
    return std::string(baseURL);
}

int64_t acceptedSerial(const std::string& gameDir) {
    auto text = readFile(joinPath(gameDir, kSerialFile));
    int64_t serial = 0;
    // A damaged file must not lock the player out for good; the next accepted manifest rewrites it.
    if (!text || !parseSignedDecimal(trimSpace(*text), serial) || serial < 0)
        return 0;
    return serial;
}

Status acceptSerial(const std::string& gameDir, int64_t serial) {
    int64_t accepted = acceptedSerial(gameDir);
    if (serial < accepted)
        return failf("манифест раздачи старее уже принятого (номер {}, а принят {}) — раздача вернула старую сборку "
                     "или её подменили; ничего не устанавливаю",
                     serial, accepted);
    if (serial > accepted)
        TRY(writeFileReplacing(joinPath(gameDir, kSerialFile), fmt::format("{}\n", serial), 0644));
    return {};
}

Result<Manifest> decodeManifest(std::string raw, std::string_view baseURL) {
    Manifest manifest;
    TRY(decodeDocument(raw, manifest));
    // The document's own idea of where it lives is ignored: files come from where the manifest came from.
    manifest.BaseURL = trimBaseURL(baseURL);
    manifest.Raw = std::move(raw);
    return manifest;
}

Result<Manifest> fetchManifest(const Config& config, DocumentFailure* failure) {
    std::string base = trimBaseURL(config.BaseURL);
    const std::string url = base + "/manifest.json";
    const bool signedOnly = !distributionKey().empty();
    // A signature covers every byte of the file; without one the transfer ends with the document. Either
    // way the bytes are kept as served: what a run verified completely is played offline later.
    auto raw =
        getDocumentBytes(url, signedOnly ? DocumentExtent::whole : DocumentExtent::firstValue, {}, nullptr, failure);
    if (!raw)
        return fail(Error::prefixed("манифест недоступен", raw.error()));
    std::string signature;
    if (signedOnly) {
        const std::string signatureURL = url + std::string(kSignatureSuffix);
        auto fetched = getDocumentBytes(signatureURL, DocumentExtent::whole, {}, nullptr, failure);
        if (!fetched)
            return fail(
                Error::prefixed(fmt::format("{}: нет подписи манифеста", kNotSignedByThisServer), fetched.error()));
        signature = std::move(*fetched);
        // Nothing of a manifest is looked at before its signature holds.
        TRY(verifyManifestSignature(*raw, signature));
    }
    auto manifest = decodeManifest(std::move(*raw), base);
    if (!manifest)
        return fail(Error::prefixed("манифест недоступен", manifest.error()));
    if (signedOnly)
        TRY(acceptSerial(config.GameDir, manifest->Serial));
    manifest->Signature = std::move(signature);
    return manifest;
}

std::string entryFileName(const manifestEntry& entry) {
    auto slash = entry.Path.rfind('/');
    return slash == std::string::npos ? entry.Path : entry.Path.substr(slash + 1);
}

Result<std::string> entryLocalPath(const std::string& dir, const manifestEntry& entry) {
    return manifestFileIn(dir, entry.Path);
}

std::string entryURL(const Manifest& manifest, const manifestEntry& entry) {
    return manifest.BaseURL + "/" + entry.Path;
}

std::vector<std::string> mirrorBases(const Manifest& manifest) {
    std::vector<std::string> all = configuredMirrors();
    all.insert(all.end(), manifest.Mirrors.begin(), manifest.Mirrors.end());
    return mirrorBaseList(all);
}

const manifestEntry* javaEntry(const Manifest& manifest) {
    auto it = manifest.Java.find(kPlatformKey);
    return it == manifest.Java.end() ? nullptr : &it->second;
}
