#pragma once
// The three modes the entry point chooses between (verify, console, window).

#include "config.hpp"
#include "launch.hpp"

[[noreturn]] void runVerifyMode(Config& config);
[[noreturn]] void runConsoleMode(Config& config, bool memoryDecided, launchSwitches switches);
[[noreturn]] void runWindowMode(Config& config, launchSwitches switches);
