#include "modes.hpp"

#include <cstdlib>

#include "askconsole.hpp"
#include "entry.hpp"
#include "launch.hpp"
#include "output.hpp"
#include "progress.hpp"

// The operations of the three modes arrive one by one; until a mode is wired it says so and stops.
void runVerifyMode(Config&) { fatal(Error("режим проверки ещё не собран")); }
void runConsoleMode(Config& config, bool memoryDecided) {
    if (auto st = askConsole(config, memoryDecided); !st)
        fatal(st.error());
    if (auto st = playFlow(config); !st)
        fatal(st.error());
    if (runState().playing())
        writeStdout("игра запущена, лаунчер больше не нужен\n");
    // The game runs on in its own process group; nothing here may wait for it or take it down,
    // and the thread still watching its exit must not hold the launcher back.
    std::_Exit(0);
}
void runWindowMode(Config&) { fatal(Error("оконный режим ещё не собран")); }
