#include "publish.hpp"

// The key the launchers of this build trust (TARNWICK_DIST_KEY), so that check can tell the operator
// whether their launchers will take the distribution.
#ifndef TARNWICK_DIST_KEY
#error "the build defines TARNWICK_DIST_KEY (empty for an unsigned distribution)"
#endif

int main(int argc, char** argv) { return publishMain(argc, argv, TARNWICK_DIST_KEY); }
