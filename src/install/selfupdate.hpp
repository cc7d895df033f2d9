#pragma once
// The launcher replacing its own executable with the one the build manifest lists, so that operators
// can hand players a fixed launcher. The running process carries on unchanged; the new file runs from
// the next start. This is the one file the launcher writes outside its game directory, and only when
// the operator lists a launcher.

#include <string>

#include "error.hpp"
#include "manifest.hpp"

// The file this process runs from and the SHA-256 of what it runs, read through /proc/self/exe.
struct runningExecutable {
    std::string path;
    std::string sha256;
};
// Read once per process: the file at the path may be replaced later on, the process keeps running
// what it started with.
Result<runningExecutable> currentExecutable();

// Puts the manifest's launcher at exe.path unless it is already what exe.sha256 says runs there:
// downloaded beside it through a verified part file, made 0755, renamed over it. True when replaced.
// A launcher built with a distribution key refuses unless the manifest's Raw bytes carry a valid
// Signature.
Result<bool> replaceExecutable(const Manifest& manifest, const runningExecutable& exe);

// The pipeline's step after the manifest: one log line when the launcher was replaced or could not
// be, nothing when the manifest lists none or the same one. Never stops a run.
void updateLauncher(const Manifest& manifest);
