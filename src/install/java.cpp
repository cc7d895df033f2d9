#include "java.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "archive.hpp"
#include "atomicfile.hpp"
#include "download.hpp"
#include "fileutil.hpp"
#include "keptmanifest.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "space.hpp"
#include "text.hpp"

std::string runtimeDir(const std::string& gameDir) { return joinPath(gameDir, "runtime", kPlatformKey); }

bool javaReady(const std::string& gameDir, const std::string& sha256) {
    std::string dir = runtimeDir(gameDir);
    auto marker = readFile(joinPath(dir, ".sha256"));
    if (!marker)
        return false;
    if (trimSpace(*marker) != sha256)
        return false;
    return pathExists(joinPath(dir, "bin/java"));
}

bool javaReadyFor(const std::string& gameDir, const Manifest& manifest) {
    const manifestEntry* entry = javaEntry(manifest);
    return entry && javaReady(gameDir, entry->SHA256);
}

Status unpackRuntime(const std::string& archive, const std::string& dir) {
    // The name decides, in its exact letter case: a zip named otherwise is refused by the tar reader.
    return archive.ends_with(".zip") ? unzip(archive, dir, 1) : untarGz(archive, dir, 1);
}

Result<std::string> ensureJava(const std::string& gameDir, const Manifest& manifest, const Mirrors& mirrors) {
    const manifestEntry* entry = javaEntry(manifest);
    if (!entry)
        return failf("в манифесте нет Java для платформы {}", kPlatformKey);

    std::string dir = runtimeDir(gameDir);
    std::string javaPath = joinPath(dir, "bin/java");
    if (javaReady(gameDir, entry->SHA256))
        return javaPath;

    TRY_ASSIGN(auto archive, entryLocalPath(joinPath(gameDir, "cache"), *entry));
    // Offline a kept archive may still be unpacked; nothing is downloaded, so nothing says so.
    if (!mirrors.isOffline())
        logf("  Java 8 ({}, {} МБ) — скачиваю", kPlatformKey, entry->Size / 1048576);
    TRY(mirrors.fetchFile(entryURL(manifest, *entry), archive, Digest::sha256(entry->SHA256), "скачиваю Java"));

    logf("  распаковываю Java");
    // Old files of another runtime must not survive beside the new one.
    (void)removeAll(dir);
    TRY(mkdirAll(dir, 0755));

    Status unpacked = unpackRuntime(archive, dir);
    if (!unpacked) {
        if (unpacked.error().is(ENOSPC)) {
            // A half-unpacked runtime is useless and holds the space the user is asked to free.
            (void)removeAll(dir);
            return failf("на диске кончилось место при распаковке Java — освободите около {} МБ и запустите снова",
                         unpackingNeed(entry->Size) / 1048576);
        }
        return fail(unpacked.error());
    }
    if (!pathExists(javaPath))
        return failf("после распаковки не нашёл {}", javaPath);
    (void)::chmod(javaPath.c_str(), 0755);
    // The marker goes last: it is what says the runtime is complete. Written whole or not at all, so
    // that a run killed here leaves no marker holding part of a digest.
    (void)writeFileReplacing(joinPath(dir, ".sha256"), entry->SHA256, 0644);
    return javaPath;
}

Result<std::string> prepareJava(const Config& config, const std::function<void(const manifestEntry&)>& beforeInstall) {
    writeStdout("Проверка Java\n");
    TRY_ASSIGN(auto run, manifestForRun(config, true));
    const Manifest& manifest = run.manifest;
    if (run.offline)
        return ensureJava(config.GameDir, manifest, Mirrors::offline(*run.offline));
    const bool inPlace = javaReadyFor(config.GameDir, manifest);
    TRY(checkFreeSpace(config.GameDir, manifest, inPlace));
    if (const manifestEntry* entry = javaEntry(manifest); beforeInstall && entry && !inPlace)
        beforeInstall(*entry);
    const Mirrors mirrors(mirrorBases(manifest));
    return ensureJava(config.GameDir, manifest, mirrors);
}
