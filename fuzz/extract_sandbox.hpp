#pragma once
// A scratch tree for the fuzzers that touch files. Each input gets a fresh directory, removed again
// when the input is done (libFuzzer may end the process without running exit handlers). For the
// extraction fuzzers it holds the archive, the destinations and a sibling "outside" with one sentinel
// file; after extraction nothing may exist there but those, and "outside" must be exactly as it was.
// Archives that carry links to "../outside" (or deeper) are how an escape would show.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "fileutil.hpp"

namespace sandbox {

inline void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

constexpr const char* sentinel = "sentinel content";

class Scratch {
public:
    // On the memory file system when there is one: thousands of inputs a second.
    Scratch() {
        std::string parent = "/dev/shm";
        if (::access(parent.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            parent = tmp && *tmp ? tmp : "/tmp";
        }
        dir_ = parent + "/tarnwick-fuzz.XXXXXX";
        check(::mkdtemp(dir_.data()) != nullptr);
    }
    ~Scratch() { (void)removeAll(dir_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }
    std::string outside() const { return dir_ + "/outside"; }

    // Writes the archive and the sentinel; returns the archive's path.
    std::string prepare(const std::string& archiveName, std::string_view bytes) const {
        check(bool(mkdirAll(outside())));
        check(bool(writeFileInPlace(outside() + "/sentinel", sentinel, 0644)));
        std::string archive = dir_ + "/" + archiveName;
        check(bool(writeFileInPlace(archive, bytes, 0644)));
        return archive;
    }

    // Everything the extraction made is inside the destinations it was given.
    void checkContained(const std::string& archiveName, const std::set<std::string>& destinations) const {
        std::set<std::string> allowed = destinations;
        allowed.insert(archiveName);
        allowed.insert("outside");
        for (const auto& n : names(dir_))
            check(allowed.count(n) == 1);
        check(names(outside()) == std::set<std::string>{"sentinel"});
        struct stat st;
        check(::lstat((outside() + "/sentinel").c_str(), &st) == 0 && S_ISREG(st.st_mode));
        auto content = readFile(outside() + "/sentinel");
        check(content && *content == sentinel);
    }

private:
    static std::set<std::string> names(const std::string& dir) {
        std::set<std::string> out;
        DIR* d = ::opendir(dir.c_str());
        check(d != nullptr);
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.insert(n);
        }
        ::closedir(d);
        return out;
    }

    std::string dir_;
};

} // namespace sandbox
