// The cleaner of the JS/Drovik worm: one check per artefact, and the drivers
// that run them in order. The drives, the profiles, the Startup entries and
// the worm's processes are each cleaned by a class of their own
// (DriveSweeper, ProfileCleaner, StartupCleaner, WormProcessStopper), handed
// this cleaner as their CleanContext.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "cleaner/CleanContext.h"
#include "cleaner/Cleaner.h"
#include "cleaner/DriveSweeper.h"
#include "cleaner/ProfileCleaner.h"
#include "cleaner/Profiles.h"
#include "cleaner/ShellLink.h"
#include "cleaner/StartupCleaner.h"
#include "cleaner/WormProcessStopper.h"
#include "cleaner/WormRules.h"
#include "quarantine/Quarantine.h"
#include "quarantine/QuarantineBatch.h"
#include "quarantine/QuarantineDelete.h"
#include "platform/DirWalker.h"
#include "platform/HeldFolders.h"
#include "platform/ProcessList.h"

class JsDrovikCleaner : public IUsermodeCleaner,
                        public IArtefactLister,
                        public IRunSummary,
                        public IDriveWatchSweeper,
                        public IOfflineCleaner,
                        public CleanContext {
public:
    JsDrovikCleaner();
    ~JsDrovikCleaner() override = default;

    // IUsermodeCleaner
    int Detect() override;
    int Clean(ProgressIndicator& progress) override;
    std::wstring GetThreatName() override { return L"JS/Drovik"; }

    // The offline Windows' own script hosts, beside the running system's
    // (the copies on it were made from its own).
    void UseOfflineWindows() override;

    // The parts of the clean on the machine's side, each with its state and
    // its result: the profiles and the worm's folders in them (with the
    // script host's checksums), the fake Startup entries, the worm's
    // processes.
    ProfileCleaner& Profiles() { return profiles_; }
    const ProfileCleaner& Profiles() const { return profiles_; }
    StartupCleaner& Startup() { return startup_; }
    WormProcessStopper& Processes() { return processes_; }

    // The drive sweep, with what it found and did on the drives.
    DriveSweeper& Drives() { return drives_; }
    const DriveSweeper& Drives() const { return drives_; }

    // IDriveWatchSweeper
    WatchedDriveSweep SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                        const std::function<bool()>& stillThere) override;
    void CountDrivesLeftUnfinished(int drives) override { drives_.CountDrivesLeftUnfinished(drives); }

    // List-only run: names everything a clean would act on, changes nothing;
    // returns how many items it listed.
    int ListArtefacts() override;

    // drives= items_restored= shortcuts_deleted= scripts_deleted=
    // profile_dirs= startup_entries= processes_stopped= profiles= left=
    std::wstring SummaryFields() const override;
    bool RemovedAnything() const override;

    // Where this run keeps what it deletes: <quarantineRoot><runTimestamp>\.
    // Set by the constructor; a test may point it elsewhere before cleaning.
    std::wstring quarantineRoot;
    std::wstring runTimestamp;
    // CleanContext
    bool KeepFile(const std::wstring& path, KeptKind kind) override;
    QuarantineKeeper& Keeper() override;
    void ListItem(const std::wstring& text) override;
    void ListKept(const std::wstring& text) override;  // named, not counted: the clean leaves it
    void CountWouldKeep(int files) override { wouldKeep_ += files; }

private:
    // The list-only run's two halves: the profile, Startup folders and
    // processes; then the drives.
    void ListMachineArtefacts();
    // The drives' half, with the list's last lines.
    void ListDrives();
    int CleanStatus() const;
    int NothingFound() const;  // Detect's status when it found nothing
    int ArtefactsLeft() const;  // what the status counts as left, for the summary

    int listed_ = 0;
    int wouldKeep_ = 0;  // files a clean would keep in the quarantine (list mode)
    std::unique_ptr<QuarantineKeeper> keeper_;
    DriveSweeper drives_{*this};
    ProfileCleaner profiles_{*this};
    StartupCleaner startup_{*this, profiles_};
    WormProcessStopper processes_{profiles_};
};
