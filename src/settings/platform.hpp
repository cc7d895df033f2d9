#pragma once
// Where the game directory is when nobody chose one.

#include <string>

// .tarnwick in the home directory.
std::string defaultGameDir();
