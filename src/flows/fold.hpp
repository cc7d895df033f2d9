#pragma once
// Folding the client's stray data folders back into the game directory.

#include <string>

// Moves what the client saved in its nested data folders up into gameDir; never fails, says what it
// left behind.
void foldStrayGameDir(const std::string& gameDir);
