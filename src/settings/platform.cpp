#include "platform.hpp"

#include <cstdlib>
#include <string>

#include "paths.hpp"

std::string defaultGameDir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return ".tarnwick";  // relative to the working directory: better than failing outright
    return joinPath(home, ".tarnwick");
}
