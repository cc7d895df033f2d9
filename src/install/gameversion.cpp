#include "gameversion.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "archive.hpp"
#include "download.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "pathguard.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"

using jsondoc::member;

namespace {
constexpr const char* kLibrariesLabel = "проверяю библиотеки";
constexpr const char* kLibraryFilesUnit = "файлов";
// As many archives at a time as the asset stage fetches objects.
constexpr size_t kLibraryWorkers = 8;
} // namespace

Status versionManifest::version::fromJSON(const nlohmann::json& j, version& out) {
    static constexpr std::tuple table{
        member("id", &version::ID),
        member("url", &version::URL),
        member("sha1", &version::SHA1),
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

Result<versionManifest::version> pinnedVersionEntry(const versionManifest& list) {
    for (const auto& v : list.Versions) {
        if (v.ID == kGameVersion) {
            if (v.URL.empty())
                break;
            return v;
        }
    }
    return failf("версия {} не найдена в манифесте Mojang", kGameVersion);
}

Result<std::string> pinnedVersionURL(const versionManifest& list) {
    TRY_ASSIGN(auto entry, pinnedVersionEntry(list));
    return entry.URL;
}

Result<versionManifest::version> fetchVersionEntry(const Mirrors& mirrors, CancelHandle* cancel) {
    versionManifest list;
    // A list without the pinned version is nobody's real answer: with mirrors, the next source is asked.
    const auto listsPinned = [](const versionManifest& candidate) -> Status {
        TRY(pinnedVersionEntry(candidate));
        return {};
    };
    TRY(mirrors.getJSON<versionManifest>(versionListURL(), list, cancel, listsPinned));
    return pinnedVersionEntry(list);
}

Result<versionInfo> fetchVersion(const Mirrors& mirrors, CancelHandle* cancel) {
    TRY_ASSIGN(auto entry, fetchVersionEntry(mirrors, cancel));
    versionInfo info;
    TRY(mirrors.getVerifiedJSON(entry.URL, Digest::sha1(entry.SHA1), info, nullptr, cancel));
    return info;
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
            TRY_ASSIGN(auto dest, joinInside(librariesDir, lib.Downloads.Artifact->Path));
            plan[i].jar = dest;
        }
        if (const artifact* native = lib.nativeArtifact()) {
            TRY_ASSIGN(auto dest, joinInside(librariesDir, native->Path));
            plan[i].native = dest;
        }
    }
    return plan;
}

std::string lastElement(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

namespace {

// The archives of the libraries stage in document order, fetched by up to kLibraryWorkers workers
// ahead of the turn at which the stage looks at them. Two entries with one destination are fetched
// one after the other, in document order, as if nothing ran ahead.
class libraryFetches {
public:
    struct job {
        const artifact* source;
        std::string dest;
        std::optional<size_t> after;  // an earlier job with the same destination
    };

    libraryFetches(std::vector<job> jobs, const Mirrors& mirrors, ReadAhead* sentAhead)
        : jobs_(std::move(jobs)), mirrors_(mirrors), sentAhead_(sentAhead), outcomes_(jobs_.size()) {
        std::map<std::string_view, size_t> last;
        for (size_t k = 0; k < jobs_.size(); ++k) {
            if (auto found = last.find(jobs_[k].dest); found != last.end())
                jobs_[k].after = found->second;
            last[jobs_[k].dest] = k;
        }
    }

    // Starts the workers; false (with the reason) when not even one could be started.
    Status start() {
        const size_t count = std::min<size_t>(jobs_.size(), kLibraryWorkers);
        try {
            workers_.reserve(count);
            for (size_t i = 0; i < count; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::exception& e) {
            if (workers_.empty())
                return failf("не удалось запустить поток загрузки библиотек: {}", e.what());
        }
        return {};
    }

    // Waits for job k; true when a new copy was put in place.
    Result<bool> await(size_t k) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return outcomes_[k].has_value(); });
        return *outcomes_[k];
    }

    // No job is started any more; returns once the running ones have ended, with the number of jobs
    // from first on that put a new copy in place.
    int64_t stop(size_t first) {
        {
            std::lock_guard lock(lock_);
            stopped_ = true;
        }
        workers_.clear();  // joins
        int64_t changed = 0;
        for (size_t k = first; k < outcomes_.size(); ++k)
            changed += outcomes_[k] && *outcomes_[k] && **outcomes_[k];
        return changed;
    }

    ~libraryFetches() { stop(outcomes_.size()); }

private:
    void work() {
        for (;;) {
            size_t k;
            {
                std::unique_lock lock(lock_);
                if (stopped_ || next_ >= jobs_.size())
                    return;
                k = next_++;
                if (jobs_[k].after)
                    changed_.wait(lock, [&] { return outcomes_[*jobs_[k].after].has_value(); });
            }
            if (sentAhead_)
                sentAhead_->claim(jobs_[k].dest);
            Result<bool> outcome = fetchOne(jobs_[k], mirrors_);
            if (sentAhead_)
                sentAhead_->drop(jobs_[k].dest);
            {
                std::lock_guard lock(lock_);
                outcomes_[k] = std::move(outcome);
            }
            changed_.notify_all();
        }
    }

    static Result<bool> fetchOne(const job& j, const Mirrors& mirrors) {
        // An exception must not end the process from a worker thread: it fails the fetch like an error.
        try {
            TRY_ASSIGN(auto fetched, mirrors.fetchFile(j.source->URL, j.dest, Digest::sha1(j.source->SHA1), ""));
            return fetched.changed;
        } catch (const std::exception& e) {
            return failf("{}: сбой загрузки: {}", j.dest, e.what());
        } catch (...) {
            return failf("{}: сбой загрузки", j.dest);
        }
    }

    std::vector<job> jobs_;
    const Mirrors& mirrors_;
    ReadAhead* sentAhead_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::optional<Result<bool>>> outcomes_;
    size_t next_ = 0;
    bool stopped_ = false;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

} // namespace

std::vector<aheadRequest> libraryDownloads(const std::string& gameDir, const versionInfo& info) {
    std::vector<aheadRequest> out;
    auto plan = planLibraries(joinPath(gameDir, "libraries"), info);
    if (!plan)
        return out;
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        const library& lib = info.Libraries[i];
        if (plan->at(i).jar)
            out.push_back({lib.Downloads.Artifact->URL, *plan->at(i).jar});
        if (plan->at(i).native)
            out.push_back({lib.nativeArtifact()->URL, *plan->at(i).native});
    }
    return out;
}

librariesResult ensureLibraries(const std::string& gameDir, const versionInfo& info, const Mirrors& mirrors,
                                ReadAhead* sentAhead) {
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

    // Every archive in the order the stage goes through them; jobOf maps library i to its jobs.
    std::vector<libraryFetches::job> jobs;
    std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>> jobOf(info.Libraries.size());
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        const library& lib = info.Libraries[i];
        if (plan->at(i).jar) {
            jobOf[i].first = jobs.size();
            jobs.push_back({&*lib.Downloads.Artifact, *plan->at(i).jar, std::nullopt});
        }
        if (plan->at(i).native) {
            jobOf[i].second = jobs.size();
            jobs.push_back({lib.nativeArtifact(), *plan->at(i).native, std::nullopt});
        }
    }
    libraryFetches fetches(std::move(jobs), mirrors, sentAhead);
    if (auto st = fetches.start(); !st) {
        result.error = st.error();
        return result;
    }

    // The outcome of job k, logged as if it had been fetched just now; an error stops the rest.
    auto take = [&](size_t k, const artifact& a) -> Status {
        auto got = fetches.await(k);
        if (!got) {
            result.Fixed += fetches.stop(k + 1);
            return fail(got.error());
        }
        if (*got) {
            logf("  перекачал {}", lastElement(a.Path));
            ++result.Fixed;
        }
        return {};
    };

    std::vector<std::string> classpath;
    const int64_t total = int64_t(info.Libraries.size());
    for (size_t i = 0; i < info.Libraries.size(); ++i) {
        runState().trackProgress(kLibrariesLabel, kLibraryFilesUnit, int64_t(i), total);
        const library& lib = info.Libraries[i];
        if (jobOf[i].first) {
            if (auto st = take(*jobOf[i].first, *lib.Downloads.Artifact); !st) {
                result.error = st.error();
                return result;
            }
            classpath.push_back(*plan->at(i).jar);
        }
        if (jobOf[i].second) {
            if (auto st = take(*jobOf[i].second, *lib.nativeArtifact()); !st) {
                result.error = st.error();
                return result;
            }
            FreshResult unpacked = unzipFresh(*plan->at(i).native, *nativesDir);
            result.Fixed += unpacked.written;
            if (unpacked.error) {
                result.Fixed += fetches.stop(*jobOf[i].second + 1);
                result.error = *unpacked.error;
                return result;
            }
        }
    }
    runState().trackProgress(kLibrariesLabel, kLibraryFilesUnit, total, total);
    result.Classpath = std::move(classpath);
    return result;
}
