#include "fatal.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "output.hpp"
#include "prompt.hpp"

namespace {

constexpr std::string_view closePrompt = "\nНажмите Enter, чтобы закрыть.\n";
constexpr std::string_view errorNoticeTitle = "tarnwick — ошибка";

// Detached reading tasks may still be blocked in read(2) when the process ends; ending without
// static destructors keeps them from racing with torn-down globals. Every output is an unbuffered
// write(2), so nothing is lost by skipping the flush that exit() would do.
[[noreturn]] void endProcess(int status) { std::_Exit(status); }

} // namespace

[[noreturn]] void fatal(const Error& err, bool released) {
    printErr("\nОШИБКА: {}\n", err.message());
    if (released) {
        // Nobody is at a terminal any more: the notice lands beside the error in the launcher log.
        printErr("{}: {}\n", errorNoticeTitle, err.message());
        endProcess(1);
    }
    if (stdinInteractive())
        askLine(newStdinLineReader(0), closePrompt);
    endProcess(1);
}
