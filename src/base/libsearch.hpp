#pragma once
// Where the dynamic loader would find a shared library, asked before a program that needs it runs:
// LD_LIBRARY_PATH, the object's own RPATH/RUNPATH ($ORIGIN expanded), /etc/ld.so.cache and the
// default directories of the Debian and the RPM layouts. Only a 64-bit x86-64 ELF file counts, as a
// file of another class or machine is passed over by the loader too.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "elfdeps.hpp"
#include "error.hpp"

// Found, certainly not found, or not known for sure (an unreadable file, a search path with a token
// that is not expanded here, no readable cache): only the second may stop anything.
enum class libraryPlace { found, missing, unsure };

struct libraryLookup {
    libraryPlace place = libraryPlace::missing;
    std::string path;  // the file, when found
    std::string why;   // what made it unsure
};

// The directories glibc searches after the cache on x86-64 Debian, RPM and Arch systems.
std::vector<std::string> defaultLibraryDirs();

struct loaderSettings {
    std::vector<std::string> ldLibraryPath;
    std::string cachePath = "/etc/ld.so.cache";
    std::vector<std::string> defaultDirs = defaultLibraryDirs();
    // Folders whose libraries the program has loaded itself before (a Java runtime's lib/ and its
    // server/): a name among them is already in the process and so is found.
    std::vector<std::string> ownDirs;
};

// LD_LIBRARY_PATH of this process; the rest as the system has it.
loaderSettings loaderSettingsFromEnvironment();

class loaderView {
public:
    explicit loaderView(loaderSettings settings);

    // Looks up one DT_NEEDED name of requester, which lives in requesterDir. inheritedRpath: the RPATH
    // folders of the objects that loaded the requester, expanded, nearest first (used, as RPATH is,
    // only when the requester has no RUNPATH).
    libraryLookup find(std::string_view name, const elfObject& requester, const std::string& requesterDir,
                       const std::vector<std::string>& inheritedRpath = {}) const;
    bool cacheRead() const { return cacheRead_; }
    // The object at path, read once per view (a walk meets libc and its kin dozens of times).
    const Result<elfObject>& object(const std::string& path) const;

private:
    loaderSettings settings_;
    // Filled as lookups go; a view belongs to one thread.
    mutable std::map<std::string, Result<elfObject>, std::less<>> objects_;
    std::multimap<std::string, std::string, std::less<>> cached_;  // x86-64 entries only, in file order
    bool cacheRead_ = false;
};

struct unplacedLibrary {
    std::string name;      // the library not found
    std::string neededBy;  // the file name of the object that needs it
    std::string why;       // for an unsure one
};

struct dependencyReport {
    std::vector<unplacedLibrary> missing;
    std::vector<unplacedLibrary> unsure;
};

// Walks the dependencies of objects the way the loader would load them, through every library found
// on the way. Objects already walked (by path) are not walked again, even when reached through
// another chain of RPATHs: the loader, too, keeps the first copy it loaded.
class dependencyWalk {
public:
    explicit dependencyWalk(const loaderView& view) : view_(view) {}
    // Walks an object given by path; a file that cannot be read as an x86-64 object is unsure.
    dependencyReport walk(const std::string& objectPath);
    // Looks up a name as a program's dlopen would, then walks what it needs.
    dependencyReport walkName(std::string_view name, const std::string& askedBy);

private:
    void walkInto(const std::string& path, const elfObject& object, const std::vector<std::string>& inheritedRpath,
                  dependencyReport& report);

    const loaderView& view_;
    std::set<std::string> walked_;
};
