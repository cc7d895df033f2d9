// Temporary scaffold so that the tree links while the entry point is being written.
#include "entry.hpp"

#include <cstdlib>

#include "output.hpp"

int launcherMain(int, char**) {
    fatal(Error("точка входа ещё не собрана"));
}

[[noreturn]] void fatal(const Error& err) {
    writeStderr("\nОШИБКА: " + err.message() + "\n");
    std::_Exit(1);
}
