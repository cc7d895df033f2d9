#include "manifest.hpp"

#include "endpoints.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "mirrors.hpp"
#include "pathguard.hpp"
#include "paths.hpp"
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
    // The bytes are kept as served: what a run verified completely is played offline later.
    auto raw = getDocument(base + "/manifest.json", {}, nullptr, failure);
    if (!raw)
        return fail(Error::prefixed("манифест недоступен", raw.error()));
    auto manifest = decodeManifest(std::move(*raw), base);
    if (!manifest)
        return fail(Error::prefixed("манифест недоступен", manifest.error()));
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
