/*
 * Declares a free-space query, whose figure may be absent, and a check for a manifest.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "manifest.hpp"

std::optional<int64_t> freeSpace(const std::string& path);
Status checkFreeSpace(const std::string& gameDir, const Manifest& manifest);
