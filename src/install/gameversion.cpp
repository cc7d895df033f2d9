#include "gameversion.hpp"

#include "archive.hpp"
#include "download.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"

using jsondoc::member;

namespace {
constexpr const char* kLibrariesLabel = "проверяю библиотеки";
constexpr const char* kFilesUnit = "файлов";
} // namespace

Status versionManifest::version::fromJSON(const nlohmann::json& j, version& out) {
    static constexpr std::tuple table{
        member("id", &version::ID),
        member("url", &version::URL),
    };
    return jsondoc::fields(j, "versions", out, table);
}

Status versionManifest::fromJSON(const nlohmann::json& j, versionManifest& out) {
    if (j.is_null())
        return {};
    static constexpr std::tuple table{
        member("versions", &versionManifest::Versions),
    };
    return jsondoc::fields(j, "versionManifest", out, table);
}

Status artifact::fromJSON(const nlohmann::json& j, artifact& out) {
    static constexpr std::tuple table{
        member("path", &artifact::Path),
        member("sha1", &artifact::SHA1),
        member("size", &artifact::Size),
        member("url", &artifact::URL),
    };
    return jsondoc::fields(j, "artifact", out, table);
}

Status library::downloads::fromJSON(const nlohmann::json& j, downloads& out) {
    static constexpr std::tuple table{
        member("artifact", &downloads::Artifact),
        member("classifiers", &downloads::Classifiers),
    };
    return jsondoc::fields(j, "downloads", out, table);
}

Status library::osRule::fromJSON(const nlohmann::json& j, osRule& out) {
    static constexpr std::tuple table{
        member("name", &osRule::Name),
        member("version", &osRule::Version),
    };
    return jsondoc::fields(j, "os", out, table);
}

Status library::rule::fromJSON(const nlohmann::json& j, rule& out) {
    static constexpr std::tuple table{
        member("action", &rule::Action),
        member("os", &rule::OS),
    };
    return jsondoc::fields(j, "rules", out, table);
}

Status library::fromJSON(const nlohmann::json& j, library& out) {
    static constexpr std::tuple table{
        member("name", &library::Name),
        member("downloads", &library::Downloads),
        member("natives", &library::Natives),
        member("rules", &library::Rules),
    };
    return jsondoc::fields(j, "libraries", out, table);
}

Status versionInfo::assetIndexRef::fromJSON(const nlohmann::json& j, assetIndexRef& out) {
    static constexpr std::tuple table{
        member("id", &assetIndexRef::ID),
        member("url", &assetIndexRef::URL),
        member("sha1", &assetIndexRef::SHA1),
    };
    return jsondoc::fields(j, "assetIndex", out, table);
}

Status versionInfo::fromJSON(const nlohmann::json& j, versionInfo& out) {
    if (j.is_null())
        return {};
    static constexpr std::tuple table{
        member("id", &versionInfo::ID),
        member("libraries", &versionInfo::Libraries),
        member("assetIndex", &versionInfo::AssetIndex),
    };
    return jsondoc::fields(j, "versionInfo", out, table);
}

bool library::allowed() const {
    if (Rules.empty())
        return true;
    bool result = false;
    for (const rule& r : Rules) {
        // Rules pinned to a system version are for other platforms' quirks; this launcher ignores them.
        if (!r.OS.Version.empty())
            continue;
        if (!r.OS.Name.empty() && r.OS.Name != kOSName)
            continue;
        result = r.Action == "allow";
    }
    return result;
}

const artifact* library::nativeArtifact() const {
    auto classifier = Natives.find(kOSName);
    if (classifier == Natives.end() || classifier->second.empty())
        return nullptr;
    auto found = Downloads.Classifiers.find(classifier->second);
    if (found == Downloads.Classifiers.end() || !found->second)
        return nullptr;
    return &*found->second;
}

Result<versionInfo> fetchVersion() {
    versionManifest list;
    TRY(getJSON(versionListURL(), list));
    const versionManifest::version* pinned = nullptr;
    for (const auto& v : list.Versions) {
        if (v.ID == kGameVersion) {
            pinned = &v;
            break;
        }
    }
    if (!pinned || pinned->URL.empty())
        return failf("версия {} не найдена в манифесте Mojang", kGameVersion);
    versionInfo info;
    TRY(getJSON(pinned->URL, info));
    return info;
}

Result<std::string> joinInside(const std::string& dir, const std::string& rel) {
    // Besides climbing out, a value must name something below dir: "", "." or a last element that is
    // empty or "." would put a file where the directory belongs, and every later run would stumble over
    // it. A NUL would cut the name short at the system call, so the file would land elsewhere.
    bool escapes = rel.starts_with('/') || rel.find('\0') != std::string::npos;
    std::string_view last;
    for (std::string_view element : splitAll(rel, '/')) {
        escapes = escapes || element == "..";
        last = element;
    }
    escapes = escapes || last.empty() || last == ".";
    if (escapes)
        return failf("путь {} ведёт за пределы каталога {} — отказываюсь его записывать", goQuote(rel), dir);
    return joinPath(dir, rel);
}

namespace {

struct libraryFiles {
    std::optional<std::string> jar;     // goes on the class path
    std::optional<std::string> native;  // unpacked into the natives directory
};

// Every destination the document names is checked before the first byte is written, so a hostile
// document cannot leave even part of an install behind.
Result<std::vector<libraryFiles>> planLibraries(const std::string& librariesDir, const versionInfo& info) {
    std::vector<libraryFiles> plan(info.Libraries.size());
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        const library& lib = info.Libraries[i];
        if (!lib.allowed())
            continue;
        if (lib.Downloads.Artifact) {
            auto dest = joinInside(librariesDir, lib.Downloads.Artifact->Path);
            TRY(dest);
            plan[i].jar = *dest;
        }
        if (const artifact* native = lib.nativeArtifact()) {
            auto dest = joinInside(librariesDir, native->Path);
            TRY(dest);
            plan[i].native = *dest;
        }
    }
    return plan;
}

std::string lastElement(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

librariesResult ensureLibraries(const std::string& gameDir, const versionInfo& info) {
    librariesResult result;
    std::string librariesDir = joinPath(gameDir, "libraries");
    auto nativesDir = joinInside(joinPath(gameDir, "natives"), info.ID);
    if (!nativesDir) {
        result.error = nativesDir.error();
        return result;
    }
    auto plan = planLibraries(librariesDir, info);
    if (!plan) {
        result.error = plan.error();
        return result;
    }
    if (auto st = mkdirAll(*nativesDir, 0755); !st) {
        result.error = st.error();
        return result;
    }

    // Fetches one archive; true when a new copy was put in place.
    auto fetch = [&](const artifact& a, const std::string& dest) -> Result<bool> {
        auto fetched = fetchFile(a.URL, dest, Digest::sha1(a.SHA1), "");
        TRY(fetched);
        if (fetched->changed) {
            logf("  перекачал {}", lastElement(a.Path));
            ++result.Fixed;
        }
        return fetched->changed;
    };

    std::vector<std::string> classpath;
    const int64_t total = int64_t(info.Libraries.size());
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        runState().trackProgress(kLibrariesLabel, kFilesUnit, int64_t(i), total);
        const library& lib = info.Libraries[i];
        if (plan->at(i).jar) {
            if (auto got = fetch(*lib.Downloads.Artifact, *plan->at(i).jar); !got) {
                result.error = got.error();
                return result;
            }
            classpath.push_back(*plan->at(i).jar);
        }
        if (plan->at(i).native) {
            if (auto got = fetch(*lib.nativeArtifact(), *plan->at(i).native); !got) {
                result.error = got.error();
                return result;
            }
            FreshResult unpacked = unzipFresh(*plan->at(i).native, *nativesDir);
            result.Fixed += unpacked.written;
            if (unpacked.error) {
                result.error = *unpacked.error;
                return result;
            }
        }
    }
    runState().trackProgress(kLibrariesLabel, kFilesUnit, total, total);
    result.Classpath = std::move(classpath);
    return result;
}
