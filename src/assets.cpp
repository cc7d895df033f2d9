#include "assets.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "download.hpp"
#include "endpoints.hpp"
#include "http.hpp"
#include "jsondoc.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"

using jsondoc::field;

Status assetIndex::object::fromJSON(const nlohmann::json& j, object& out) {
    if (auto st = jsondoc::expectObject(j, "objects"); !st)
        return st;
    if (auto st = field(j, "hash", out.Hash); !st)
        return st;
    return field(j, "size", out.Size);
}

Status assetIndex::fromJSON(const nlohmann::json& j, assetIndex& out) {
    if (j.is_null())
        return {};
    if (auto st = jsondoc::expectObject(j, "assetIndex"); !st)
        return st;
    if (auto st = field(j, "map_to_resources", out.MapToResources); !st)
        return st;
    return field(j, "objects", out.Objects);
}

namespace {

constexpr const char* kFilesUnit = "файлов";

// An unbuffered hand-over from one sender to many receivers: send returns only once a receiver has
// taken the value, so no worker ever sits on a backlog of names.
class rendezvous {
public:
    void send(std::string value) {
        std::unique_lock lock(mutex_);
        slotFree_.wait(lock, [&] { return !slot_; });
        slot_ = std::move(value);
        const uint64_t ticket = ++sent_;
        slotFull_.notify_one();
        handedOver_.wait(lock, [&] { return taken_ >= ticket; });
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        slotFull_.notify_all();
    }

    // The next value, or none once the channel is closed and empty.
    std::optional<std::string> receive() {
        std::unique_lock lock(mutex_);
        slotFull_.wait(lock, [&] { return slot_ || closed_; });
        if (!slot_)
            return std::nullopt;
        std::optional<std::string> value = std::move(slot_);
        slot_.reset();
        ++taken_;
        handedOver_.notify_one();
        slotFree_.notify_one();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable slotFull_;
    std::condition_variable slotFree_;
    std::condition_variable handedOver_;
    std::optional<std::string> slot_;
    uint64_t sent_ = 0;
    uint64_t taken_ = 0;
    bool closed_ = false;
};

bool isDotElement(std::string_view element) { return element == "." || element == ".."; }

// assets/objects/<h2>/<hash>, refused for a hash that cannot name a file inside the store.
Result<std::string> objectRelPath(const std::string& hash) {
    if (hash.size() < 2)
        return failf("хеш ассета {} короче двух знаков — такому объекту нет места в хранилище", goQuote(hash));
    std::string h2 = hash.substr(0, 2);
    if (hash.find('/') != std::string::npos || isDotElement(h2) || isDotElement(hash))
        return failf("хеш ассета {} ведёт за пределы хранилища — отказываюсь его записывать", goQuote(hash));
    return h2 + "/" + hash;
}

} // namespace

// Each worker briefly holds whole asset files (up to a few MiB for a legacy copy) and a digest
// buffer. With an arena per thread, glibc keeps those freed blocks resident in every arena and a fresh
// install peaks near 58 MB; one shared arena keeps it near 33 MB at no measurable cost in speed, since
// the workers allocate only a handful of blocks per file.
void shareOneMallocArena() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
}

Status walkAssetsOn(int workers, const std::string& label, const assetIndex& index, const assetStep& step) {
    shareOneMallocArena();
    std::vector<std::string> names;
    names.reserve(index.Objects.size());
    for (const auto& [name, object] : index.Objects)
        names.push_back(name);
    // std::map<std::string> keeps its keys in unsigned byte order, which is the order names are handed out in.
    const int64_t total = int64_t(names.size());
    runState().trackProgress(label, kFilesUnit, 0, total);

    std::atomic<int64_t> done{0};
    std::mutex errorLock;
    std::optional<Error> firstError;
    rendezvous channel;

    auto worker = [&] {
        while (std::optional<std::string> name = channel.receive()) {
            {
                // Once something failed the rest is drained unprocessed, so the sender is never stuck.
                std::lock_guard lock(errorLock);
                if (firstError)
                    continue;
            }
            const std::string& hash = index.Objects.at(*name).Hash;
            if (auto st = step(*name, hash); !st) {
                std::lock_guard lock(errorLock);
                if (!firstError)
                    firstError = st.error();
                continue;
            }
            int64_t now = done.fetch_add(1) + 1;
            runState().trackProgress(label, kFilesUnit, now, total);
        }
    };

    std::vector<std::jthread> pool;
    pool.reserve(size_t(workers));
    for (int i = 0; i < workers; ++i)
        pool.emplace_back(worker);
    for (std::string& name : names)
        channel.send(std::move(name));
    channel.close();
    pool.clear();  // joins every worker

    if (firstError)
        return fail(*firstError);
    return {};
}

Status walkAssets(const std::string& label, const assetIndex& index, const assetStep& step) {
    return walkAssetsOn(kAssetWorkers, label, index, step);
}

assetsResult ensureAssets(const std::string& gameDir, const versionInfo& info) {
    assetsResult result;
    assetIndex index;
    if (auto st = getJSON(info.AssetIndex.URL, index); !st) {
        result.error = st.error();
        return result;
    }
    const std::string resourcesDir = joinPath(gameDir, "resources");
    const std::string objectStore = joinPath(gameDir, "assets/objects");
    const std::string storeURL = assetStoreURL();
    std::atomic<int64_t> fixed{0};

    auto step = [&](const std::string& name, const std::string& hash) -> Status {
        auto rel = objectRelPath(hash);
        if (!rel)
            return fail(rel.error());
        auto legacyPath = joinInside(resourcesDir, name);
        if (!legacyPath)
            return fail(legacyPath.error());
        std::string objectPath = joinPath(objectStore, *rel);

        auto fetched = fetchFile(storeURL + *rel, objectPath, hash, "sha1", "");
        if (!fetched)
            return fail(fetched.error());
        if (fetched->changed)
            fixed.fetch_add(1);

        if (auto have = fileDigest(*legacyPath, "sha1"); have && digestEquals(*have, hash))
            return {};
        fixed.fetch_add(1);
        return copyFile(objectPath, *legacyPath);
    };

    Status walked = walkAssets("проверяю ассеты", index, step);
    result.Fixed = fixed.load();
    if (!walked) {
        result.error = walked.error();
        return result;
    }
    if (result.Fixed > 0)
        logf("  ассеты: положено заново {} файлов", result.Fixed);
    return result;
}
