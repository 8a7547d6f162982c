#include "cleaner/JsDrovikCleaner.h"

#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"
#include "platform/RunIdentity.h"

JsDrovikCleaner::JsDrovikCleaner() : quarantineRoot(QuarantineRoot()), runTimestamp(GetRunTimestamp()) {
    // Without checksums the cleaner still exists; Detect reports the problem.
    // A drives-only run has no script host to take them from, and needs none.
    if (!IsDrivesOnlyRun()) profiles_.ScriptHost().Compute();
}

void JsDrovikCleaner::UseOfflineWindows() {
    const OfflineWindows* offline = GetOfflineWindows();
    // The Linux layer maps its drive C: itself: its script host is the system's.
    if (!offline || offline->hostRoot.empty()) return;
    if (!keeper_) quarantineRoot = QuarantineRoot();
    profiles_.ScriptHost().ComputeOffline();
}

int JsDrovikCleaner::Detect() {
    if (IsDrivesOnlyRun()) {
        LogLineStart(L"INFO: ")
            << L"No drive C: here: no profile, Startup folder or script host to look at; only the drives are checked."
            << L"\r\n";
        return drives_.SweepVolumes(true) ? CleanerStatus::Success : NothingFound();
    }
    if (profiles_.ScriptHost().None()) {
        g_console << ConsoleColor(12) << L"Couldn't initialize the cleaner!" << ConsoleColor(7) << L"\r\n";
        LogLineStart(L"ERROR: ") << L"Couldn't initialize the cleaner!" << L"\r\n";
        return CleanerStatus::Failure;
    }
    profiles_.List();
    if (startup_.ProcessStartupEntries(true)) return CleanerStatus::Success;
    if (drives_.SweepVolumes(true)) return CleanerStatus::Success;
    return profiles_.Scan() ? CleanerStatus::Success : NothingFound();
}

// A drive that left before detection was through with it, or one it never
// reached because the volumes could not be listed, may hold the worm:
// nothing found is then no "not found".
int JsDrovikCleaner::NothingFound() const {
    const DriveSweeper::SweepResult swept = drives_.Result();
    return swept.drivesPulled == 0 && !swept.volumesUnlisted ? CleanerStatus::NotFound : CleanerStatus::Failure;
}

QuarantineKeeper& JsDrovikCleaner::Keeper() {
    if (!keeper_) keeper_ = std::make_unique<QuarantineKeeper>(quarantineRoot, runTimestamp);
    return *keeper_;
}

bool JsDrovikCleaner::KeepFile(const std::wstring& path, KeptKind kind) { return Keeper().Keep(path, kind); }

int JsDrovikCleaner::Clean(ProgressIndicator&) {
    // What earlier runs kept is given back within 30 days or not at all.
    Keeper().PurgeOlderThan(30, LocalSecondsNow());
    if (IsDrivesOnlyRun()) {
        // The worm runs on no drive of this machine: nothing to stop first.
        if (!drives_.SweepVolumes(false)) LogLineStart(L"ERROR: ") << L"KWTC02" << L"\r\n";
        return CleanStatus();
    }
    // A running worm holds its files and re-creates what is deleted: its
    // processes are stopped before anything else is touched.
    profiles_.ScanOnce();
    processes_.StopWormProcesses();
    if (!profiles_.RemoveMaliciousDirectories()) LogLineStart(L"ERROR: ") << L"KWTC01" << L"\r\n";
    if (!drives_.SweepVolumes(false)) LogLineStart(L"ERROR: ") << L"KWTC02" << L"\r\n";
    if (!startup_.Clean()) LogLineStart(L"ERROR: ") << L"KWTC03" << L"\r\n";
    return CleanStatus();
}

// A step's "false" mixes "nothing to do" with "failed", so the status is read
// from what each step left behind. A worm artefact still in place is a
// failure, whatever else was scheduled: a restart would not remove it. Only
// when everything found is gone or marked for deletion at restart (or a worm
// process that could not be stopped has nothing left to run from) does the
// clean ask for a restart.
int JsDrovikCleaner::CleanStatus() const {
    if (ArtefactsLeft() > 0) return CleanerStatus::Failure;
    if (profiles_.MarkedAtRestart() > 0 || processes_.NotStopped() > 0) return CleanerStatus::RestartRequired;
    return CleanerStatus::Success;
}

int JsDrovikCleaner::ArtefactsLeft() const {
    return profiles_.Left() + drives_.Result().drivesLeftInfected + startup_.WormEntriesPresent();
}

bool JsDrovikCleaner::RemovedAnything() const {
    const DriveSweeper::Counts drives = drives_.Result().done;
    return drives.itemsRestored || drives.shortcutsDeleted || drives.scriptsDeleted || profiles_.DirsRemoved() ||
           startup_.EntriesDeleted() || processes_.Stopped() || profiles_.MarkedAtRestart();
}

std::wstring JsDrovikCleaner::SummaryFields() const {
    const DriveSweeper::Counts drives = drives_.Result().done;
    return L"drives=" + std::to_wstring(drives.drives) + L" items_restored=" + std::to_wstring(drives.itemsRestored) +
           L" shortcuts_deleted=" + std::to_wstring(drives.shortcutsDeleted) +
           L" scripts_deleted=" + std::to_wstring(drives.scriptsDeleted) +
           L" profile_dirs=" + std::to_wstring(profiles_.DirsRemoved()) +
           L" startup_entries=" + std::to_wstring(startup_.EntriesDeleted()) +
           L" processes_stopped=" + std::to_wstring(processes_.Stopped()) +
           L" profiles=" + std::to_wstring(profiles_.ReadCount()) + profiles_.UnsearchedField() +
           (IsOfflineRun() ? L" offline=1" : L"") +
           L" left=" + std::to_wstring(ArtefactsLeft() + processes_.NotStopped());
}
