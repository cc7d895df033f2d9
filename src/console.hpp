#pragma once
// The launcher's log files.

#include <string>

// Moves an existing file at path to its ".prev" name (launcher.log → launcher.prev.log).
void keepPrevious(const std::string& path);
// The launcher log, opened once per process (rotated, BOM written); -1 when it cannot be opened.
int openLogSink(const std::string& gameDir);
// Tests only: forget the open sink.
void resetLogSinkForTest();
