#pragma once
// The pinned Java runtime under runtime/linux-x64, unpacked from the archive the build manifest names.

#include <string>

#include "config.hpp"
#include "error.hpp"
#include "manifest.hpp"

// runtime/linux-x64 under the game directory.
std::string runtimeDir(const std::string& gameDir);

// True when the runtime's marker holds exactly sha256 (white space around it ignored, letter case
// counts) and bin/java exists.
bool javaReady(const std::string& gameDir, const std::string& sha256);
// Installs the runtime unless it is current; returns the path of bin/java.
Result<std::string> ensureJava(const std::string& gameDir, const Manifest& manifest);
// Window mode's first step: prints "Проверка Java", fetches the manifest, checks space, ensureJava.
Result<std::string> prepareJava(const Config& config);
