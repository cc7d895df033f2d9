/*
 * Turns the machine's RAM figure into a suggested heap size and corrects a requested one. Both
 * read the figure through totalRAMMB, where 0 means unknown and switches off the rules that depend
 * on RAM.
 */
#include "memory.hpp"

#include <algorithm>
#include <string>

#include "fileutil.hpp"
#include "procfs.hpp"

namespace {

constexpr int64_t heapLimitMB = 32768;
constexpr int64_t minimumMB = 512;
constexpr int64_t systemReserveMB = 512;
constexpr int64_t suggestionWithoutRamMB = 2048;
constexpr int64_t suggestionFloorMB = 1024;
constexpr int64_t suggestionCeilingMB = 4096;

} // namespace

// Read afresh at every call: the figure is cheap and a cached one would hide a changed fixture.
int64_t totalRAMMB(const std::string& meminfoPath) {
    auto text = readFile(meminfoPath);
    if (!text)
        return 0;
    return meminfoTotalMB(*text);
}

int64_t maxHeapLimitMB() { return heapLimitMB; }

int64_t suggestMemoryMB(const std::string& meminfoPath) {
    int64_t ram = totalRAMMB(meminfoPath);
    int64_t limit = maxHeapLimitMB();
    if (ram <= 0)
        return std::min(suggestionWithoutRamMB, limit);
    // Half the RAM, held between floor and ceiling: 6000 gives 3000, 1500 gives 1024 and 16384
    // gives 4096.
    int64_t half = std::clamp(ram / 2, suggestionFloorMB, suggestionCeilingMB);
    return std::min(half, limit);
}

// The first rule that applies decides both the value and its note.
ClampedMemory clampMemory(int64_t mb, const std::string& meminfoPath) {
    if (mb < minimumMB)
        return {minimumMB, "меньше 512 МБ игра не запустится, поднял до 512"};
    if (mb > maxHeapLimitMB())
        return {maxHeapLimitMB(), "32-битная Java не адресует столько памяти, урезал до предела"};
    int64_t ram = totalRAMMB(meminfoPath);
    // With 8192 MB of RAM a request for 8000 becomes 7680. The max keeps a small machine from
    // falling below the minimum.
    if (ram > 0 && mb > ram - systemReserveMB)
        return {std::max(ram - systemReserveMB, minimumMB), "оставил запас для системы"};
    return {mb, ""};
}
