#pragma once
// The check before the game starts: will the loader find every library the game's natives, the Java
// runtime's desktop part and OpenGL need, and is there an X display to open the window on.

#include <string>
#include <vector>

#include "distro.hpp"
#include "error.hpp"
#include "libsearch.hpp"

struct prestartPlan {
    std::string runtimeDir;  // the unpacked runtime (runtime/linux-x64)
    std::string nativesDir;
    loaderSettings loader;
    osRelease os;
    std::string display;         // $DISPLAY
    std::string waylandDisplay;  // $WAYLAND_DISPLAY
};

// The plan for a runtime whose java is javaPath, with the loader, the distribution and the display
// of this process.
prestartPlan prestartPlanFor(const std::string& javaPath, const std::string& nativesDir);

// The runtime's own library folders: lib/amd64 for Java 8, lib for later ones, with their server/
// and jli/ (whichever exist).
std::vector<std::string> runtimeLibraryDirs(const std::string& runtimeDir);
// The folder holding libawt_xawt.so and libjawt.so, or empty when the runtime has no desktop part.
std::string runtimeDesktopDir(const std::string& runtimeDir);

// Logs a warning for everything uncertain; fails, with one message naming what is missing and how to
// install it here, only when the loader will certainly not find a library the game needs.
Status checkGameCanStart(const prestartPlan& plan);

// "игре не хватает библиотеки …" with the install command of the family (or the advice to install it
// by name when there is none).
std::string missingLibrariesMessage(const std::vector<std::string>& libraries, const std::vector<std::string>& neededBy,
                                    distroFamily family);
