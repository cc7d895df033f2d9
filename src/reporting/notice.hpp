#pragma once
// Notices on the player's desktop, for a launcher started without a terminal (a double-click in the
// file manager, a menu entry): the only way such a player learns why nothing appeared.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The desktop's own notification or dialog commands, the first one found on PATH serving.
inline constexpr std::string_view kNotifierNames[] = {"notify-send", "zenity", "kdialog", "xmessage"};

// True when a desktop is there (DISPLAY or WAYLAND_DISPLAY) and nobody reads the launcher's
// terminal: standard error is no terminal, or the launcher has released it to its window.
bool desktopNoticeWanted(bool consoleReleased);

// The full argument list (program first) that shows title and text through the notifier at program,
// named after one of kNotifierNames, gone from the screen after seconds. The texts are single
// arguments behind fixed options, never read as options or by a shell.
std::vector<std::string> notifierCommand(const std::string& program, std::string_view title, std::string_view text,
                                         bool error, long seconds);

// The first notifier on PATH: only absolute directories count, so that a notifier lying in whatever
// directory the launcher was started from is never run. None when there is no such command.
std::optional<std::string> findNotifier();

// Starts the notice in a session of its own with no standard streams, not waiting for it: it stays
// up while the launcher goes on or ends. It closes after the notice time (timings), by its own
// option where it has one and, while the launcher lives, by a termination signal. The process id,
// or none when there is no notifier or it could not be started; nothing is reported.
std::optional<pid_t> showDesktopNotice(std::string_view title, std::string_view text, bool error);
