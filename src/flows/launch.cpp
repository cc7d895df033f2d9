#include "launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "distro.hpp"
#include "fileutil.hpp"
#include "gamelog.hpp"
#include "launcherlog.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "timings.hpp"
#include "uijar.hpp"

namespace {

constexpr std::string_view bootWrapperClass = "TarnwickBoot";
constexpr std::string_view clientMainClass = "net.minecraft.client.Minecraft";
constexpr int64_t initialHeapCapMB = 512;
constexpr size_t earlyExitTailLines = 12;

// The game starts in its own directory, so every relative path handed to it would be read from
// there instead of from where the launcher runs. Anchoring them at the launcher's working directory
// keeps "-dir games/x" meaning the same thing to the launcher and to the game.
std::string absoluteFromHere(const std::string& p) {
    if (p.empty() || p.front() == '/')
        return p;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf))
        return p;
    return joinPath(buf, p);
}

launchOptions anchored(launchOptions o) {
    o.Java = absoluteFromHere(o.Java);
    o.GameDir = absoluteFromHere(o.GameDir);
    o.NativesDir = absoluteFromHere(o.NativesDir);
    for (auto& entry : o.Classpath)
        entry = absoluteFromHere(entry);
    return o;
}

std::string joinClasspath(const std::vector<std::string>& entries) {
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i)
            joined += ':';
        joined += entries[i];
    }
    return joined;
}

// The waiter hands the exit over through one slot so that it can always finish, even after run()
// has stopped listening: the game may run for hours after the launcher has gone.
struct exitSlot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<std::optional<Error>> result;  // set once: none inside = clean exit
};

// The slot the waiter fills, or none when no thread could be made for it: run() then looks for the
// exit itself at every tick, so that an early death is still reported and the child reaped. A game
// still running when run() returns then has nobody to reap it here, which only matters for as long as
// the launcher lives: it ends right after a started game.
std::shared_ptr<exitSlot> watchExit(pid_t pid, const exitWaiterStarter& startWaiter) {
    auto slot = std::make_shared<exitSlot>();
    try {
        startWaiter([pid, slot] {
            std::optional<Error> exitErr = waitProcess(pid);
            std::lock_guard<std::mutex> g(slot->lock);
            slot->result = std::move(exitErr);
            slot->ready.notify_all();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return slot;
}

// Where the game's stdout and stderr go: logs/game.log behind a byte-order mark, or the null device
// when the log cannot be made (the game must start all the same).
UniqueFd openGameLog(const std::string& gameDir, const std::string& logPath) {
    if (!mkdirAll(joinPath(gameDir, "logs"), 0755))
        return {};
    keepPrevious(logPath);
    auto fd = openFile(logPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!fd)
        return {};
    (void)writeAll(fd->get(), "\xEF\xBB\xBF", logPath);
    return std::move(*fd);
}

// A game without sound still plays: the player hears of it only in the launcher log.
void noteSound(const std::string& logText) {
    if (soundFailed(logText))
        logf("игра не смогла включить звук (OpenAL) и идёт без него");
}

std::unexpected<Error> earlyExitError(const Error& exitErr, const std::string& logPath) {
    for (const auto& line : tailLines(logPath, earlyExitTailLines))
        logf("  {}", line);
    std::string message =
        fmt::format("игра завершилась сразу после запуска: {} (подробности в {})", exitErr.message(), logPath);
    const std::string tail = gameLogTail(logPath);
    noteSound(tail);
    // The Java trace is English and long; one line saying what is wrong and what to do is what helps.
    if (auto why = diagnoseGameLog(tail, familyOf(readOsRelease())))
        message += "\n" + *why;
    return fail(Error::wrapping(exitErr, std::move(message)));
}

} // namespace

std::vector<std::string> gameArguments(const launchOptions& o, const std::string& uiJarPath, bool noIcon) {
    // One argument a line, as the game's command line reads.
    // clang-format off
    std::vector<std::string> args = {
        fmt::format("-Xmx{}M", o.MemoryMB),
        fmt::format("-Xms{}M", std::min(o.MemoryMB, initialHeapCapMB)),
        "-Djava.library.path=" + o.NativesDir,
        "-Dorg.lwjgl.librarypath=" + o.NativesDir,
        "-Dtarnwick.dir=" + o.GameDir,
        "-Duser.home=" + o.GameDir,
    };
    // clang-format on
    bool withWrapper = !uiJarPath.empty();
    std::vector<std::string> classpath = o.Classpath;
    if (withWrapper) {
        classpath.push_back(uiJarPath);
        if (noIcon)
            args.emplace_back("-Dtarnwick.icon=off");
    }
    args.emplace_back("-cp");
    args.push_back(joinClasspath(classpath));
    args.emplace_back(withWrapper ? bootWrapperClass : clientMainClass);
    args.push_back(o.Nickname);
    args.emplace_back("-");
    return args;
}

void startDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

Result<bool> run(const launchOptions& given, launchSwitches switches, const exitWaiterStarter& startWaiter) {
    const launchOptions o = anchored(given);

    std::string uiJarPath;
    if (switches.noWrapper) {
        logf("обёртка отключена ключом -nowrapper: игра заведёт внутри каталога свой .minecraft");
    } else {
        auto jar = ensureUIJar(o.GameDir);
        if (!jar)
            return fail(Error::prefixed("не смог подготовить launcher-ui.jar", jar.error()));
        uiJarPath = *jar;
        if (switches.noIcon)
            logf("иконка окна отключена ключом -noicon");
    }

    SpawnSpec spec;
    spec.program = o.Java;
    spec.args = gameArguments(o, uiJarPath, switches.noIcon);
    spec.workDir = o.GameDir;
    spec.env = withUTF8Locale(environmentWith("APPDATA", o.GameDir));
    spec.ownProcessGroup = true;

    auto devNullIn = openFile("/dev/null", O_RDONLY);
    if (!devNullIn)
        return fail(Error::prefixed("не смог запустить java", devNullIn.error()));
    spec.stdinFd = devNullIn->get();

    const std::string logPath = joinPath(o.GameDir, "logs", "game.log");
    UniqueFd gameLog = openGameLog(o.GameDir, logPath);
    UniqueFd devNullOut;
    if (gameLog) {
        spec.stdoutFd = spec.stderrFd = gameLog.get();
    } else if (auto sink = openFile("/dev/null", O_WRONLY)) {
        devNullOut = std::move(*sink);
        spec.stdoutFd = spec.stderrFd = devNullOut.get();
    }

    logf("запускаю игру: {} МБ памяти, игрок {}", o.MemoryMB, o.Nickname);
    auto pid = spawnProcess(spec);
    // The game writes through its own copies of these descriptors; ours are not needed any more.
    gameLog.reset();
    devNullOut.reset();
    devNullIn->reset();
    if (!pid)
        return fail(Error::prefixed("не смог запустить java", pid.error()));

    auto exited = watchExit(*pid, startWaiter);
    const bool polling = !exited;
    if (polling)
        exited = std::make_shared<exitSlot>();
    // Without a waiter the exit is looked for here; only this thread touches the slot then.
    auto lookForExit = [&] {
        if (polling && !exited->result) {
            if (auto ended = pollProcess(*pid))
                exited->result = std::move(*ended);
        }
    };

    using clock = std::chrono::steady_clock;
    const auto poll = std::max(timings().startPoll, Timings::ms(1));
    const auto deadline = clock::now() + timings().startWindow;
    auto nextTick = clock::now() + poll;
    std::unique_lock<std::mutex> lock(exited->lock);
    for (;;) {
        exited->ready.wait_until(lock, std::min(nextTick, deadline), [&] { return exited->result.has_value(); });
        auto now = clock::now();
        if (now >= nextTick || now >= deadline)
            lookForExit();
        if (exited->result) {
            std::optional<Error> exitErr = *exited->result;
            lock.unlock();
            if (exitErr)
                return earlyExitError(*exitErr, logPath);
            // A clean exit inside the window is no failure, but nothing is running either.
            return false;
        }
        if (now >= deadline) {
            noteSound(gameLogTail(logPath));
            return true;
        }
        if (now >= nextTick) {
            lock.unlock();
            bool up = gameWindowUp(logPath);
            lock.lock();
            if (up) {
                noteSound(gameLogTail(logPath));
                return true;
            }
            nextTick += poll;
            if (nextTick <= clock::now())
                nextTick = clock::now() + poll;
        }
    }
}

bool gameWindowUp(const std::string& logPath) {
    auto text = readFile(logPath);
    if (!text)
        return false;
    return text->find(gameWindowMarker) != std::string::npos;
}

std::vector<std::string> tailLines(const std::string& path, size_t n) {
    auto text = readFile(path);
    if (!text)
        return {};
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        std::string_view piece(text->data() + start, end - start);
        while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        if (!piece.empty())
            lines.emplace_back(piece);
        start = end + 1;
    }
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(n));
    return lines;
}
