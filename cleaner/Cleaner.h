// The contract between the run sequence and a threat cleaner.
#pragma once

#include <functional>
#include <list>
#include <string>

class ProgressIndicator;

struct CleanerStatus {
    enum : int { Success = 0, RestartNow = 1, NotFound = 2, RestartRequired = 3, Failure = 4 };
};

class IUsermodeCleaner {
public:
    virtual ~IUsermodeCleaner() = default;
    virtual int Detect() = 0;
    virtual int Clean(ProgressIndicator& progress) = 0;
    virtual std::wstring GetThreatName() = 0;
};

// How a cleaner takes command-line arguments of its own. A cleaner that is
// not one takes every free argument and has no usage lines.
class ICustomArgumentParser {
public:
    virtual ~ICustomArgumentParser() = default;
    // True when the cleaner accepts the free arguments.
    virtual bool ParseCustomArguments(const std::list<std::wstring>& names) = 0;
    virtual void PrintCustomUsage() = 0;
};

// A cleaner that can list what it would clean without cleaning it.
class IArtefactLister {
public:
    virtual ~IArtefactLister() = default;
    virtual int ListArtefacts() = 0;
};

// A cleaner told of a Windows that is not running after it was made (the
// Windows program learns of one from its options): it takes that Windows'
// script host and quarantine before it detects anything.
class IOfflineCleaner {
public:
    virtual ~IOfflineCleaner() = default;
    virtual void UseOfflineWindows() = 0;
};

// What a clean did and left, as the run's summary fields ("drives=2
// items_restored=5 ...").
class IRunSummary {
public:
    virtual ~IRunSummary() = default;
    virtual std::wstring SummaryFields() const = 0;
    // Whether the clean changed anything: a forced clean of a PC that never
    // had the worm removed nothing, and its verdict says so.
    virtual bool RemovedAnything() const = 0;
};

// What the sweep of one drive did, for a run that watches for drives.
struct WatchedDriveSweep {
    bool removed = false;       // the drive left during the sweep; its verdict waits for its return
    bool leftInfected = false;  // the worm, or a user's hidden item, stays on it
    int itemsRestored = 0;
    int shortcutsDeleted = 0;
    int scriptsDeleted = 0;
    int listed = 0;  // list mode: what a clean of it would act on
    bool Touched() const { return itemsRestored || shortcutsDeleted || scriptsDeleted || listed; }
};

// A cleaner that sweeps single drives as they are plugged in.
class IDriveWatchSweeper {
public:
    virtual ~IDriveWatchSweeper() = default;
    // Cleans (or, with `listOnly`, lists) the drive as the clean sweeps every
    // drive; `stillThere` tells afterwards whether the drive stayed.
    virtual WatchedDriveSweep SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                                const std::function<bool()>& stillThere) = 0;
    // Drives that left unfinished and never came back count as left infected.
    virtual void CountDrivesLeftUnfinished(int drives) = 0;
};
