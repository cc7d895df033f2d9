#pragma once
// The game's assets: the publisher's content-addressed store under assets/objects and the legacy
// copies under resources/<name> that this game version reads.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "gameversion.hpp"

struct assetIndex {
    struct object {
        std::string Hash;
        int64_t Size = 0;
        static Status fromJSON(const nlohmann::json& j, object& out);
    };
    bool MapToResources = false;
    std::map<std::string, object> Objects;

    static Status fromJSON(const nlohmann::json& j, assetIndex& out);
};

inline constexpr int kAssetWorkers = 8;

// Makes every thread allocate from one malloc arena (see assets.cpp); call before threads start.
void shareOneMallocArena();

using assetStep = std::function<Status(const std::string& name, const std::string& hash)>;

// The order in which a walk hands out the names: first one name per object (its first in byte
// order), taken alternately from the largest end and the smallest end of the objects by the sizes the
// index gives, so that the share of the bytes handed out from the large end keeps level with the share
// of the names from the small end; then the further names of objects already out, in byte order.
// An index without sizes is walked in byte order.
std::vector<const std::string*> linkOrder(const assetIndex& index);

// Work a walk asks for before a worker gets to a name (a request sent ahead): once a worker takes a
// name, send runs for each name up to count places after it that has not had its turn, in hand-out
// order. What send returns is not looked at.
struct walkLookAhead {
    size_t count = 0;
    assetStep send;
};

// How many asset requests are sent ahead of the workers: enough to keep a distant link busy with the
// small objects (a median of about 9 KB), few enough to stay small while they wait (http.hpp).
inline constexpr size_t kAssetRequestsAhead = 48;

// Runs step once per asset on kAssetWorkers workers, names handed out one at a time in linkOrder;
// the first error stored wins and the names not yet started are skipped.
Status walkAssets(const std::string& label, const assetIndex& index, const assetStep& step,
                  const walkLookAhead& ahead = {});
// Starts one worker of the walk; a thread that cannot be made throws, as std::jthread's constructor does.
using workerStarter = std::function<std::jthread(std::function<void()> body)>;
std::jthread startWorkerThread(std::function<void()> body);
// The same walk on a given number of workers (tests observe the hand-out order with one), each started
// by start.
Status walkAssetsOn(int workers, const std::string& label, const assetIndex& index, const assetStep& step,
                    const workerStarter& start = startWorkerThread, const walkLookAhead& ahead = {});

// The asset objects asked for ahead of the workers (ReadAhead), for one install. Made before the
// stage, so that the first objects can be asked for as soon as the index is in: their host is then
// connected, and they are on the way, while the libraries are checked. The stage goes on with it.
class assetRequestsAhead {
public:
    assetRequestsAhead(const std::string& gameDir, const Mirrors& mirrors);
    assetRequestsAhead(const assetRequestsAhead&) = delete;
    assetRequestsAhead& operator=(const assetRequestsAhead&) = delete;

    // The first count objects of index in link order that are not on disk, waiting once for a new
    // host to tell its protocol (Mirrors::sendAllAhead).
    void sendFirst(const assetIndex& index, size_t count, const CancelHandle* cancel);
    // The object, unless it is on disk (a present object is checked, not fetched), was asked for
    // already, or its step has begun.
    void send(const std::string& hash);
    // Around the step's own fetch: from taking on nothing goes ahead for the object; finish cancels a
    // request sent to a source the step did not ask.
    void taking(const std::string& objectPath) { requests_.claim(objectPath); }
    void finish(const std::string& objectPath) { requests_.drop(objectPath); }

private:
    // The object's address and local path, unless it is on disk or its hash names no object file.
    std::optional<aheadRequest> missingObject(const std::string& hash) const;

    const std::string objectStore_;
    const std::string storeURL_;
    const Mirrors& mirrors_;
    ReadAhead requests_;
};

struct assetsResult {
    int64_t Fixed = 0;  // objects downloaded plus legacy copies made, also those before an error
    std::optional<Error> error;
};
// Reads the asset index the version document names, refused when its bytes do not have the digest the
// document gives; cancel, when given, can end the request from
// another task.
Result<assetIndex> fetchAssetIndex(const versionInfo& info, const Mirrors& mirrors = noMirrors(),
                                   CancelHandle* cancel = nullptr);
// Fetches the index, then brings every asset in place.
assetsResult ensureAssets(const std::string& gameDir, const versionInfo& info, const Mirrors& mirrors = noMirrors());
// The same with the index already fetched (or its fetch's error, returned unchanged), going on with the
// requests sent ahead before the stage, when there are any.
assetsResult ensureAssets(const std::string& gameDir, Result<assetIndex> index, const Mirrors& mirrors = noMirrors(),
                          assetRequestsAhead* sentBefore = nullptr);
