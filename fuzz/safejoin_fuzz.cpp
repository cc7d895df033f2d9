// Archive entry names against the destination guard: whatever the name and the strip count, an
// entry is either refused or lands strictly inside the destination, lexically.
//
// Input: byte 0 picks the strip count, byte 1 the destination, the rest is the entry name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive.hpp"
#include "pathguard.hpp"
#include "paths.hpp"

namespace {

void check(bool ok, const char* what, const std::string& dir, const std::string& name) {
    if (ok)
        return;
    // The byte count is printed because %s stops at the first NUL, which a fuzzed name may
    // contain.
    std::fprintf(stderr, "violated: %s (dir \"%s\", name of %zu bytes \"%s\")\n", what, dir.c_str(), name.size(),
                 name.c_str());
    std::abort();
}

// Splits on '/' and also reports "." and empty elements, so "a//b", "a/" and "" all return true.
bool hasDotDotElement(const std::string& rel) {
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        std::string elem = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (elem == ".." || elem == "." || elem.empty())
            return true;
        if (slash == std::string::npos)
            return false;
        // After a trailing slash start equals rel.size(), where substr still works and yields the
        // empty last element.
        start = slash + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const char* const dirs[] = {
        "/d", "/tmp/game/runtime/linux-x64", "rel/d", "d/", "/a/../b", "/", "", ".", "//x//y/", "/d/.."};
    // The signed remainder keeps its sign, so strip runs from -3 to 3: byte 0xFE is -2 and stays
    // -2.
    int strip = int(int8_t(data[0])) % 4;
    std::string dir = dirs[data[1] % (sizeof dirs / sizeof dirs[0])];
    std::string raw(reinterpret_cast<const char*>(data + 2), size - 2);

    std::string name = stripComponents(raw, strip);
    // Drops one leading "./" at most: "././a" becomes "./a".
    std::string unprefixed = raw.size() >= 2 && raw.compare(0, 2, "./") == 0 ? raw.substr(2) : raw;
    // The size test must come first, or the subtraction would wrap and compare would throw.
    check(unprefixed.size() >= name.size() &&
              unprefixed.compare(unprefixed.size() - name.size(), name.size(), name) == 0,
          "stripping keeps a suffix of the name", dir, raw);
    if (strip <= 0)
        check(name == unprefixed, "no strip drops only ./", dir, raw);

    auto target = safeJoin(dir, name);
    if (!target) {
        // The refusal quotes the stripped name, not the raw one.
        check(target.error().message() == "подозрительный путь в архиве: " + name, "refusal message", dir, name);
        return 0;
    }
    std::string root = cleanPath(dir);
    const std::string& t = *target;
    // Testing the separator rejects siblings sharing a prefix: for root "/d", "/dx/y" has 'x' at
    // index 2. The length test keeps that index and the later substr in range.
    check(t.size() > root.size() + 1 && t.compare(0, root.size(), root) == 0 && t[root.size()] == '/',
          "result strictly below the destination", dir, name);
    check(cleanPath(t) == t, "result is clean", dir, name);
    check(t.find('\0') == std::string::npos, "no NUL in a path", dir, name);
    check(!hasDotDotElement(t.substr(root.size() + 1)), "no . or .. or empty element below the root", dir, name);
    return 0;
}
