// Releasing the terminal once the window is on the screen: output into the launcher log, hang-ups
// ignored, and a terminal emulator that was opened only for this launch closed.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "release.hpp"

#include "fileutil.hpp"
#include "launcherlog.hpp"
#include "output.hpp"
#include "procfs.hpp"

namespace {

// comm holds at most 15 characters, so long program names appear cut ("gnome-terminal-").
constexpr std::array<std::string_view, 23> terminalNames = {
    "gnome-terminal-", "gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal",   "lxterminal",
    "xterm",           "uxterm",         "urxvt",   "rxvt",           "alacritty",       "kitty",
    "terminator",      "tilix",          "st",      "qterminal",      "deepin-terminal", "foot",
    "wezterm-gui",     "sakura",         "guake",   "yakuake",        "x-terminal-emul",
};

// A launcher started from a desktop entry has no terminal near it; six steps reach any shell and
// emulator that started it by hand without wandering up to the session manager.
constexpr int maxWalkSteps = 6;

std::string procFile(const std::string& procRoot, int pid, std::string_view rest) {
    return fmt::format("{}/{}/{}", procRoot, pid, rest);
}

bool isTerminalEmulator(std::string_view comm) {
    for (auto name : terminalNames)
        if (name == comm)
            return true;
    return false;
}

} // namespace

std::string procComm(int pid, const std::string& procRoot) {
    auto text = readFile(procFile(procRoot, pid, "comm"));
    if (!text)
        return {};
    return std::string(commName(*text));
}

int procPPID(int pid, const std::string& procRoot) {
    auto text = readFile(procFile(procRoot, pid, "stat"));
    if (!text)
        return 0;
    return statParentPid(*text);
}

ChildCount procChildCount(int pid, const std::string& procRoot) {
    auto text = readFile(procFile(procRoot, pid, fmt::format("task/{}/children", pid)));
    if (!text)
        return {0, false};
    return {childrenCount(*text), true};
}

namespace {

void closeLinuxTerminal(const std::string& procRoot) {
    int pid = int(::getppid());
    for (int step = 0; step < maxWalkSteps && pid > 1; ++step) {
        if (isTerminalEmulator(procComm(pid, procRoot))) {
            // An emulator with a second tab or window still serves the player: leave it open.
            auto children = procChildCount(pid, procRoot);
            if (children.ok && children.count <= 1)
                (void)::kill(pid, SIGTERM);
            return;
        }
        pid = procPPID(pid, procRoot);
    }
}

void detachConsole(const std::string& procRoot) {
    // Closing the emulator hangs up its terminal; the launcher has to outlive that.
    ::signal(SIGHUP, SIG_IGN);
    closeLinuxTerminal(procRoot);
}

} // namespace

void ConsoleRelease::release(const std::string& gameDir) {
    // Later callers wait here until the first release is complete, then find it done.
    std::lock_guard lock(releaseLock_);
    if (released_.load())
        return;
    int sink = log_.open(gameDir);
    if (sink >= 0)
        setOutputStreams(sink, sink);
    released_.store(true);
    detachConsole(procRoot_);
}
