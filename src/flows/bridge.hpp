#pragma once
// The bridge to the window program: its process, the line protocol and the request tasks.

#include <string>

#include "config.hpp"
#include "error.hpp"
#include "launch.hpp"
#include "release.hpp"

// What the bridge acts on besides the settings: the terminal it releases when the window says READY
// (and whose launcher log takes the window's errors), and the file it reads the machine's RAM from.
// Window mode passes its own for the process; tests pass fresh ones and fixtures.
struct WindowHost {
    ConsoleRelease& console;
    std::string meminfoPath;
};

Status runSwingUI(Config& config, const std::string& javaPath, launchSwitches switches, const WindowHost& host);
void handleUICommand(Config& config, const std::string& line, launchSwitches switches, const WindowHost& host);
void runTask(Config& config, bool verify, launchSwitches switches);
