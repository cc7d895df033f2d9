#include "prepare.hpp"

#include "assets.hpp"
#include "download.hpp"
#include "java.hpp"
#include "manifest.hpp"
#include "gameversion.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "space.hpp"

Result<preparedGame> prepareGame(const Config& config) {
    preparedGame game;
    const std::string& gameDir = config.GameDir;
    State& state = runState();
    // Before the first download starts a thread, so that no thread gets an arena of its own.
    shareOneMallocArena();

    // Leftovers of an interrupted run go first, before they can be mistaken for progress.
    sweepPartials(gameDir);

    state.setStage("читаю манифест сборки");
    auto manifest = fetchManifest(config);
    TRY(manifest);
    if (!manifest->Client)
        return fail("в манифесте нет клиента — на раздаче не хватает client/*.jar");
    // A client name that cannot be a file is refused now, not after everything else was installed.
    auto clientJar = entryLocalPath(joinPath(gameDir, "client"), *manifest->Client);
    TRY(clientJar);
    logf("  сборка {}", manifest->Version);
    game.Server = manifest->Server.Host;

    // Refuse early, while nothing has been downloaded, rather than fail half-way with a full disk.
    TRY(checkFreeSpace(gameDir, *manifest));

    state.setStage("готовлю Java");
    auto java = ensureJava(gameDir, *manifest);
    TRY(java);
    game.Java = *java;

    state.setStage("проверяю библиотеки");
    auto info = fetchVersion();
    TRY(info);
    game.Version = info->ID;
    librariesResult libraries = ensureLibraries(gameDir, *info);
    game.Fixed += libraries.Fixed;
    if (libraries.error)
        return fail(*libraries.error);

    state.setStage("проверяю ассеты");
    assetsResult assets = ensureAssets(gameDir, *info);
    game.Fixed += assets.Fixed;
    if (assets.error)
        return fail(*assets.error);

    state.setStage("проверяю клиент сборки");
    const manifestEntry& client = *manifest->Client;
    auto fetched = fetchFile(entryURL(*manifest, client), *clientJar, Digest::sha1(client.SHA1), "скачиваю клиент");
    TRY(fetched);
    if (fetched->changed)
        ++game.Fixed;

    game.Classpath.reserve(libraries.Classpath.size() + 1);
    game.Classpath.push_back(*clientJar);
    for (std::string& path : libraries.Classpath)
        game.Classpath.push_back(std::move(path));
    return game;
}

Status verifyAll(const Config& config) {
    auto game = prepareGame(config);
    TRY(game);
    if (game->Fixed != 0)
        logf("исправлено файлов: {}", game->Fixed);
    else
        logf("все файлы на месте и целы");
    return {};
}
