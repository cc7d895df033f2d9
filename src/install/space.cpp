/*
 * Estimates how many bytes an installation still lacks and compares them with what the file system
 * offers. spaceNeeded starts from a fixed reserve and adds the parts not yet in place;
 * checkFreeSpaceWith measures through its probe and turns a shortfall into an error. When nothing
 * can be measured, the check passes.
 */
#include "space.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include "paths.hpp"

namespace {

bool canStat(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0;
}

// Sizes come from a server document: a sum that would overflow stays at the largest value, which no
// disk has free, so the check still refuses.
int64_t addSaturating(int64_t a, int64_t b) {
    int64_t sum = 0;
    // An int64 sum overflows only when both operands have the same sign, so the sign of b alone
    // tells the direction.
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? INT64_MIN : INT64_MAX;
    return sum;
}

} // namespace

std::optional<int64_t> freeSpace(const std::string& path) {
    struct statfs fs = {};
    if (::statfs(path.c_str(), &fs) != 0)
        return std::nullopt;
    return int64_t(fs.f_bavail) * int64_t(fs.f_bsize);
}

int64_t unpackingNeed(int64_t archiveSize) {
    int64_t need = 0;
    if (__builtin_mul_overflow(archiveSize, int64_t(4), &need))
        return archiveSize < 0 ? INT64_MIN : INT64_MAX;
    return need;
}

int64_t spaceNeeded(const std::string& gameDir, const Manifest& manifest, bool javaInPlace) {
    int64_t need = kSpaceReserve;
    if (const manifestEntry* java = javaEntry(manifest); java && !javaInPlace)
        need = addSaturating(need, unpackingNeed(java->Size));
    if (manifest.Client) {
        struct stat st = {};
        std::string jar = joinPath(gameDir, "client", entryFileName(*manifest.Client));
        // Size alone decides here, without a hash: a missing jar or one of another length counts
        // in full, never as a difference.
        if (::stat(jar.c_str(), &st) != 0 || int64_t(st.st_size) != manifest.Client->Size)
            need = addSaturating(need, manifest.Client->Size);
    }
    if (!canStat(joinPath(gameDir, "assets/objects")))
        need = addSaturating(need, kAssetStoreEstimate);
    return need;
}

Status checkFreeSpaceWith(const std::string& gameDir, const Manifest& manifest, bool javaInPlace,
                          const FreeSpaceProbe& probe) {
    // A game directory that does not exist yet lives on the file system of its nearest existing ancestor.
    std::string dir = gameDir;
    // With gameDir /home/u/games/x and only /home/u present, the loop climbs twice and probes
    // /home/u. A directory that is its own parent ends the climb.
    while (!canStat(dir)) {
        std::string parent = dirName(dir);
        if (parent == dir)
            return {};
        dir = parent;
    }
    std::optional<int64_t> available = probe(dir);
    if (!available)
        return {};
    int64_t need = spaceNeeded(gameDir, manifest, javaInPlace);
    // The comparison is in bytes, the message in whole MiB rounded down: the bare reserve of
    // 52428800 prints as 50. A shortfall under one MiB can therefore show two equal figures.
    if (*available < need)
        return failf("на диске мало места: свободно {} МБ, а нужно около {} МБ — освободите место и запустите снова",
                     *available / 1048576, need / 1048576);
    return {};
}

Status checkFreeSpace(const std::string& gameDir, const Manifest& manifest, bool javaInPlace) {
    return checkFreeSpaceWith(gameDir, manifest, javaInPlace, freeSpace);
}
