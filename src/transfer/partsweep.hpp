#pragma once
// The sweep of part files that a killed or crashed run left beside the files it was installing.

#include <string>
#include <string_view>

// Removes part files older than an hour under the seven download directories and logs the count.
void sweepPartials(const std::string& gameDir);
// "x.part" or "x.part-<anything>", judged by the last ".part" in the name.
bool partialName(std::string_view name);
