#pragma once
// Memory sizing for the game (MB): the machine's RAM from /proc/meminfo, a suggestion and the bounds.

#include <cstdint>
#include <string>

// Where the machine's RAM figure is read; every reader below takes the file as a parameter (tests
// give a fixture).
inline constexpr char kMeminfoPath[] = "/proc/meminfo";

// The MemTotal figure of the meminfo file, read afresh at every call; 0 when there is none.
int64_t totalRAMMB(const std::string& meminfoPath);
int64_t maxHeapLimitMB();
int64_t suggestMemoryMB(const std::string& meminfoPath);
struct ClampedMemory {
    int64_t mb;
    std::string note;  // empty when the value was taken as it is
};
ClampedMemory clampMemory(int64_t mb, const std::string& meminfoPath);
