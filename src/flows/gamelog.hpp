#pragma once
// What the end of the game's log says about why the game did not come up, in one line for the player.

#include <optional>
#include <string>
#include <string_view>

#include "distro.hpp"

// The cause and the remedy, or none when the log shows nothing known. family shapes the install
// command for a missing library.
std::optional<std::string> diagnoseGameLog(std::string_view logText, distroFamily family);
// Whether the game said it cannot play sound (it goes on without).
bool soundFailed(std::string_view logText);
// The last bytes of the game log (the whole of a short one): a stack trace ends far below its cause.
std::string gameLogTail(const std::string& logPath);
