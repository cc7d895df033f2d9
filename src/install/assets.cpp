#include "assets.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "download.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "httpjson.hpp"
#include "jsondoc.hpp"
#include "localcopy.hpp"
#include "pathguard.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "text.hpp"

using jsondoc::member;

Status assetIndex::object::fromJSON(const nlohmann::json& j, object& out) {
    static constexpr std::tuple table{
        member("hash", &object::Hash),
        member("size", &object::Size),
    };
    return jsondoc::fields(j, "objects", out, table);
}

Status assetIndex::fromJSON(const nlohmann::json& j, assetIndex& out) {
    if (j.is_null())
        return {};
    static constexpr std::tuple table{
        member("map_to_resources", &assetIndex::MapToResources),
        member("objects", &assetIndex::Objects),
    };
    return jsondoc::fields(j, "assetIndex", out, table);
}

namespace {

constexpr const char* kAssetFilesUnit = "файлов";

// The names in link order (see linkOrder), handed out one at a time to whichever worker asks next: a
// worker takes a name only when it is ready to work on it, so none holds a backlog, and the hand-over
// costs one atomic step instead of a sleep and a wake-up on both sides.
class handOut {
public:
    struct item {
        const std::string* name;
        const std::string* hash;
    };

    explicit handOut(std::vector<item> items) : items_(std::move(items)) {}

    // The next name and its place, or none once every name is out or the hand-out was closed.
    std::optional<std::pair<size_t, item>> next() {
        if (closed_.load(std::memory_order_acquire))
            return std::nullopt;
        size_t i = cursor_.fetch_add(1, std::memory_order_relaxed);
        if (i >= items_.size())
            return std::nullopt;
        return std::pair{i, items_[i]};
    }

    // Claims, one at a time, the places up to last that have not been claimed yet.
    std::optional<item> nextAhead(size_t last) {
        size_t claimed = ahead_.load(std::memory_order_relaxed);
        last = std::min(last, items_.size() - 1);
        while (claimed <= last && !closed_.load(std::memory_order_acquire)) {
            if (ahead_.compare_exchange_weak(claimed, claimed + 1, std::memory_order_relaxed))
                return items_[claimed];
        }
        return std::nullopt;
    }

    // Names not yet out stay unprocessed.
    void close() { closed_.store(true, std::memory_order_release); }

private:
    const std::vector<item> items_;
    std::atomic<size_t> cursor_{0};
    std::atomic<size_t> ahead_{1};  // the first name is taken, not looked ahead to
    std::atomic<bool> closed_{false};
};

} // namespace

// Each worker briefly holds whole asset files (up to a few MiB for a legacy copy) and a digest
// buffer. With an arena per thread, glibc keeps those freed blocks resident in every arena and a fresh
// install peaks near 58 MB; one shared arena keeps it near 33 MB at no measurable cost in speed, since
// the workers allocate only a handful of blocks per file.
void shareOneMallocArena() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
}

std::jthread startWorkerThread(std::function<void()> body) { return std::jthread(std::move(body)); }

std::vector<const std::string*> linkOrder(const assetIndex& index) {
    // A small object costs a round trip for little data, a large one keeps a connection busy for long:
    // eight connections that all fetch small objects leave most of the link idle, eight that all fetch
    // large ones leave nothing for the small ones to hide behind. So the largest objects go first and
    // the small ones are spread among them evenly: the next name comes from the large end while its
    // share of the bytes is below the small end's share of the names.
    struct object {
        const std::string* name;
        int64_t size;
    };
    std::vector<object> distinct;
    std::vector<const std::string*> repeats;  // later names of an object: nothing left to fetch
    std::set<std::string_view> seen;
    int64_t bytes = 0;
    for (const auto& [name, o] : index.Objects) {
        if (seen.insert(o.Hash).second) {
            distinct.push_back({&name, std::max<int64_t>(0, o.Size)});
            bytes += distinct.back().size;
        } else {
            repeats.push_back(&name);
        }
    }
    // A stable sort keeps names of equal size in byte order.
    std::stable_sort(distinct.begin(), distinct.end(),
                     [](const object& a, const object& b) { return a.size > b.size; });

    std::vector<const std::string*> order;
    order.reserve(index.Objects.size());
    size_t large = 0, small = distinct.size();
    int64_t largeBytes = 0;
    while (large < small) {
        // largeBytes / bytes <= (names taken from the small end) / names, without division.
        bool fromLarge = (__int128)largeBytes * (__int128)distinct.size() <=
            (__int128)(distinct.size() - small) * (__int128)std::max<int64_t>(bytes, 1);
        if (fromLarge) {
            largeBytes += distinct[large].size;
            order.push_back(distinct[large++].name);
        } else {
            order.push_back(distinct[--small].name);
        }
    }
    order.insert(order.end(), repeats.begin(), repeats.end());
    return order;
}

Status walkAssetsOn(int workers, const std::string& label, const assetIndex& index, const assetStep& step,
                    const workerStarter& start, const walkLookAhead& ahead) {
    shareOneMallocArena();
    std::vector<handOut::item> items;
    items.reserve(index.Objects.size());
    for (const std::string* name : linkOrder(index))
        items.push_back({name, &index.Objects.at(*name).Hash});
    const int64_t total = int64_t(items.size());
    runState().trackProgress(label, kAssetFilesUnit, 0, total);

    std::atomic<int64_t> done{0};
    std::mutex errorLock;
    std::optional<Error> firstError;
    handOut names(std::move(items));

    // The first error stored wins; from then on no further name is handed out.
    auto record = [&](Error error) {
        {
            std::lock_guard lock(errorLock);
            if (!firstError)
                firstError = std::move(error);
        }
        names.close();
    };

    auto worker = [&] {
        while (auto taken = names.next()) {
            const auto& [place, item] = *taken;
            Status st;
            // An exception must not end the process from a worker thread: it fails the walk like an error.
            try {
                if (ahead.count > 0)
                    while (auto later = names.nextAhead(place + ahead.count))
                        (void)ahead.send(*later->name, *later->hash);
                st = step(*item.name, *item.hash);
                if (st) {
                    int64_t now = done.fetch_add(1, std::memory_order_relaxed) + 1;
                    runState().trackProgress(label, kAssetFilesUnit, now, total);
                }
            } catch (const std::exception& e) {
                st = failf("{}: сбой проверки: {}", *item.name, e.what());
            } catch (...) {
                st = failf("{}: сбой проверки", *item.name);
            }
            if (!st)
                record(st.error());
        }
    };

    {
        std::vector<std::jthread> pool;
        try {
            pool.reserve(size_t(workers));
            for (int i = 0; i < workers; ++i)
                pool.push_back(start(worker));
        } catch (const std::exception& e) {
            // The workers already running stop after their current name; the pool's end joins them.
            record(Error(fmt::format("не удалось запустить поток проверки ассетов: {}", e.what())));
        }
    }  // joins every worker

    if (firstError)
        return fail(*firstError);
    return {};
}

Status walkAssets(const std::string& label, const assetIndex& index, const assetStep& step,
                  const walkLookAhead& ahead) {
    return walkAssetsOn(kAssetWorkers, label, index, step, startWorkerThread, ahead);
}

Result<assetIndex> fetchAssetIndex(const versionInfo& info, const Mirrors& mirrors, CancelHandle* cancel) {
    assetIndex index;
    TRY(mirrors.getVerifiedJSON(info.AssetIndex.URL, Digest::sha1(info.AssetIndex.SHA1), index, nullptr, cancel));
    return index;
}

assetsResult ensureAssets(const std::string& gameDir, const versionInfo& info, const Mirrors& mirrors) {
    return ensureAssets(gameDir, fetchAssetIndex(info, mirrors), mirrors);
}

assetRequestsAhead::assetRequestsAhead(const std::string& gameDir, const Mirrors& mirrors)
    : objectStore_(joinPath(gameDir, "assets/objects")),
      storeURL_(assetStoreURL()),
      mirrors_(mirrors),
      requests_(kAssetRequestsAhead) {}

std::optional<aheadRequest> assetRequestsAhead::missingObject(const std::string& hash) const {
    auto rel = objectRelPath(hash);
    if (!rel)
        return std::nullopt;  // its step reports it
    std::string objectPath = joinPath(objectStore_, *rel);
    if (pathExists(objectPath))
        return std::nullopt;
    return aheadRequest{storeURL_ + *rel, std::move(objectPath)};
}

void assetRequestsAhead::sendFirst(const assetIndex& index, size_t count, const CancelHandle* cancel) {
    std::vector<aheadRequest> first;
    for (const std::string* name : linkOrder(index)) {
        if (first.size() >= count)
            break;
        if (auto request = missingObject(index.Objects.at(*name).Hash))
            first.push_back(std::move(*request));
    }
    mirrors_.sendAllAhead(requests_, first, cancel);
}

void assetRequestsAhead::send(const std::string& hash) {
    if (auto request = missingObject(hash))
        mirrors_.sendAhead(requests_, request->url, request->key);
}

assetsResult ensureAssets(const std::string& gameDir, Result<assetIndex> fetchedIndex, const Mirrors& mirrors,
                          assetRequestsAhead* sentBefore) {
    assetsResult result;
    if (!fetchedIndex) {
        result.error = fetchedIndex.error();
        return result;
    }
    const assetIndex& index = *fetchedIndex;
    const std::string resourcesDir = joinPath(gameDir, "resources");
    const std::string objectStore = joinPath(gameDir, "assets/objects");
    const std::string storeURL = assetStoreURL();
    std::atomic<int64_t> fixed{0};
    // Objects that are not there yet are asked for ahead of the workers, so that a distant link has
    // more requests in flight than there are workers; an object that is there is checked, not fetched.
    std::optional<assetRequestsAhead> ownRequests;
    assetRequestsAhead& requestsAhead = sentBefore ? *sentBefore : ownRequests.emplace(gameDir, mirrors);
    walkLookAhead ahead{kAssetRequestsAhead, [&](const std::string&, const std::string& hash) -> Status {
                            requestsAhead.send(hash);
                            return {};
                        }};

    auto step = [&](const std::string& name, const std::string& hash) -> Status {
        TRY_ASSIGN(auto rel, objectRelPath(hash));
        TRY_ASSIGN(auto legacyPath, joinInside(resourcesDir, name));
        std::string objectPath = joinPath(objectStore, rel);

        requestsAhead.taking(objectPath);
        auto fetched = mirrors.fetchFile(storeURL + rel, objectPath, Digest::sha1(hash), "");
        requestsAhead.finish(objectPath);
        if (!fetched)
            return fail(fetched.error());
        if (fetched->changed)
            fixed.fetch_add(1);

        if (auto have = fileDigest(legacyPath, DigestAlgorithm::sha1); have && digestEquals(*have, hash))
            return {};
        fixed.fetch_add(1);
        return copyFile(objectPath, legacyPath);
    };

    Status walked = walkAssets("проверяю ассеты", index, step, ahead);
    result.Fixed = fixed.load();
    if (!walked) {
        result.error = walked.error();
        return result;
    }
    if (result.Fixed > 0)
        logf("  ассеты: положено заново {} файлов", result.Fixed);
    return result;
}
