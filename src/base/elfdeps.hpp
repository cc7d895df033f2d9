#pragma once
// What the dynamic loader reads from a shared object before it maps it: the class and machine that
// decide whether it can be loaded at all, and the names and search paths of what it needs.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct elfObject {
    bool elf64 = false;   // ELFCLASS64
    bool x86_64 = false;  // little-endian EM_X86_64; only then are the fields below read
    std::string soname;
    std::vector<std::string> needed;   // DT_NEEDED, in file order
    std::vector<std::string> rpath;    // DT_RPATH, split at ':' (tokens such as $ORIGIN left as written)
    std::vector<std::string> runpath;  // DT_RUNPATH, the same
};

// Reads the ELF header and, for an x86-64 ELF64 object, its dynamic section. A file that is no ELF
// object, or whose dynamic section points outside the file, is an error naming the path.
Result<elfObject> readElfObject(const std::string& path);
// The same from bytes already in memory (the fuzzers and tests feed it directly).
Result<elfObject> parseElfObject(std::string_view bytes, std::string_view name);
