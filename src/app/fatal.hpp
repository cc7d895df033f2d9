#pragma once
// How the launcher ends on an error it cannot go on from.

#include "error.hpp"

// Reports a fatal error and ends the process with status 1. After the console's release (window mode)
// nobody is asked to press Enter.
[[noreturn]] void fatal(const Error& err, bool consoleReleased = false);
