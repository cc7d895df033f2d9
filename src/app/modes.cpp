#include "modes.hpp"

#include <cstdlib>

#include "askconsole.hpp"
#include "fatal.hpp"
#include "java.hpp"
#include "memory.hpp"
#include "output.hpp"
#include "play.hpp"
#include "progress.hpp"
#include "bridge.hpp"
#include "prepare.hpp"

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
    auto javaPath = prepareJava(config);
    if (!javaPath)
        fatal(javaPath.error());
    // The process's one terminal; it is never destroyed, as the mode ends with _Exit.
    ConsoleRelease console(kProcRoot);
    if (auto st = runSwingUI(config, *javaPath, switches, {console, kMeminfoPath}); !st)
        fatal(st.error(), console.released());
    // The window has closed. A request task may still be working (the player closed the window
    // mid-install); it ends with the process, and static destructors must not run under it.
    std::_Exit(0);
}
