// Times the check before the start (checkGameCanStart) over an installed game directory, the way a
// play runs it: loader cache, ELF headers of the natives, the runtime's desktop part, OpenGL and
// everything they need.
// Usage: prestart-bench GAMEDIR [ROUNDS] [VERSION]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "output.hpp"
#include "paths.hpp"
#include "prestart.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        writeStderr("usage: prestart-bench GAMEDIR [ROUNDS] [VERSION]\n");
        return 2;
    }
    const std::string gameDir = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const std::string version = argc > 3 ? argv[3] : "1.5.1";
    // The warnings go where a player's launcher log would be; here nowhere.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int out = ::dup(1);
    setOutputStreams(devnull, devnull);

    std::vector<double> ms;
    bool refused = false;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto plan =
            prestartPlanFor(joinPath(gameDir, "runtime/linux-x64/bin/java"), joinPath(gameDir, "natives", version));
        refused = !checkGameCanStart(plan);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    setOutputStreams(out, out);
    std::sort(ms.begin(), ms.end());
    printOut("prestart check over {} rounds: best {:.2f} ms, median {:.2f} ms, worst {:.2f} ms{}\n", rounds, ms.front(),
             ms[ms.size() / 2], ms.back(), refused ? " (refused)" : "");
    return 0;
}
