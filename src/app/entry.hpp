#pragma once
// Start-up: options, settings, and the choice of one of the three modes.

// The whole program; returns the exit status (fatal and help end the process themselves).
int launcherMain(int argc, char** argv);
