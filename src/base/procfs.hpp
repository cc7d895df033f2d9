#pragma once
// What the launcher reads from the Linux process file system, made sense of from the bytes alone:
// the readers open the files, these functions take whatever text they hold, however damaged.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

// MemTotal of a meminfo text in whole MiB; 0 when the line is missing or its number unreadable.
int64_t meminfoTotalMB(std::string_view text);
// The parent pid field of a stat text; 0 when it is missing or malformed.
int statParentPid(std::string_view text);
// A comm text without the white space around it.
std::string_view commName(std::string_view text);
// The number of pids in a task children text.
int childrenCount(std::string_view text);
// The Umask field of a status text (octal); none when it is missing or malformed (kernels before 4.7
// have no such line).
std::optional<mode_t> statusUmask(std::string_view text);
