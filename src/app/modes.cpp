#include "modes.hpp"

#include <cstdlib>

#include "askconsole.hpp"
#include "bridge.hpp"
#include "fatal.hpp"
#include "java.hpp"
#include "memory.hpp"
#include "notice.hpp"
#include "output.hpp"
#include "play.hpp"
#include "prepare.hpp"
#include "progress.hpp"

// Each mode ends the process itself: work that it leaves behind (a request task, the game's exit
// watcher) must not hold the launcher back or run under static destructors.
void runVerifyMode(Config& config) {
    if (auto st = verifyAll(config); !st)
        fatal(st.error());
    std::_Exit(0);
}
void runConsoleMode(Config& config, bool memoryDecided, launchSwitches switches) {
    if (auto st = askConsole(config, memoryDecided); !st)
        fatal(st.error());
    if (auto st = playFlow(config, switches); !st)
        fatal(st.error());
    if (runState().playing())
        writeStdout("игра запущена, лаунчер больше не нужен\n");
    // The game runs on in its own process group; nothing here may wait for it or take it down,
    // and the thread still watching its exit must not hold the launcher back.
    std::_Exit(0);
}
void runWindowMode(Config& config, launchSwitches switches) {
    // The process's one terminal; it is never destroyed, as the mode ends with _Exit.
    ConsoleRelease console(kProcRoot);
    // The log opens before anything can fail: a player who double-clicked the launcher sees no
    // terminal, and a failure before the window must still leave its trace. Until the release the
    // terminal keeps its lines and the log gets a copy.
    if (int log = console.log().open(config.GameDir); log >= 0)
        copyOutputTo(log);
    // A first run downloads the runtime before any window can show: tell a desktop player once, or
    // they would take the silence for a failed start and try again.
    auto announce = [](const manifestEntry& java) {
        if (desktopNoticeWanted(false))
            (void)showDesktopNotice("tarnwick",
                                    fmt::format("Первый запуск: скачиваю Java для лаунчера ({} МБ). Окно откроется, "
                                                "как только она будет готова.",
                                                java.Size / 1048576),
                                    false);
    };
    auto javaPath = prepareJava(config, announce);
    if (!javaPath)
        fatal(javaPath.error());
    if (auto st = runSwingUI(config, *javaPath, switches, {console, kMeminfoPath}); !st)
        fatal(st.error(), console.released());
    // The window has closed. A request task may still be working (the player closed the window
    // mid-install); it ends with the process, and static destructors must not run under it.
    std::_Exit(0);
}
