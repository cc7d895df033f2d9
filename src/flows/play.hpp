#pragma once
// The play flow of console and window mode.

#include "config.hpp"
#include "error.hpp"
#include "launch.hpp"

// Fold, prepare, server entry, start.
Status playFlow(const Config& config, launchSwitches switches);
