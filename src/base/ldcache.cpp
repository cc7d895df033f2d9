/*
 * Turns the loader's binary cache into a list of entries. The file is read whole, up to a size
 * limit, and the magic at its front selects the layout; a current table is decoded by the same
 * code whether it starts the file or follows an old table. Counts and string offsets come from the
 * file itself, so they are checked against its size before use, and one bad entry fails the whole
 * parse.
 */
#include "ldcache.hpp"

#include <cstring>

#include "fileutil.hpp"

namespace {

constexpr std::string_view oldMagic = "ld.so-1.7.0";
constexpr std::string_view currentMagic = "glibc-ld.so.cache1.1";
constexpr size_t oldHeaderSize = 16;  // magic, padding to 12, entry count
constexpr size_t oldEntrySize = 12;   // flags, name offset, path offset
constexpr size_t currentHeaderSize = 48;
constexpr size_t currentEntrySize = 24;  // flags, name, path, OS version, hwcap
constexpr int32_t flagTypeMask = 0x00ff;
constexpr int32_t flagLibc6 = 0x0003;
constexpr int32_t flagRequiredMask = 0xff00;
constexpr int32_t flagX8664Lib64 = 0x0300;
constexpr size_t maxCacheBytes = 64 << 20;

// Uses memcpy because a field need not be aligned in the buffer. It checks no bounds: callers
// first make sure the field lies inside bytes.
template <class T>
T cacheField(std::string_view bytes, size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// A NUL-ended string at base + off, all inside the file.
Result<std::string> stringAt(std::string_view bytes, size_t base, uint32_t off, std::string_view name) {
    // Testing base first keeps the subtraction from wrapping. With 100 bytes and base 40, offset
    // 59 is the last one accepted.
    if (base > bytes.size() || off >= bytes.size() - base)
        return failf("{}: ссылка на строку за концом файла", name);
    const size_t start = base + off;
    const size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos)
        return failf("{}: строка без конца", name);
    return std::string(bytes.substr(start, end - start));
}

// The current table starting at offset at; its strings are counted from its own start.
Result<std::vector<ldCacheEntry>> currentTable(std::string_view bytes, size_t at, std::string_view name) {
    // Needs at <= bytes.size(), or the subtraction wraps; both calls in parseLdCache ensure it.
    if (bytes.size() - at < currentHeaderSize)
        return failf("{}: заголовок обрезан", name);
    const auto count = cacheField<uint32_t>(bytes, at + 20);
    // Dividing avoids an overflowing product and also bounds the reserve below: 120 bytes hold
    // (120 - 48) / 24 = 3 entries, so a count of 4 is refused.
    if (count > (bytes.size() - at - currentHeaderSize) / currentEntrySize)
        return failf("{}: записей больше, чем помещается в файле", name);
    std::vector<ldCacheEntry> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t e = at + currentHeaderSize + i * currentEntrySize;
        ldCacheEntry entry;
        entry.flags = cacheField<int32_t>(bytes, e);
        TRY_ASSIGN(entry.name, stringAt(bytes, at, cacheField<uint32_t>(bytes, e + 4), name));
        TRY_ASSIGN(entry.path, stringAt(bytes, at, cacheField<uint32_t>(bytes, e + 8), name));
        entry.hwcap = cacheField<uint64_t>(bytes, e + 16);
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

// Both flag bytes must match exactly: 0x0303 passes, 0x0003 does not.
bool isX8664Entry(const ldCacheEntry& e) {
    return (e.flags & flagTypeMask) == flagLibc6 && (e.flags & flagRequiredMask) == flagX8664Lib64;
}

Result<ldCache> parseLdCache(std::string_view bytes, std::string_view name) {
    ldCache cache;
    if (bytes.starts_with(currentMagic)) {
        cache.format = ldCacheFormat::current;
        TRY_ASSIGN(cache.entries, currentTable(bytes, 0, name));
        return cache;
    }
    if (!bytes.starts_with(oldMagic))
        return failf("{}: неизвестный формат кэша загрузчика", name);
    if (bytes.size() < oldHeaderSize)
        return failf("{}: заголовок обрезан", name);
    const auto count = cacheField<uint32_t>(bytes, 12);
    if (count > (bytes.size() - oldHeaderSize) / oldEntrySize)
        return failf("{}: записей больше, чем помещается в файле", name);
    // Three old entries end at 16 + 3 * 12 = 52, so a current table would start at 56.
    const size_t oldEnd = oldHeaderSize + size_t(count) * oldEntrySize;
    // The current table, when present, follows the old one at the next 8-byte boundary.
    const size_t currentAt = (oldEnd + 7) & ~size_t(7);
    // Rounding up can pass the end of the file, where substr would throw, so the size is tested
    // first.
    if (currentAt <= bytes.size() && bytes.substr(currentAt).starts_with(currentMagic)) {
        cache.format = ldCacheFormat::combined;
        TRY_ASSIGN(cache.entries, currentTable(bytes, currentAt, name));
        return cache;
    }
    cache.format = ldCacheFormat::old;
    cache.entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t e = oldHeaderSize + i * oldEntrySize;
        ldCacheEntry entry;
        entry.flags = cacheField<int32_t>(bytes, e);
        // Old-layout offsets count from the end of the entry table, not from the start of the
        // file.
        TRY_ASSIGN(entry.name, stringAt(bytes, oldEnd, cacheField<uint32_t>(bytes, e + 4), name));
        TRY_ASSIGN(entry.path, stringAt(bytes, oldEnd, cacheField<uint32_t>(bytes, e + 8), name));
        cache.entries.push_back(std::move(entry));
    }
    return cache;
}

Result<ldCache> readLdCache(const std::string& path) {
    TRY_ASSIGN(std::string bytes, readFileAtMost(path, maxCacheBytes));
    return parseLdCache(bytes, path);
}
