#pragma once
// The pinned Java runtime under runtime/linux-x64, unpacked from the archive the build manifest names.

#include <functional>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "manifest.hpp"
#include "mirrors.hpp"

// runtime/linux-x64 under the game directory.
std::string runtimeDir(const std::string& gameDir);

// True when the runtime's marker holds exactly sha256 (white space around it ignored, letter case
// counts) and bin/java exists.
bool javaReady(const std::string& gameDir, const std::string& sha256);
// javaReady for the manifest's runtime; false when the manifest names none for this platform.
bool javaReadyFor(const std::string& gameDir, const Manifest& manifest);
// Unpacks a runtime archive into dir without its top directory: a zip when the name ends in ".zip",
// a gzip-compressed tar otherwise. Errors unchanged (ENOSPC stays testable).
Status unpackRuntime(const std::string& archive, const std::string& dir);
// Installs the runtime unless it is current; returns the path of bin/java.
Result<std::string> ensureJava(const std::string& gameDir, const Manifest& manifest,
                               const Mirrors& mirrors = noMirrors());
// Window mode's first step: prints "Проверка Java", fetches the manifest, checks space, ensureJava; when
// the distribution cannot be reached, checks the runtime of the kept manifest offline instead.
// beforeInstall, when given, hears of a runtime about to be installed (the window waits for it).
Result<std::string> prepareJava(const Config& config,
                                const std::function<void(const manifestEntry&)>& beforeInstall = {});
