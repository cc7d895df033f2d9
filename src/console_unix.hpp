#pragma once
// The release of the terminal once the window is on the screen, and the walk up the process tree
// that finds a terminal emulator to close.

#include <string>

// Window mode, after READY: output into logs/launcher.log, SIGHUP ignored, a lone terminal closed.
// Once per process; a second caller waits for the first and then does nothing.
void releaseConsole(const std::string& gameDir);
// True once releaseConsole has moved the output into the launcher log: nobody is at a terminal.
bool consoleReleased();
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
