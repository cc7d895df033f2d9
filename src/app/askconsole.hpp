#pragma once
// The console dialogue of -nogui: asks the terminal for whatever of name and memory is missing.

#include <optional>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

// Fills Nickname and MemoryMB of config (asking only when stdin is a person at a terminal), bounds the
// memory and saves the settings. memoryDecided: -mem or launcher.json already chose the memory.
Status askConsole(Config& config, bool memoryDecided);

// A decimal integer with an optional sign that fits in 64 bits; none otherwise.
std::optional<int64_t> parseMemoryAnswer(std::string_view text);
