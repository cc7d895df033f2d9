/*
 * Checks, before Java is launched, whether the game's native libraries, the runtime's desktop
 * libraries and OpenGL can be loaded. prestartPlanFor gathers the facts from the java path and the
 * process environment into a plan, and checkGameCanStart works from that plan. It walks the
 * dependencies of each starting library and sorts the findings into warnings for the log and
 * missing libraries that stop the start. Those are collected across all the walks and returned as
 * one error, worded by missingLibrariesMessage.
 */
#include "prestart.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "fileutil.hpp"
#include "paths.hpp"
#include "progress.hpp"

namespace {

constexpr std::string_view desktopLibraries[] = {"libawt_xawt.so", "libjawt.so"};
constexpr std::string_view openGLLibrary = "libGL.so.1";

// An unset variable and one set to nothing both give an empty string, so the display checks need
// only empty().
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Full paths, without descending into subfolders. A folder that cannot be opened gives an empty
// list, so it adds nothing to the check. readdir promises no order; sorting keeps the log and the
// error text the same from run to run.
std::vector<std::string> sharedObjectsIn(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return found;
    while (auto* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        // The second test takes versioned names: "libfoo.so.1" does not end in ".so" but contains
        // ".so.".
        if (name.ends_with(".so") || name.find(".so.") != std::string_view::npos)
            found.push_back(joinPath(dir, name));
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

bool soundOnly(const std::string& path) { return baseName(path).find("openal") != std::string::npos; }

// The runtime's own libraries: missing, they mean a runtime without its desktop part, which is the
// operator's to fix and which the headless warning already names.
bool runtimeLibrary(std::string_view name) {
    for (std::string_view own : {"libjawt.so", "libawt.so", "libawt_xawt.so", "libjava.so", "libjvm.so"})
        if (name == own)
            return true;
    return false;
}

// Keeps the order of first appearance, as several walks can report the same library.
void addUnique(std::vector<std::string>& list, const std::string& word) {
    if (std::find(list.begin(), list.end(), word) == list.end())
        list.push_back(word);
}

std::string joinComma(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty())
            out += ", ";
        out += w;
    }
    return out;
}

} // namespace

std::vector<std::string> runtimeLibraryDirs(const std::string& runtimeDir) {
    std::vector<std::string> dirs;
    // The empty sub stands for the library folder itself, so each root comes before its server and
    // jli.
    for (auto lib : {joinPath(runtimeDir, "lib", "amd64"), joinPath(runtimeDir, "lib")})
        for (auto sub : {std::string(), std::string("server"), std::string("jli")}) {
            auto dir = sub.empty() ? lib : joinPath(lib, sub);
            if (isDirectory(dir))
                dirs.push_back(dir);
        }
    return dirs;
}

std::string runtimeDesktopDir(const std::string& runtimeDir) {
    for (auto lib : {joinPath(runtimeDir, "lib", "amd64"), joinPath(runtimeDir, "lib")}) {
        // Both files must be in the same folder: one in lib/amd64 and the other in lib counts as
        // no desktop part.
        bool all = std::all_of(std::begin(desktopLibraries), std::end(desktopLibraries),
                               [&](std::string_view name) { return pathExists(joinPath(lib, name)); });
        if (all)
            return lib;
    }
    return {};
}

prestartPlan prestartPlanFor(const std::string& javaPath, const std::string& nativesDir) {
    prestartPlan plan;
    // Two levels up from the program: "/r/bin/java" gives "/r/bin", then "/r".
    plan.runtimeDir = dirName(dirName(javaPath));
    plan.nativesDir = nativesDir;
    plan.loader = loaderSettingsFromEnvironment();
    plan.os = readOsRelease();
    plan.display = envOr("DISPLAY");
    plan.waylandDisplay = envOr("WAYLAND_DISPLAY");
    return plan;
}

std::string missingLibrariesMessage(const std::vector<std::string>& libraries, const std::vector<std::string>& neededBy,
                                    distroFamily family) {
    // The Russian wording follows the number of libraries alone, however many needers are listed.
    const bool one = libraries.size() == 1;
    std::string text = fmt::format("игре не хватает {} {} (нужн{} для {})", one ? "библиотеки" : "библиотек",
                                   joinComma(libraries), one ? "а" : "ы", joinComma(neededBy));
    const std::string command = installCommand(family, libraries);
    if (!command.empty())
        return text + fmt::format(" — установите {}: {}", one ? "её" : "их", command);
    return text +
        fmt::format(" — установите {} средствами вашего дистрибутива",
                    one ? "пакет, в котором она есть," : "пакеты, в которых они есть,");
}

Status checkGameCanStart(const prestartPlan& plan) {
    loaderSettings settings = plan.loader;
    // What the runtime and the natives hold is loaded by the game itself, by path, before anything
    // that names it: for the loader it is already there.
    settings.ownDirs = runtimeLibraryDirs(plan.runtimeDir);
    settings.ownDirs.push_back(plan.nativesDir);
    const loaderView view(std::move(settings));
    dependencyWalk walk(view);

    std::vector<std::string> missing, neededBy;
    auto take = [&](const dependencyReport& r, bool blocking) {
        for (const auto& m : r.missing) {
            // Tested before blocking, so a missing runtime library is only logged, even for a
            // required object, and never reaches the install command.
            if (runtimeLibrary(m.name)) {
                logf("внимание: {} не найдёт {} из Java", m.neededBy, m.name);
            } else if (blocking) {
                // The two lists are not pairs: one library needed by two objects gives one entry
                // in missing and two in neededBy.
                addUnique(missing, m.name);
                addUnique(neededBy, m.neededBy);
            } else {
                logf("внимание: {} не найдёт библиотеку {} — игра пойдёт без звука", m.neededBy, m.name);
            }
        }
        for (const auto& u : r.unsure) {
            if (u.neededBy.empty())
                logf("внимание: не смог прочесть, что нужно {}: {}", u.name, u.why);
            else
                logf("внимание: не уверен, что загрузчик найдёт {} (нужна для {}): {}", u.name, u.neededBy, u.why);
        }
    };

    for (const auto& object : sharedObjectsIn(plan.nativesDir)) {
        // The natives folder holds 32-bit copies too; the loader never takes them for this runtime.
        auto header = readElfObject(object);
        // Only a header that was read and is not x86_64 skips the file; an unreadable one still
        // goes to the walk.
        if (header && !header->x86_64)
            continue;
        take(walk.walk(object), !soundOnly(object));
    }

    const std::string desktop = runtimeDesktopDir(plan.runtimeDir);
    if (desktop.empty()) {
        logf("внимание: в Java нет настольной части (libawt_xawt.so, libjawt.so) — окно игры не откроется; "
             "нужна полная Java, не headless");
    } else {
        for (auto name : desktopLibraries)
            take(walk.walk(joinPath(desktop, name)), true);
    }

    take(walk.walkName(openGLLibrary, "OpenGL"), true);

    if (plan.display.empty()) {
        if (!plan.waylandDisplay.empty())
            logf("внимание: не задан дисплей X (DISPLAY), а рабочий стол — Wayland: игре нужен XWayland");
        else
            logf("внимание: не задан дисплей X (DISPLAY): окну игры негде открыться");
    }

    // Tested only after the last walk, so the player gets the whole list at once.
    if (missing.empty())
        return {};
    return fail(missingLibrariesMessage(missing, neededBy, familyOf(plan.os)));
}
