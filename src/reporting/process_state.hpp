#pragma once
// The few things that exist once per process, listed in one place. Everything else is handed down
// as a parameter (the settings record by reference, the -noicon/-nowrapper switches as launchSwitches
// from launcherMain through the mode and the play flow to run).
//
// The run state: runState() in progress.hpp, its own locks.
//   Written by whoever runs a play or a check: console and verify mode on the main task, one request
//   task at a time in window mode (begin/finish gate it). Read by the same tasks and by the modes,
//   which ask playing() once the flow is over.
//
// The window channel: uiAttach/uiDetach/uiSend in progress.hpp, one lock held for a whole line.
//   Attached and detached by runSwingUI on the main task. Written by every task that logs or reports
//   progress (logf, setStage, trackProgress), the asset workers included, while it is attached.
//
// The terminal: the ConsoleRelease in console_unix.hpp that runWindowMode makes and hands to the
// bridge (WindowHost in swingui.hpp), with the launcher log (LogSink in console.hpp) it holds.
//   The log is opened by runSwingUI for the window's errors. The terminal is released once, by the
//   bridge's reader task when the window says READY. Its released() is read by runWindowMode when the
//   bridge fails: fatal then leaves its notice in the launcher log instead of asking for Enter.
//
// The output streams: writeStdout/writeStderr in output.hpp, two atomics.
//   Switched once by the release into the launcher log (setOutputStreams).
//   Read at every write by every task.
//
// The settings record (Config): one per process, made by launcherMain. In window mode the bridge's
// reader task writes it (SET) under the bridge's lock while request tasks copy it; elsewhere only the
// main task touches it.
//
// Beside these live a few shared services with state of their own: timings() (set at start-up from
// TARNWICK_TIMINGS, read by every wait), the per-destination locks of downloads and the shared HTTP
// client with its proxy settings. The machine is read where it is needed, from paths handed down
// (kMeminfoPath in mem_linux.hpp, kProcRoot in console_unix.hpp).

#include "release.hpp"
#include "output.hpp"
#include "progress.hpp"
