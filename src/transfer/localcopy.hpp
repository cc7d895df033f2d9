#pragma once
// Installing a file from another file on this machine (the legacy copies of assets).

#include <string>

#include "error.hpp"

// Copies a local file into place through a part file, as a download would put it there. The source is
// opened before the destination's lock is taken; the bytes go from file to file inside the kernel where
// it can.
Status copyFile(const std::string& src, const std::string& dst);
