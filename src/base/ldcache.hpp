#pragma once
// The dynamic loader's cache, /etc/ld.so.cache, in the three layouts glibc has written: the old one
// ("ld.so-1.7.0"), the current one ("glibc-ld.so.cache1.1"), and the combined file that glibc up to
// 2.31 wrote by default, the old table with the current one behind it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

enum class ldCacheFormat { old, combined, current };

struct ldCacheEntry {
    std::string name;  // the soname, as a program's DT_NEEDED names it
    std::string path;
    int32_t flags = 0;
    uint64_t hwcap = 0;  // only the current layout carries it
};

struct ldCache {
    ldCacheFormat format = ldCacheFormat::current;
    std::vector<ldCacheEntry> entries;  // in file order (the loader takes the first match)
};

// The loader's own flags for a 64-bit x86-64 glibc library.
bool isX8664Entry(const ldCacheEntry& e);

// From the combined layout the current table is read, as the loader does.
Result<ldCache> parseLdCache(std::string_view bytes, std::string_view name);
Result<ldCache> readLdCache(const std::string& path);
