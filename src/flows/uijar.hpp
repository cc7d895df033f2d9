#pragma once
// The Java archive compiled into the launcher (window program + boot wrapper + icons).

#include <string>
#include <string_view>

#include "error.hpp"

std::string_view embeddedUIJar();
// Makes sure <gameDir>/launcher-ui.jar holds the embedded archive (size test only); returns its path.
Result<std::string> ensureUIJar(const std::string& gameDir);
