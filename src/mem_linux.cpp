/*
 * Reads the machine's RAM and derives from it a suggested heap size and the bounds for a requested
 * one. A figure of 0 or less means unknown: suggestMemoryMB then falls back to a fixed value and
 * clampMemory leaves out the system reserve. The file path is the only shared state; it is copied
 * out under a mutex, so no lock is held while the file is read.
 */
#include "mem_linux.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "fileutil.hpp"
#include "text.hpp"

namespace {

constexpr int64_t heapLimitMB = 32768;
constexpr int64_t minimumMB = 512;
constexpr int64_t systemReserveMB = 512;
constexpr int64_t suggestionWithoutRamMB = 2048;
constexpr int64_t suggestionFloorMB = 1024;
constexpr int64_t suggestionCeilingMB = 4096;

std::mutex meminfoLock;
std::string meminfoPath = "/proc/meminfo";

std::string currentMeminfoPath() {
    std::lock_guard lock(meminfoLock);
    return meminfoPath;
}

} // namespace

void setMeminfoPathForTest(std::string path) {
    std::lock_guard lock(meminfoLock);
    meminfoPath = path.empty() ? "/proc/meminfo" : std::move(path);
}

// Read afresh at every call: the figure is cheap and a cached one would hide a changed fixture.
int64_t totalRAMMB() {
    auto text = readFile(currentMeminfoPath());
    if (!text)
        return 0;
    for (std::string_view line : splitAll(*text, '\n')) {
        if (!line.starts_with("MemTotal:"))
            continue;
        // "MemTotal: 16384000 kB" splits into label, number and unit; the number gives 16384000 /
        // 1024 = 16000.
        auto fields = splitFields(line);
        if (fields.size() < 2)
            return 0;
        std::string_view number = fields[1];
        bool negative = false;
        if (number.starts_with('+') || number.starts_with('-')) {
            negative = number[0] == '-';
            number.remove_prefix(1);
        }
        // from_chars alone would accept "-" and refuse "+"; the sign is taken above, digits only here.
        int64_t kib = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), kib);
        // Requiring end to reach the last character refuses "123x", and the second look for a
        // minus refuses "+-5", which from_chars would read as -5.
        if (number.empty() || number[0] == '-' || ec != std::errc() || end != number.data() + number.size())
            return 0;
        if (negative)
            kib = -kib;
        return kib / 1024;
    }
    return 0;
}

int64_t maxHeapLimitMB() { return heapLimitMB; }

int64_t suggestMemoryMB() {
    int64_t ram = totalRAMMB();
    int64_t limit = maxHeapLimitMB();
    if (ram <= 0)
        return std::min(suggestionWithoutRamMB, limit);
    // Half the RAM, held within the bounds: 16000 gives 8000 and is cut to 4096, 6000 gives 3000,
    // 1500 gives 750 and is raised to 1024.
    int64_t half = std::clamp(ram / 2, suggestionFloorMB, suggestionCeilingMB);
    return std::min(half, limit);
}

ClampedMemory clampMemory(int64_t mb) {
    if (mb < minimumMB)
        return {minimumMB, "меньше 512 МБ игра не запустится, поднял до 512"};
    if (mb > maxHeapLimitMB())
        return {maxHeapLimitMB(), "32-битная Java не адресует столько памяти, урезал до предела"};
    int64_t ram = totalRAMMB();
    // With 4000 of RAM a request for 3800 becomes 3488. With 900 the reserve would leave 388, so
    // the minimum of 512 wins.
    if (ram > 0 && mb > ram - systemReserveMB)
        return {std::max(ram - systemReserveMB, minimumMB), "оставил запас для системы"};
    return {mb, ""};
}
