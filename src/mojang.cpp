/*
 * Reads Mojang's version documents into structs and brings one version's libraries and natives
 * onto the disk. fetchVersion finds the pinned version in the list and loads the document it
 * points to. ensureLibraries takes that document, lets planLibraries settle the destinations
 * through joinInside, and only then creates directories and downloads. Which libraries and native
 * archives apply to this system is decided by allowed and nativeArtifact, from data already
 * parsed.
 */
#include "mojang.hpp"

#include "archive.hpp"
#include "download.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "http.hpp"
#include "jsondoc.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"

using jsondoc::field;

namespace {
constexpr const char* kLibrariesLabel = "проверяю библиотеки";
constexpr const char* kFilesUnit = "файлов";
} // namespace

Status versionManifest::version::fromJSON(const nlohmann::json& j, version& out) {
    if (auto st = jsondoc::expectObject(j, "versions"); !st)
        return st;
    if (auto st = field(j, "id", out.ID); !st)
        return st;
    return field(j, "url", out.URL);
}

Status versionManifest::fromJSON(const nlohmann::json& j, versionManifest& out) {
    // A null document counts as an empty one: out keeps its values and the call succeeds. The
    // nested types hand even a null to expectObject.
    if (j.is_null())
        return {};
    if (auto st = jsondoc::expectObject(j, "versionManifest"); !st)
        return st;
    return field(j, "versions", out.Versions);
}

// Like the other readers here, this writes straight into out and stops at the first failure, so
// after an error out may hold the fields read before it and must not be used.
Status artifact::fromJSON(const nlohmann::json& j, artifact& out) {
    if (auto st = jsondoc::expectObject(j, "artifact"); !st)
        return st;
    if (auto st = field(j, "path", out.Path); !st)
        return st;
    if (auto st = field(j, "sha1", out.SHA1); !st)
        return st;
    if (auto st = field(j, "size", out.Size); !st)
        return st;
    return field(j, "url", out.URL);
}

Status library::downloads::fromJSON(const nlohmann::json& j, downloads& out) {
    if (auto st = jsondoc::expectObject(j, "downloads"); !st)
        return st;
    if (auto st = field(j, "artifact", out.Artifact); !st)
        return st;
    return field(j, "classifiers", out.Classifiers);
}

Status library::osRule::fromJSON(const nlohmann::json& j, osRule& out) {
    if (auto st = jsondoc::expectObject(j, "os"); !st)
        return st;
    if (auto st = field(j, "name", out.Name); !st)
        return st;
    return field(j, "version", out.Version);
}

Status library::rule::fromJSON(const nlohmann::json& j, rule& out) {
    if (auto st = jsondoc::expectObject(j, "rules"); !st)
        return st;
    if (auto st = field(j, "action", out.Action); !st)
        return st;
    return field(j, "os", out.OS);
}

Status library::fromJSON(const nlohmann::json& j, library& out) {
    if (auto st = jsondoc::expectObject(j, "libraries"); !st)
        return st;
    if (auto st = field(j, "name", out.Name); !st)
        return st;
    if (auto st = field(j, "downloads", out.Downloads); !st)
        return st;
    if (auto st = field(j, "natives", out.Natives); !st)
        return st;
    return field(j, "rules", out.Rules);
}

Status versionInfo::assetIndexRef::fromJSON(const nlohmann::json& j, assetIndexRef& out) {
    if (auto st = jsondoc::expectObject(j, "assetIndex"); !st)
        return st;
    if (auto st = field(j, "id", out.ID); !st)
        return st;
    if (auto st = field(j, "url", out.URL); !st)
        return st;
    return field(j, "sha1", out.SHA1);
}

Status versionInfo::fromJSON(const nlohmann::json& j, versionInfo& out) {
    if (j.is_null())
        return {};
    if (auto st = jsondoc::expectObject(j, "versionInfo"); !st)
        return st;
    if (auto st = field(j, "id", out.ID); !st)
        return st;
    if (auto st = field(j, "libraries", out.Libraries); !st)
        return st;
    return field(j, "assetIndex", out.AssetIndex);
}

bool library::allowed() const {
    if (Rules.empty())
        return true;
    // Once there are rules, the default turns to no. A lone "allow" for osx therefore excludes the
    // library on every other system.
    bool result = false;
    for (const rule& r : Rules) {
        // Rules pinned to a system version are for other platforms' quirks; this launcher ignores them.
        if (!r.OS.Version.empty())
            continue;
        if (!r.OS.Name.empty() && r.OS.Name != kOSName)
            continue;
        // A plain assignment, so the last matching rule wins: "allow" for all followed by
        // "disallow" for osx ends as false on osx and stays true elsewhere. An action other than
        // "allow" counts as a refusal.
        result = r.Action == "allow";
    }
    return result;
}

// Takes two lookups: Natives maps the system name to a classifier, and Downloads.Classifiers maps
// that classifier to an archive. A gap at either step gives null, meaning there is nothing to
// unpack here. The pointer leads into this library object and is good only while that lives
// unchanged.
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
    if (auto st = getJSON(versionListURL(), list); !st)
        return fail(st.error());
    // Points into list.Versions, so the list must stay alive and unchanged until the URL has been
    // used. If an ID occurs twice, the first one counts.
    const versionManifest::version* pinned = nullptr;
    for (const auto& v : list.Versions) {
        if (v.ID == kGameVersion) {
            pinned = &v;
            break;
        }
    }
    // An entry without a URL is treated like a missing one, since there is no document to fetch in
    // either case.
    if (!pinned || pinned->URL.empty())
        return failf("версия {} не найдена в манифесте Mojang", kGameVersion);
    versionInfo info;
    if (auto st = getJSON(pinned->URL, info); !st)
        return fail(st.error());
    return info;
}

// Judges the path by its text, element by element: "a/b.jar" passes, while "../x", "/x", "a/" and
// "a/." are refused. A name such as "a..b" passes, because ".." matters only as a whole element.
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
    // One slot per library, left empty for those not allowed, so that the same index serves both
    // the plan and info.Libraries.
    std::vector<libraryFiles> plan(info.Libraries.size());
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        const library& lib = info.Libraries[i];
        if (!lib.allowed())
            continue;
        if (lib.Downloads.Artifact) {
            auto dest = joinInside(librariesDir, lib.Downloads.Artifact->Path);
            if (!dest)
                return fail(dest.error());
            plan[i].jar = *dest;
        }
        if (const artifact* native = lib.nativeArtifact()) {
            auto dest = joinInside(librariesDir, native->Path);
            if (!dest)
                return fail(dest.error());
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
    // The ID comes from the document too, so it gets the same check as the file paths. An empty ID
    // is refused as well; otherwise natives itself would become the target.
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
        if (!fetched)
            return fail(fetched.error());
        if (fetched->changed) {
            logf("  перекачал {}", lastElement(a.Path));
            ++result.Fixed;
        }
        return fetched->changed;
    };

    // Collected locally and moved into the result only after the last library, so a failed run
    // returns an empty Classpath while Fixed still tells what was replaced. The order is that of
    // the document.
    std::vector<std::string> classpath;
    const int64_t total = int64_t(info.Libraries.size());
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        // i is the number of libraries already dealt with. Those skipped by their rules count too,
        // so the figure still climbs to total.
        runState().trackProgress(kLibrariesLabel, kFilesUnit, int64_t(i), total);
        const library& lib = info.Libraries[i];
        if (plan->at(i).jar) {
            // A planned jar implies that Artifact is present, so it is dereferenced without
            // another test; the same goes for nativeArtifact() below. Both rest on info not
            // changing between planning and fetching.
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
            // Runs whether or not the archive was fetched anew, since an intact archive says
            // nothing about the unpacked files.
            FreshResult unpacked = unzipFresh(*plan->at(i).native, *nativesDir);
            // Added before the error is looked at, so that files written ahead of a failure are
            // counted.
            result.Fixed += unpacked.written;
            if (unpacked.error) {
                result.error = *unpacked.error;
                return result;
            }
        }
    }
    // The loop's last report is at most total - 1, so this one completes the count; without
    // libraries it is 0 of 0.
    runState().trackProgress(kLibrariesLabel, kFilesUnit, total, total);
    result.Classpath = std::move(classpath);
    return result;
}
