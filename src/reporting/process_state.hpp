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
// The game directory's lock: lockGameDir in dirlock.hpp, taken by launcherMain before anything in
//   the directory is read; its descriptor stays open, unread, until the process ends.
//
// The terminal: the ConsoleRelease in release.hpp that runWindowMode makes and hands to the
// bridge (WindowHost in bridge.hpp), with the launcher log (LogSink in launcherlog.hpp) it holds.
//   The log is opened by runWindowMode at its start, before the runtime check; runSwingUI gets the same
//   file for the window's errors. The terminal is released once, by the bridge's reader task when the
//   window says READY. Its released() is read by runWindowMode when the bridge fails: fatal then leaves
//   its notice in the launcher log instead of asking for Enter, and shows it on the desktop.
//
// The output streams: writeStdout/writeStderr in output.hpp, one atomic word (out, err, copy).
//   The copy into the launcher log is set by runWindowMode once the log is open (copyOutputTo); the
//   release switches both streams into the log and ends the copy in one store (setOutputStreams).
//   Read at every write by every task.
//
// The settings record (Config): one per process, made by launcherMain. In window mode the bridge's
// reader task writes it (SET) under the bridge's lock while request tasks copy it; elsewhere only the
// main task touches it.
//
// The launcher's own file (selfupdate.hpp): its path and digest, read through /proc/self/exe once per
// process, and the digest of a launcher this process has already put in place, under its own lock.
//   Written and read by updateLauncher, from whichever task runs the pipeline.
//
// The distribution key (signature.hpp): compiled into the executable, set by launcherMain with
// setDistributionKey before any other task exists; read by fetchManifest and replaceExecutable.
//
// Beside these live a few shared services with state of their own: timings() (set at start-up from
// TARNWICK_TIMINGS, read by every wait), the per-destination locks of downloads and the shared HTTP
// client with its proxy settings. The machine is read where it is needed, from paths handed down
// (kMeminfoPath in memory.hpp, kProcRoot in release.hpp).

#include "output.hpp"
#include "progress.hpp"
#include "release.hpp"
