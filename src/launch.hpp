#pragma once
// Starting the game and watching it come up; folding stray data folders; the play flow.

#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"

struct launchOptions {
    std::string Java;
    std::string GameDir;
    std::string NativesDir;
    std::vector<std::string> Classpath;
    std::string Nickname;
    int64_t MemoryMB = 0;
};

// The exact Java argument list (without the program itself) that run() starts.
std::vector<std::string> gameArguments(const launchOptions& o, const std::string& uiJarPath);
Status run(const launchOptions& o);
bool gameWindowUp(const std::string& logPath);
std::vector<std::string> tailLines(const std::string& path, size_t n);

void foldStrayGameDir(const std::string& gameDir);

// Console and window play: fold, prepare, server entry, start.
Status playFlow(const Config& config);
