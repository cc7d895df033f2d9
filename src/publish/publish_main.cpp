#include "publish.hpp"

int main(int argc, char** argv) { return publishMain(argc, argv); }
