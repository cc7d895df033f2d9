#pragma once
// The bridge to the window program: its process, the line protocol and the request tasks.

#include <string>

#include "config.hpp"
#include "error.hpp"
#include "launch.hpp"

Status runSwingUI(Config& config, const std::string& javaPath, launchSwitches switches);
void handleUICommand(Config& config, const std::string& line, launchSwitches switches);
void runTask(Config& config, bool verify, launchSwitches switches);
