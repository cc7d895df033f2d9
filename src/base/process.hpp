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
    bool ownSession = false;         // the child leads a new session (no terminal, outlives us)
};

Result<pid_t> spawnProcess(const SpawnSpec& spec);

// For the whole process, from its first line: a reader that went away (the terminal or a pipe the
// output goes to, the window program, a child fed on standard input) turns a write into a failed one
// with EPIPE, which the writer reports or ignores, instead of ending the process with SIGPIPE. Children
// start with default signal handling again (spawnProcess).
void ignoreBrokenPipes();

// Waits for the child. None for exit status 0; otherwise "exit status N" or "signal: NAME".
std::optional<Error> waitProcess(pid_t pid);
// The same without blocking: none while the child still runs; once it has ended (and is reaped by this
// call), what waitProcess would have given.
std::optional<std::optional<Error>> pollProcess(pid_t pid);

// The launcher's environment with NAME=value put last in place of any earlier NAME.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);
// The launcher's environment as it is.
std::vector<std::string> launcherEnvironment();

// Whether env ("K=V" entries) selects a UTF-8 character set: the first non-empty of LC_ALL, LC_CTYPE
// and LANG names one, as the C library reads them.
bool namesUTF8Locale(const std::vector<std::string>& env);
// env unchanged when it selects UTF-8, else with LC_ALL=C.UTF-8 put last. A Java runtime under the C
// locale reads file names as ASCII and cannot even load its own files from a Cyrillic directory.
std::vector<std::string> withUTF8Locale(std::vector<std::string> env);
