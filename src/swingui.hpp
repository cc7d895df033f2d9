#pragma once
// The bridge to the window program: its process, the line protocol and the request tasks.

#include <string>

#include "config.hpp"
#include "error.hpp"

Status runSwingUI(Config& config, const std::string& javaPath);
void handleUICommand(Config& config, const std::string& line);
void runTask(Config& config, bool verify);
