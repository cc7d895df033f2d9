#pragma once
// servers.dat: the game's server list.

#include <string>

#include "error.hpp"
#include "nbt.hpp"

Result<nbtCompound> readServersDat(const std::string& path);
Status writeServersDat(const std::string& path, const nbtCompound& root);
// "added", "renamed" or "".
Result<std::string> ensureServerEntry(const std::string& gameDir, const std::string& name, const std::string& host);
