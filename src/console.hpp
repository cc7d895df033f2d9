#pragma once
// Log files and the release of the terminal.

#include <string>

// Moves an existing file at path to its ".prev" name (launcher.log → launcher.prev.log).
void keepPrevious(const std::string& path);
// The launcher log, opened once per process (rotated, BOM written); -1 when it cannot be opened.
int openLogSink(const std::string& gameDir);
// Tests only: forget the open sink.
void resetLogSinkForTest();

// Window mode, after READY: output into logs/launcher.log, SIGHUP ignored, a lone terminal closed.
// Once per process; a second caller waits for the first and then does nothing.
void releaseConsole(const std::string& gameDir);
// SIGHUP ignored, then closeLinuxTerminal.
void detachConsole();
void closeLinuxTerminal();
std::string procComm(int pid);
int procPPID(int pid);
struct ChildCount {
    int count;
    bool ok;
};
ChildCount procChildCount(int pid);

// Tests only: read the process files under root instead of /proc (empty: back to /proc), and allow
// releaseConsole to act once more.
void setProcRootForTest(std::string root);
void resetConsoleReleaseForTest();
