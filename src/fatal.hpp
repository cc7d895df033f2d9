#pragma once
// How the launcher ends on an error it cannot go on from.

#include "error.hpp"

// Reports a fatal error and ends the process with status 1.
[[noreturn]] void fatal(const Error& err);
// The same with the console's state supplied: after the release nobody is asked to press Enter.
[[noreturn]] void fatalWith(const Error& err, bool consoleReleased);
