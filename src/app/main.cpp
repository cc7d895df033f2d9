#include "entry.hpp"

int main(int argc, char** argv) { return launcherMain(argc, argv); }
