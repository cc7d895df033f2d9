#pragma once
// Starting the game and watching it come up.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct launchOptions {
    std::string Java;
    std::string GameDir;
    std::string NativesDir;
    std::vector<std::string> Classpath;
    std::string Nickname;
    int64_t MemoryMB = 0;
};

// The two command-line switches that shape the game's command line.
struct launchSwitches {
    bool noWrapper = false;
    bool noIcon = false;
};

// The marker the boot wrapper prints once the game window exists (42 bytes of UTF-8).
inline constexpr std::string_view gameWindowMarker = "tarnwick: окно игры открыто";

// The exact Java argument list (without the program itself) that run() starts. An empty uiJarPath
// means the client is started directly, without the boot wrapper; noIcon only counts with the wrapper.
std::vector<std::string> gameArguments(const launchOptions& o, const std::string& uiJarPath, bool noIcon);
// Starts the thread that waits for the game's exit, detached: the game may outlive run(). A thread
// that cannot be made throws std::system_error, as std::thread's constructor does.
using exitWaiterStarter = std::function<void(std::function<void()> waiter)>;
void startDetachedThread(std::function<void()> body);

// Starts the game; the switches come from the command line. True when the game is up (its window
// shown, or still running at the end of the start window), false when it ended cleanly within it.
Result<bool> run(const launchOptions& o, launchSwitches switches,
                 const exitWaiterStarter& startWaiter = startDetachedThread);
bool gameWindowUp(const std::string& logPath);
std::vector<std::string> tailLines(const std::string& path, size_t n);
