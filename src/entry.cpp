#include "entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config.hpp"
#include "console_unix.hpp"
#include "flags.hpp"
#include "mem_linux.hpp"
#include "modes.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "timings.hpp"

namespace {

constexpr std::string_view closePrompt = "\nНажмите Enter, чтобы закрыть.\n";
constexpr std::string_view noAnswerLine = "\n(ответа нет, продолжаю без него)\n";
constexpr std::string_view errorNoticeTitle = "tarnwick — ошибка";

// Detached reading tasks may still be blocked in read(2) when the process ends; ending without
// static destructors keeps them from racing with torn-down globals. Every output is an unbuffered
// write(2), so nothing is lost by skipping the flush that exit() would do.
[[noreturn]] void endProcess(int status) { std::_Exit(status); }

} // namespace


class StdinLineReader {
public:
    explicit StdinLineReader(int fd) : fd_(fd) {}

    // Up to and including the next "\n", or what is left at the end of input (possibly empty).
    // Readers take turns: a task still waiting from an earlier prompt gets the next line first.
    std::string readLine() {
        std::lock_guard lock(lock_);
        while (true) {
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (ended_)
                return std::exchange(buffer_, {});
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ended_ = true;  // a read error ends the input like its end does
            else
                buffer_.append(chunk, size_t(n));
        }
    }

private:
    int fd_;
    std::mutex lock_;
    std::string buffer_;
    bool ended_ = false;
};

std::shared_ptr<StdinLineReader> newStdinLineReader(int fd) { return std::make_shared<StdinLineReader>(fd); }

namespace {

// One line handed from the reading task to the asking one; the task fills it and never waits.
struct LineSlot {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<std::string> line;
};

} // namespace

AskResult askLine(const std::shared_ptr<StdinLineReader>& reader, std::string_view prompt) {
    writeStdout(prompt);
    auto slot = std::make_shared<LineSlot>();
    // The task owns its reader and slot jointly with us: after a time-out it keeps waiting for a line
    // that nobody will take, and must not touch anything this call frees.
    try {
        std::thread([reader, slot] {
            std::string line = reader->readLine();
            std::lock_guard lock(slot->lock);
            slot->line = std::move(line);
            slot->arrived.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // No task to read with (the system is out of threads): nobody can answer in time.
        writeStdout(noAnswerLine);
        return {"", false};
    }

    std::unique_lock lock(slot->lock);
    if (!slot->arrived.wait_for(lock, timings().prompt, [&] { return slot->line.has_value(); })) {
        writeStdout(noAnswerLine);
        return {"", false};
    }
    return {std::string(trimSpace(*slot->line)), true};
}

bool stdinInteractive() {
    struct stat in;
    if (::fstat(0, &in) != 0 || !S_ISCHR(in.st_mode))
        return false;
    struct stat devNull;
    if (::stat("/dev/null", &devNull) != 0)
        return true;
    return !(in.st_dev == devNull.st_dev && in.st_ino == devNull.st_ino);
}

[[noreturn]] void fatal(const Error& err) { fatalWith(err, consoleReleased()); }

[[noreturn]] void fatalWith(const Error& err, bool released) {
    writeStderr(fmt::format("\nОШИБКА: {}\n", err.message()));
    if (released) {
        // Nobody is at a terminal any more: the notice lands beside the error in the launcher log.
        writeStderr(fmt::format("{}: {}\n", errorNoticeTitle, err.message()));
        endProcess(1);
    }
    if (stdinInteractive())
        askLine(newStdinLineReader(0), closePrompt);
    endProcess(1);
}

int launcherMain(int argc, char** argv) {
    loadTimingOverridesFromEnv();
    // A console or window pipe that went away must turn into a failed write, never kill the launcher.
    // Children get default signal handling back when they are spawned.
    std::signal(SIGPIPE, SIG_IGN);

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
    const LaunchOptions& options = parsed.options;

    // Switches: handed down to the game launch with every play.
    const launchSwitches switches{.noWrapper = options.nowrapper, .noIcon = options.noicon};

    // Settings: the file, then the options on top, then a suggestion for memory nobody chose.
    // The record lives for the rest of the process; the modes and their tasks share it.
    std::string gameDir = options.dir.empty() ? defaultGameDir() : options.dir;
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
        config.MemoryMB = suggestMemoryMB();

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
