// The bridge to the window program: it runs LauncherUI on the installed runtime, feeds it settings,
// log lines and progress over its standard input, and acts on the player's requests that arrive on
// its standard output. All logic stays here; the window only shows and asks.

#include "bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fileutil.hpp"
#include "launcherlog.hpp"
#include "memory.hpp"
#include "output.hpp"
#include "play.hpp"
#include "prepare.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "release.hpp"
#include "timings.hpp"
#include "uijar.hpp"
#include "uilines.hpp"

namespace {

// The reader task writes the record (SET) while a request task reads it. Every access from the
// bridge goes through this lock, and a task works on a copy taken at its start: the copy can never
// hold a half-written name, and a SET that the reader handled before PLAY is already in it.
std::mutex configLock;

Config configSnapshot(const Config& config) {
    std::lock_guard lock(configLock);
    return config;
}

void applySettings(Config& config, const uiCommand& cmd, const std::string& meminfoPath) {
    std::optional<int64_t> memory;
    if (cmd.memoryMB) {
        auto chosen = clampMemory(*cmd.memoryMB, meminfoPath);
        if (!chosen.note.empty())
            logf("память: {} МБ — {}", chosen.mb, chosen.note);
        memory = chosen.mb;
    }
    Config toSave;
    {
        std::lock_guard lock(configLock);
        // The window has trimmed the name; an empty one means "keep what is stored".
        if (!cmd.name.empty())
            config.Nickname = std::string(cmd.name);
        if (memory)
            config.MemoryMB = *memory;
        toSave = config;
    }
    // Only the reader writes the record, so saving a copy outside the lock cannot lose an update.
    (void)toSave.save();
}

void startTask(Config& config, bool verify, launchSwitches switches) {
    try {
        std::thread(runTask, std::ref(config), verify, switches).detach();
    } catch (const std::exception&) {
        // No thread to run it on: the request is dropped like one that arrives while busy.
    }
}

void readLoop(int fd, Config& config, launchSwitches switches, const WindowHost& host) {
    uiLineReader lines;
    auto act = [&](const std::string& line) { handleUICommand(config, line, switches, host); };
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            break;
        // After an over-long line nothing more is acted on, but the window's output is still read and
        // dropped: a window blocked on a full pipe would never see its QUIT or end.
        lines.feed(std::string_view(chunk, size_t(n)), act);
    }
    lines.finish(act);
}

// host is a copy: the reader may outlive runSwingUI (see readerWait there).
void readerTask(int fd, Config& config, launchSwitches switches, WindowHost host,
                std::shared_ptr<std::promise<void>> ended) {
    UniqueFd owned(fd);
    try {
        readLoop(fd, config, switches, host);
    } catch (const std::exception&) {
        // Treated like a read error: the reader stops without a word.
    }
    ended->set_value();
}

// A bare "exit status 1" tells a player nothing: say which program failed and where its own words
// went (the window's standard error is the launcher log). A window that was on the screen and then
// failed did start, so it is not called a failed start.
Error windowFailure(const Error& exitErr, const ConsoleRelease& console) {
    std::string what = console.released() ? "окно лаунчера закрылось с ошибкой" : "окно лаунчера не запустилось";
    std::string log = console.log().path();
    if (log.empty())
        return Error::prefixed(what, exitErr);
    return Error::wrapping(exitErr, fmt::format("{}: {} (подробности в {})", what, exitErr.message(), log));
}

// Window lines are small and flushed one by one; 4096 bytes hold any ordinary line whole.
constexpr size_t windowBufferBytes = 4096;

} // namespace

Status runSwingUI(Config& config, const std::string& javaPath, launchSwitches switches, const WindowHost& host) {
    TRY_ASSIGN(auto jar, ensureUIJar(config.GameDir));

    int toChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return failErrno("pipe");
    UniqueFd childStdin(toChild[0]);
    UniqueFd windowInput(toChild[1]);
    int fromChild[2];
    if (::pipe2(fromChild, O_CLOEXEC) != 0)
        return failErrno("pipe");
    UniqueFd windowOutput(fromChild[0]);
    UniqueFd childStdout(fromChild[1]);

    // The window's Java errors belong in the launcher log, next to the launcher's own lines.
    int sink = host.console.log().open(config.GameDir);

    SpawnSpec spec;
    spec.program = javaPath;
    spec.args = {"-Xmx128M", "-cp", jar, "LauncherUI"};
    spec.stdinFd = childStdin.get();
    spec.stdoutFd = childStdout.get();
    spec.stderrFd = sink >= 0 ? sink : currentStderrFd();
    spec.env = withUTF8Locale(launcherEnvironment());
    spec.ownProcessGroup = true;
    auto pid = spawnProcess(spec);
    // Our copies of the child's ends must go, or the reader would never see the window's end.
    childStdin.reset();
    childStdout.reset();
    if (!pid)
        return fail(Error::prefixed("не смог открыть окно", pid.error()));

    BufferedWriter writer(windowInput.get(), windowBufferBytes);
    uiAttach(&writer);
    // Declared after the writer, so the channel is detached before the writer and its pipe go away.
    struct DetachChannel {
        ~DetachChannel() { uiDetach(); }
    } detachOnExit;

    {
        auto shown = configSnapshot(config);
        uiSend("CFG|{}|{}|{}|{}", shown.Nickname, shown.MemoryMB, totalRAMMB(host.meminfoPath), maxHeapLimitMB());
    }
    // The greeting is for the window only; the console has nothing to read there.
    uiSend("LOG|Готов к запуску. Проверьте имя и объём памяти.");

    auto ended = std::make_shared<std::promise<void>>();
    auto readerEnded = ended->get_future();
    int readFd = windowOutput.release();
    try {
        std::thread(readerTask, readFd, std::ref(config), switches, host, ended).detach();
    } catch (const std::exception&) {
        ::close(readFd);
        ended->set_value();
    }

    auto exitErr = waitProcess(*pid);
    // The reader normally ends with the window's output; a grandchild holding the pipe must not keep
    // the launcher waiting for it.
    readerEnded.wait_for(timings().readerWait);
    if (exitErr)
        return fail(windowFailure(*exitErr, host.console));
    return {};
}

void handleUICommand(Config& config, const std::string& line, launchSwitches switches, const WindowHost& host) {
    const uiCommand cmd = parseUICommand(line);
    switch (cmd.kind) {
    case uiCommand::Kind::Set: applySettings(config, cmd, host.meminfoPath); break;
    case uiCommand::Kind::Play: startTask(config, false, switches); break;
    case uiCommand::Kind::Verify: startTask(config, true, switches); break;
    case uiCommand::Kind::Ready: host.console.release(configSnapshot(config).GameDir); break;
    case uiCommand::Kind::Ignored: break;
    }
}

void runTask(Config& config, bool verify, launchSwitches switches) {
    if (!runState().begin())
        return;
    uiSend("STATE|1|0");
    const Config settings = configSnapshot(config);

    std::optional<Error> err;
    try {
        Status done;
        if (verify)
            done = verifyAll(settings);
        else if (settings.Nickname.empty())
            done = fail("не указано имя игрока");
        else
            done = playFlow(settings, switches);
        if (!done)
            err = done.error();
    } catch (const std::exception& e) {
        // Every begin needs its finish, or the window's buttons would stay disabled for good.
        err = Error(e.what());
    }
    runState().finish(err);

    if (!err && !verify && runState().playing()) {
        uiSend("STAGE|игра запущена — закрываю лаунчер");
        uiSend("QUIT");
        std::this_thread::sleep_for(timings().quitDelay);
        // The game runs on in its own process group; nothing of ours is left worth cleaning up.
        ::_exit(0);
    }
    uiSend("STATE|0|0");
}
