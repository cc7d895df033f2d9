#include "play.hpp"

#include "fold.hpp"
#include "launch.hpp"
#include "paths.hpp"
#include "prepare.hpp"
#include "prestart.hpp"
#include "progress.hpp"
#include "servers.hpp"

namespace {

constexpr std::string_view serverEntryName = "Tarnwick";

// The server list is a convenience for the player: whatever happens to it, the game still starts.
void putServerInList(const std::string& gameDir, const std::string& server) {
    if (server.empty())
        return;
    auto outcome = ensureServerEntry(gameDir, std::string(serverEntryName), server);
    if (!outcome)
        logf("список серверов не тронут: {}", outcome.error());
    else if (*outcome == ServerEntryChange::added)
        logf("сервер {} добавлен в список", server);
    else if (*outcome == ServerEntryChange::renamed)
        logf("имя сервера {} в списке поправлено", server);
}

} // namespace

Status playFlow(const Config& config, launchSwitches switches) {
    logf("каталог игры: {}", config.GameDir);
    foldStrayGameDir(config.GameDir);

    TRY_ASSIGN(auto game, prepareGame(config, true));

    putServerInList(config.GameDir, game.Server);

    const std::string nativesDir = joinPath(config.GameDir, "natives", game.Version);
    // A library the loader cannot find kills the game in its first second with an English trace;
    // saying which one and how to install it beforehand is what the player can act on.
    TRY(checkGameCanStart(prestartPlanFor(game.Java, nativesDir)));

    runState().setStage("запускаю игру");
    launchOptions options;
    options.Java = game.Java;
    options.GameDir = config.GameDir;
    options.NativesDir = nativesDir;
    options.Classpath = game.Classpath;
    options.Nickname = config.Nickname;
    options.MemoryMB = config.MemoryMB;
    TRY_ASSIGN(auto up, run(options, switches));
    if (up)
        runState().gameStarted();
    return {};
}
