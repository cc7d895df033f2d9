#pragma once
// Start-up: options, settings, and the choice of one of the three modes.

#include <string_view>

// The whole program; returns the exit status (fatal and help end the process themselves).
// distributionKey: the public key compiled into this executable (signature.hpp), empty for none.
int launcherMain(int argc, char** argv, std::string_view distributionKey);
