#include "modes.hpp"

#include <cstdlib>

#include "entry.hpp"

// The operations of the three modes arrive one by one; until a mode is wired it says so and stops.
void runVerifyMode(Config&) { fatal(Error("режим проверки ещё не собран")); }
void runConsoleMode(Config&, bool) { fatal(Error("консольный режим ещё не собран")); }
void runWindowMode(Config&) { fatal(Error("оконный режим ещё не собран")); }
