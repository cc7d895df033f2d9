#pragma once
// The pinned Java runtime under runtime/linux-x64.

#include <string>

#include "config.hpp"
#include "error.hpp"
#include "manifest.hpp"

bool javaReady(const std::string& gameDir, const std::string& sha256);
Result<std::string> ensureJava(const std::string& gameDir, const Manifest& manifest);
// Window mode's first step: prints "Проверка Java", fetches the manifest, checks space, ensureJava.
Result<std::string> prepareJava(const Config& config);
