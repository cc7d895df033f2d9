#pragma once
// The three modes the entry point chooses between (verify, console, window).

#include "config.hpp"

[[noreturn]] void runVerifyMode(Config& config);
[[noreturn]] void runConsoleMode(Config& config, bool memoryDecided);
[[noreturn]] void runWindowMode(Config& config);
