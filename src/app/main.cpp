#include "entry.hpp"

// The distribution's public key is part of the program, never of its settings or environment: a build
// setting (TARNWICK_DIST_KEY), empty for a distribution that is not signed.
#ifndef TARNWICK_DIST_KEY
#error "the build defines TARNWICK_DIST_KEY (empty for an unsigned distribution)"
#endif

int main(int argc, char** argv) { return launcherMain(argc, argv, TARNWICK_DIST_KEY); }
