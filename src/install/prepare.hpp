#pragma once
// The preparation pipeline: from any state of the game directory to a complete, verified install.

#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"

struct preparedGame {
    std::string Version;
    std::string Java;
    std::vector<std::string> Classpath;
    std::string Server;
    int64_t Fixed = 0;
};

Result<preparedGame> prepareGame(const Config& config);
Status verifyAll(const Config& config);
