// A cleaning station: after the run, every drive plugged in (or coming back
// with another volume) is swept as the clean sweeps a drive, until Esc, q,
// Ctrl+C, a closed console or a log-off.
#pragma once

#include <string>

#include "cleaner/Cleaner.h"

// How long, under /watch, a box of the run before the watch (the PC's own
// verdict) waits for a key: a station left alone still begins to watch.
constexpr unsigned kWatchBoxWait = 10000;  // milliseconds

// The run's outcome so far, and after the watch.
struct WatchResult {
    int exitCode;
    std::wstring verdict;
};

// Watches until told to stop and returns the run's outcome with the drives
// it swept: exit 10 (and "still_present", or "listed" in list mode) when a
// drive was left infected or would be acted on, 0 for a clean PC whose
// drives were all left clean. The summary's fields gain watched_drives=.
WatchResult WatchDrives(IUsermodeCleaner& cleaner, bool listOnly, WatchResult run);
