#include "cleaner/JsDrovikCleaner.h"

#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"
#include "platform/RunIdentity.h"

JsDrovikCleaner::JsDrovikCleaner() : quarantineRoot(QuarantineRoot()), runTimestamp(GetRunTimestamp()) {
    // Without checksums the cleaner still exists; Detect reports the problem.
    // A drives-only run has no script host to take them from, and needs none.
    if (!IsDrivesOnlyRun()) ComputeScriptHostChecksums();
}

int JsDrovikCleaner::Detect() {
    if (IsDrivesOnlyRun()) {
        LogLineStart(L"INFO: ")
            << L"No drive C: here: no profile, Startup folder or script host to look at; only the drives are checked."
            << L"\r\n";
        return drives_.SweepVolumes(true) ? CleanerStatus::Success : NothingFound();
    }
    if (checksum1.empty() && checksum2.empty() && offlineChecksum1.empty() && offlineChecksum2.empty()) {
        g_console << ConsoleColor(12) << L"Couldn't initialize the cleaner!" << ConsoleColor(7) << L"\r\n";
        LogLineStart(L"ERROR: ") << L"Couldn't initialize the cleaner!" << L"\r\n";
        return CleanerStatus::Failure;
    }
    Profiles();
    if (ProcessStartupEntries(true)) return CleanerStatus::Success;
    if (drives_.SweepVolumes(true)) return CleanerStatus::Success;
    return ScanProfiles() ? CleanerStatus::Success : NothingFound();
}

// A drive that left before detection was through with it, or one it never
// reached because the volumes could not be listed, may hold the worm:
// nothing found is then no "not found".
int JsDrovikCleaner::NothingFound() const {
    const DriveSweeper::SweepResult swept = drives_.Result();
    return swept.drivesPulled == 0 && !swept.volumesUnlisted ? CleanerStatus::NotFound : CleanerStatus::Failure;
}

const std::vector<MachineProfile>& JsDrovikCleaner::Profiles() const {
    if (!profilesRead_) {
        profilesRead_ = true;
        profiles_ = ReadMachineProfiles();
    }
    return profiles_;
}

std::vector<std::wstring> JsDrovikCleaner::ProfileSearchRoots() const {
    std::vector<std::wstring> roots;
    for (const MachineProfile& profile : Profiles()) {
        for (const std::wstring* place : {&profile.folder, &profile.roaming}) {
            bool seen = place->empty();
            for (const std::wstring& root : roots)
                if (SamePath(root, *place)) seen = true;
            if (!seen) roots.push_back(*place);
        }
    }
    return roots;
}

// Every root is walked, whatever an earlier one held, so one clean finds
// the worm in every profile.
bool JsDrovikCleaner::ScanProfiles() {
    if (!profilesLogged_) {
        profilesLogged_ = true;
        for (const MachineProfile& profile : Profiles()) LogLine(L"INFO: ", ProfileSearchedLine(profile));
    }
    // A folder seen changing stays counted for the run: the worm races it.
    bool found = false;
    for (const std::wstring& root : ProfileSearchRoots()) {
        uint32_t depth = 0;
        if (FindScriptHostCopy(root, depth, 1)) found = true;
    }
    // A folder that changed while it was looked into may hide the worm: the
    // scan has not seen the profile whole.
    return found || !changedFolders_.empty();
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
    ScanProfileOnce();
    StopWormProcesses();
    if (!RemoveMaliciousDirectories()) LogLineStart(L"ERROR: ") << L"KWTC01" << L"\r\n";
    if (!drives_.SweepVolumes(false)) LogLineStart(L"ERROR: ") << L"KWTC02" << L"\r\n";
    const int startupBefore = WormStartupEntriesPresent();
    if (!ProcessStartupEntries(false)) LogLineStart(L"ERROR: ") << L"KWTC03" << L"\r\n";
    counts.startupEntries = startupBefore - WormStartupEntriesPresent();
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
    if (markedAtRestart_ > 0 || processesNotStopped_ > 0) return CleanerStatus::RestartRequired;
    return CleanerStatus::Success;
}

int JsDrovikCleaner::WormStartupEntriesPresent() const {
    int present = 0;
    if (IsDrivesOnlyRun()) return present;
    std::vector<std::wstring> counted;
    for (const std::wstring& candidate : StartupCandidates()) {
        const StartupPlace place = PlaceOfStartupEntry(candidate);
        const std::wstring& entry = place.entry;
        bool seen = false;
        for (const std::wstring& other : counted)
            if (SamePath(other, entry)) seen = true;
        if (seen) continue;
        counted.push_back(entry);
        // One the clean could not look at, or left, counts wherever this
        // look fails too; a look that fails here alone is no entry. Where
        // this look sees clearly, it is what is there now that counts: an
        // entry the clean could not look at, and that is not there, is no
        // entry left.
        bool unseen = false;
        for (const std::wstring& other : startupLeft_)
            if (SamePath(other, entry)) unseen = true;
        if (!place.unread.empty()) {
            if (unseen) ++present;
            continue;
        }
        const DWORD attributes = GetFileAttributesW(entry.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (unseen && !IsNotFoundError(error)) ++present;
            continue;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // A user's own "Windows Explorer.lnk" is not the worm's, and stays.
        bool readable = false;
        if (IsWormStartupEntry(entry, &readable, &Profiles()) || (unseen && !readable)) ++present;
    }
    return present;
}

int JsDrovikCleaner::ArtefactsLeft() const {
    return profileItemsLeft_ + int(changedFolders_.size()) + drives_.Result().drivesLeftInfected +
           WormStartupEntriesPresent();
}

// Present only when some profile's roaming data could not be searched.
std::wstring JsDrovikCleaner::UnsearchedField() const {
    size_t unsearched = 0;
    if (profilesRead_)
        for (const MachineProfile& profile : profiles_) unsearched += profile.unsearched ? 1 : 0;
    return unsearched ? L" unsearched=" + std::to_wstring(unsearched) : std::wstring();
}

bool JsDrovikCleaner::RemovedAnything() const {
    const DriveSweeper::Counts drives = drives_.Result().done;
    return drives.itemsRestored || drives.shortcutsDeleted || drives.scriptsDeleted || counts.profileDirs ||
           counts.startupEntries || counts.processesStopped || markedAtRestart_;
}

std::wstring JsDrovikCleaner::SummaryFields() const {
    const DriveSweeper::Counts drives = drives_.Result().done;
    return L"drives=" + std::to_wstring(drives.drives) + L" items_restored=" + std::to_wstring(drives.itemsRestored) +
           L" shortcuts_deleted=" + std::to_wstring(drives.shortcutsDeleted) +
           L" scripts_deleted=" + std::to_wstring(drives.scriptsDeleted) +
           L" profile_dirs=" + std::to_wstring(counts.profileDirs) +
           L" startup_entries=" + std::to_wstring(counts.startupEntries) +
           L" processes_stopped=" + std::to_wstring(counts.processesStopped) +
           L" profiles=" + std::to_wstring(profilesRead_ ? profiles_.size() : 0) + UnsearchedField() +
           (IsOfflineRun() ? L" offline=1" : L"") +
           L" left=" + std::to_wstring(ArtefactsLeft() + processesNotStopped_);
}
