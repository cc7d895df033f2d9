#pragma once
// Child processes: an argument list, a working directory, an environment, redirected standard streams,
// and a process group of the child's own (so that the game outlives the launcher untouched).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

struct SpawnSpec {
    std::string program;             // path of the executable
    std::vector<std::string> args;   // arguments after argv[0] (argv[0] is program)
    std::string workDir;             // empty: the launcher's own
    std::optional<std::vector<std::string>> env;  // "K=V" entries; none: the launcher's own
    int stdinFd = -1;                // -1: inherit
    int stdoutFd = -1;
    int stderrFd = -1;
    bool ownProcessGroup = true;     // the child leads a new process group
};

Result<pid_t> spawnProcess(const SpawnSpec& spec);

// Waits for the child. None for exit status 0; otherwise "exit status N" or "signal: NAME".
std::optional<Error> waitProcess(pid_t pid);
// The same without blocking: none while the child still runs; once it has ended (and is reaped by this
// call), what waitProcess would have given.
std::optional<std::optional<Error>> pollProcess(pid_t pid);

// The launcher's environment with NAME=value put last in place of any earlier NAME.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);
