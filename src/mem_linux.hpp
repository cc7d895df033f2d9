#pragma once
// Memory sizing for the game (MB): the machine's RAM from /proc/meminfo, a suggestion and the bounds.

#include <cstdint>
#include <string>

int64_t totalRAMMB();
// Tests point the RAM figure at a fixture file (empty: back to /proc/meminfo).
void setMeminfoPathForTest(std::string path);
int64_t maxHeapLimitMB();
int64_t suggestMemoryMB();
struct ClampedMemory {
    int64_t mb;
    std::string note;  // empty when the value was taken as it is
};
ClampedMemory clampMemory(int64_t mb);
