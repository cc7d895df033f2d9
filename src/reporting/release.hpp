#pragma once
// The release of the terminal once the window is on the screen, and the walk up the process tree
// that finds a terminal emulator to close.

#include <atomic>
#include <mutex>
#include <string>

#include "launcherlog.hpp"

// Where the process files are read; every reader below takes the root as a parameter (tests give a
// stand-in tree).
inline constexpr char kProcRoot[] = "/proc";

// The terminal of one window session. Window mode makes one for the process and hands it to the
// bridge; the bridge's reader task releases it when the window says READY.
class ConsoleRelease {
public:
    explicit ConsoleRelease(std::string procRoot) : procRoot_(std::move(procRoot)) {}

    // Output into logs/launcher.log, SIGHUP ignored, a lone terminal closed. Once; a second caller
    // waits for the first and then does nothing.
    void release(const std::string& gameDir);
    // True once release has moved the output into the launcher log: nobody is at a terminal.
    bool released() const { return released_.load(); }
    // The launcher log the release moves the output into; the window's errors go there from the start.
    LogSink& log() { return log_; }

private:
    std::string procRoot_;
    LogSink log_;
    std::mutex releaseLock_;
    // Set once, after the output has moved, and read without the lock by whoever reports a fatal error.
    std::atomic<bool> released_{false};
};

std::string procComm(int pid, const std::string& procRoot);
int procPPID(int pid, const std::string& procRoot);
struct ChildCount {
    int count;
    bool ok;
};
ChildCount procChildCount(int pid, const std::string& procRoot);
