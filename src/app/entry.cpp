#include "entry.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "atomicfile.hpp"
#include "config.hpp"
#include "dirlock.hpp"
#include "fatal.hpp"
#include "fileutil.hpp"
#include "flags.hpp"
#include "http.hpp"
#include "launch.hpp"
#include "memory.hpp"
#include "modes.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "proxy.hpp"
#include "signature.hpp"
#include "timings.hpp"

int launcherMain(int argc, char** argv, std::string_view distributionKey) {
    if (auto started = startOpenSSLWithoutHostConfig(); !started)
        fatal(started.error());
    // A malformed key would turn every manifest away: a broken build, stopped before it touches anything.
    if (!distributionKey.empty())
        if (auto st = checkPublicKey(distributionKey); !st)
            fatal(st.error());
    setDistributionKey(distributionKey);
    loadTimingOverridesFromEnv();
    loadProxyEnvironment();
    ignoreBrokenPipes();

    std::string program = argc > 0 && argv[0] ? argv[0] : "";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    // Options: a mistake ends here, before anything is read or written.
    FlagParse parsed = parseFlags(args);
    if (parsed.outcome == FlagOutcome::help) {
        writeStderr(usageText(program));
        return 0;
    }
    if (parsed.outcome == FlagOutcome::failed) {
        writeStderr(parsed.message + "\n" + usageText(program));
        return 2;
    }
    const CommandLine& options = parsed.options;

    // Switches: handed down to the game launch with every play.
    const launchSwitches switches{.noWrapper = options.nowrapper, .noIcon = options.noicon};

    // Settings: the file, then the options on top, then a suggestion for memory nobody chose.
    // The record lives for the rest of the process; the modes and their tasks share it.
    std::string gameDir = options.dir.empty() ? defaultGameDir() : options.dir;

    // One launcher per game directory, settled before anything in it is read or written: a second
    // one must not even rotate the first one's log. A directory that cannot be locked at all (read
    // only, a file system without locks) is no reason to refuse a start.
    if (lockGameDir(gameDir) == GameDirLock::taken)
        fatal(Error(fmt::format("лаунчер уже запущен для каталога {} — дождитесь его окна или закройте его", gameDir)));

    static Config config;
    config = loadConfig(gameDir);
    config.GameDir = gameDir;
    const int64_t fileMemoryMB = config.MemoryMB;
    if (!options.name.empty())
        config.Nickname = options.name;
    if (options.mem > 0)
        config.MemoryMB = options.mem;
    if (!options.url.empty())
        config.BaseURL = options.url;
    if (config.MemoryMB == 0)
        config.MemoryMB = suggestMemoryMB(kMeminfoPath);

    // A save killed before its rename leaves its temporary file; an hour on, no save of a live launcher
    // can still own it.
    (void)sweepReplacementLeftovers(joinPath(gameDir, "launcher.json"), std::chrono::hours(1));
    // Saved at once so the options become the defaults of later runs; a read-only directory must
    // not stop a run that can still work.
    (void)config.save();

    // Mode: verify wins over console, console over the window.
    if (options.verify)
        runVerifyMode(config);
    if (options.nogui)
        runConsoleMode(config, options.mem > 0 || fileMemoryMB > 0, switches);
    runWindowMode(config, switches);
}
