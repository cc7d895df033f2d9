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

// playInstalled: when the distribution server cannot be reached or answer, the install of the last
// manifest a run verified completely is checked offline (nothing downloaded) and prepared instead.
Result<preparedGame> prepareGame(const Config& config, bool playInstalled = false);
Status verifyAll(const Config& config);
