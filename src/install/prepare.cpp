#include "prepare.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "assets.hpp"
#include "atomicfile.hpp"
#include "download.hpp"
#include "fileutil.hpp"
#include "gamedocs.hpp"
#include "gameversion.hpp"
#include "http.hpp"
#include "java.hpp"
#include "keptmanifest.hpp"
#include "manifest.hpp"
#include "mirrors.hpp"
#include "partsweep.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "selfupdate.hpp"
#include "space.hpp"

namespace {

// The most of the client jar a request sent ahead may hold before its stage takes it over.
constexpr int64_t kClientHeldAhead = 8 << 20;
// The library archives a run sends ahead at most (about ten in this version).
constexpr size_t kLibrariesSentAhead = 32;

// The publisher's documents, read ahead of the stages that use them: once the manifest says which
// version document it pins (or that the version list names it), each document can be on its way, or
// be read from its kept copy, while the disk check and Java are handled, and no stage waits for a
// document it could have had already. A document's failure still reaches the user at the stage that
// uses it, unchanged, as nothing looks at an outcome before then. What is still under way when the
// pipeline ends early is cancelled.
class documentsAhead {
public:
    // Once both documents are in, thenAsk runs on the same thread with them, for the requests that can
    // go ahead of their stages; cancel ends its waits when the pipeline ends.
    using asker = std::function<void(const versionInfo&, const assetIndex&, const CancelHandle& cancel)>;

    documentsAhead(const std::string& gameDir, const pinnedDocument* pin, asker thenAsk)
        : gameDir_(gameDir), pin_(pin), thenAsk_(std::move(thenAsk)) {
        try {
            worker_ = std::jthread([this] { run(); });
        } catch (const std::exception&) {
            // No thread to read ahead with: each stage fetches its document itself, when it needs it.
        }
    }
    ~documentsAhead() { cancel_.cancel(); }
    documentsAhead(const documentsAhead&) = delete;
    documentsAhead& operator=(const documentsAhead&) = delete;

    Result<versionInfo> version() {
        if (!worker_.joinable())
            return loadVersion(gameDir_, pin_, noMirrors());
        return wait(version_);
    }

    // Only after version() succeeded.
    Result<assetIndex> assets(const versionInfo& info) {
        if (!worker_.joinable())
            return loadAssetIndex(gameDir_, info, noMirrors());
        return wait(assets_);
    }

private:
    template <class T>
    Result<T> wait(std::optional<Result<T>>& slot) {
        std::unique_lock lock(lock_);
        ready_.wait(lock, [&] { return slot.has_value(); });
        return std::move(*slot);
    }

    template <class T>
    void put(std::optional<Result<T>>& slot, Result<T> value) {
        {
            std::lock_guard lock(lock_);
            slot = std::move(value);
        }
        ready_.notify_all();
    }

    void run() {
        // An exception must not end the process from this thread: it fails the document like an error.
        Result<versionInfo> version = fail("документ не прочитан");
        try {
            version = loadVersion(gameDir_, pin_, noMirrors(), &cancel_);
        } catch (const std::exception& e) {
            version = failf("сбой чтения документа версии: {}", e.what());
        }
        put(version_, version);
        if (!version) {
            put(assets_, Result<assetIndex>(fail(version.error())));
            return;
        }
        Result<assetIndex> index = fail("документ не прочитан");
        try {
            index = loadAssetIndex(gameDir_, *version, noMirrors(), &cancel_);
        } catch (const std::exception& e) {
            index = failf("сбой чтения индекса ассетов: {}", e.what());
        }
        if (!index) {
            put(assets_, std::move(index));
            return;
        }
        // The copy asked with stays here: the stage takes the one put out for it.
        const assetIndex asked = *index;
        put(assets_, std::move(index));
        try {
            thenAsk_(*version, asked, cancel_);
        } catch (const std::exception&) {
            // Nothing was promised: each stage asks for what it still needs.
        }
    }

    const std::string gameDir_;
    const pinnedDocument* pin_;
    const asker thenAsk_;
    CancelHandle cancel_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::optional<Result<versionInfo>> version_;
    std::optional<Result<assetIndex>> assets_;
    std::jthread worker_;  // last: joined before the rest goes
};

} // namespace

Result<preparedGame> prepareGame(const Config& config, bool playInstalled) {
    preparedGame game;
    const std::string& gameDir = config.GameDir;
    State& state = runState();
    // Before the first download starts a thread, so that no thread gets an arena of its own.
    shareOneMallocArena();

    // Leftovers of an interrupted run go first, before they can be mistaken for progress.
    sweepPartials(gameDir);
    for (const std::string& kept :
         {keptManifestPath(gameDir), keptManifestPath(gameDir) + ".sig", keptVersionPath(gameDir),
          keptVersionPath(gameDir) + ".sha1", keptAssetIndexPath(gameDir)})
        (void)sweepReplacementLeftovers(kept, std::chrono::hours(1));

    state.setStage("читаю манифест сборки");
    TRY_ASSIGN(auto run, manifestForRun(config, playInstalled));
    const Manifest& manifest = run.manifest;
    const bool offline = run.offline.has_value();
    if (!manifest.Client)
        return fail("в манифесте нет клиента — на раздаче не хватает client/*.jar");
    // A client name that cannot be a file is refused now, not after everything else was installed.
    TRY_ASSIGN(auto clientJar, entryLocalPath(joinPath(gameDir, "client"), *manifest.Client));
    logf("  сборка {}", manifest.Version);
    game.Server = manifest.Server.Host;

    if (!offline) {
        updateLauncher(manifest);
        // Refuse early, while nothing has been downloaded, rather than fail half-way with a full disk.
        TRY(checkFreeSpace(gameDir, manifest, javaReadyFor(gameDir, manifest)));
    }

    // What this run learns about unreachable hosts lives as long as the run; offline it downloads nothing.
    const Mirrors mirrors = offline ? Mirrors::offline(*run.offline) : Mirrors(mirrorBases(manifest));
    // With mirrors the documents go through them at their stage, where a failing publisher is handled
    // and reported in order; offline only their kept copies count.
    const bool inOrder = offline || !mirrors.bases().empty();
    // Requests sent ahead of their stages, so that the link is busy while earlier stages run; each
    // stage takes its own over and checks it as always. The client jar comes from the distribution's
    // host, which has just answered: asked for now, it arrives while the other stages run, and may be
    // held whole, within reason. The library archives and the first asset objects are asked for once
    // both documents are in, which connects their hosts as well.
    const manifestEntry& client = *manifest.Client;
    ReadAhead clientAhead(1);
    if (!offline && !pathExists(clientJar))
        mirrors.sendAhead(clientAhead, entryURL(manifest, client), clientJar,
                          size_t(std::clamp<int64_t>(client.Size, ReadAhead::defaultHold, kClientHeldAhead)));
    ReadAhead librariesAhead(kLibrariesSentAhead);
    assetRequestsAhead assetsAhead(gameDir, mirrors);
    std::optional<documentsAhead> documents;
    if (!inOrder)
        documents.emplace(gameDir, manifest.versionPin(),
                          [&](const versionInfo& info, const assetIndex& index, const CancelHandle& cancel) {
                              assetsAhead.sendFirst(index, kAssetRequestsAhead, &cancel);
                              std::vector<aheadRequest> libraries = libraryDownloads(gameDir, info);
                              // A present archive is checked, not fetched.
                              std::erase_if(libraries, [](const aheadRequest& r) { return pathExists(r.key); });
                              mirrors.sendAllAhead(librariesAhead, libraries, &cancel);
                          });

    state.setStage("готовлю Java");
    TRY_ASSIGN(auto java, ensureJava(gameDir, manifest, mirrors));
    game.Java = java;

    state.setStage("проверяю библиотеки");
    TRY_ASSIGN(auto info, inOrder ? loadVersion(gameDir, manifest.versionPin(), mirrors) : documents->version());
    game.Version = info.ID;
    librariesResult libraries = ensureLibraries(gameDir, info, mirrors, &librariesAhead);
    game.Fixed += libraries.Fixed;
    if (libraries.error)
        return fail(*libraries.error);

    state.setStage("проверяю ассеты");
    assetsResult assets = ensureAssets(
        gameDir, inOrder ? loadAssetIndex(gameDir, info, mirrors) : documents->assets(info), mirrors, &assetsAhead);
    game.Fixed += assets.Fixed;
    if (assets.error)
        return fail(*assets.error);

    state.setStage("проверяю клиент сборки");
    auto fetched =
        mirrors.fetchFile(entryURL(manifest, client), clientJar, Digest::sha1(client.SHA1), "скачиваю клиент");
    TRY(fetched);
    if (fetched->changed)
        ++game.Fixed;

    game.Classpath.reserve(libraries.Classpath.size() + 1);
    game.Classpath.push_back(clientJar);
    for (std::string& path : libraries.Classpath)
        game.Classpath.push_back(std::move(path));
    // Every file now matches this manifest: it is the one to start from while the distribution is down.
    if (!offline)
        keepManifest(gameDir, manifest);
    return game;
}

Status verifyAll(const Config& config) {
    TRY_ASSIGN(auto game, prepareGame(config));
    if (game.Fixed != 0)
        logf("исправлено файлов: {}", game.Fixed);
    else
        logf("все файлы на месте и целы");
    return {};
}
