#pragma once
// tarnwick-publish check: what a player's launcher would meet at a distribution, without installing
// anything. The manifest's signature is checked against the distribution's key, every file the manifest
// names is fetched and compared with its entry, the runtime archive is unpacked as the launcher would,
// and every mirror the manifest lists is walked like the publisher.

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

struct checkProblem {
    std::string file;      // what the player would miss, e.g. "client/build.jar" or a library's path
    std::string url;
    std::string expected;  // what the manifest or the version documents say
    std::string served;    // what came back: another digest or size, a status, an error
};

struct checkOptions {
    std::string baseURL;
    int64_t sample = 0;  // objects per mirror checked at random; 0 checks every one
    std::string publicKey{};  // the distribution's key in its one-line form; empty: none to check with
};

struct checkReport {
    int64_t checked = 0;  // files fetched and compared
    std::vector<checkProblem> problems;
    // What became of the manifest's signature, one line for the operator. A signature that does not
    // hold, or a missing one when a key is given, is also a problem.
    std::string signature{};
};

// Fails only when the manifest itself cannot be read; everything else is a problem in the report.
Result<checkReport> checkDistribution(const checkOptions& options);
// The report as the operator reads it: a table of the problems, or one line saying all is well.
std::string formatCheckReport(const checkReport& report);
