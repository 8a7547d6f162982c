// The cleaner of the JS/Drovik worm: one check per artefact, and the drivers
// that run them in order. The profiles, the Startup entries and the worm's
// processes are each cleaned by a class of their own (ProfileCleaner,
// StartupCleaner, WormProcessStopper), handed this cleaner as their
// CleanContext.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "cleaner/CleanContext.h"
#include "cleaner/Cleaner.h"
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

    // Drives.
    bool SweepVolumes(bool detectOnly);
    bool ProcessDrive(const std::wstring& root, bool detectOnly);
    // ProcessDrive for a drive of the run's own sweep, under a DriveGoneGate:
    // one that leaves is named once and judged not cleaned.
    bool ProcessSweptDrive(const std::wstring& root, bool detectOnly);
    // Fills `scriptPaths` with the first worm script of each numbered folder
    // of .Trashes that no user's item claims.
    bool WalkDrive(const std::wstring& root, std::vector<std::wstring>& scriptPaths, bool* found);

    // IDriveWatchSweeper
    WatchedDriveSweep SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                        const std::function<bool()>& stillThere) override;
    void CountDrivesLeftUnfinished(int drives) override { drivesLeftInfected += drives; }

    // List-only run: names everything a clean would act on, changes nothing;
    // returns how many items it listed.
    int ListArtefacts() override;

    // drives= items_restored= shortcuts_deleted= scripts_deleted=
    // profile_dirs= startup_entries= processes_stopped= profiles= left=
    std::wstring SummaryFields() const override;
    bool RemovedAnything() const override;
    // What the drive sweep did, for the summary (the machine's parts count their own).
    struct Counts {
        int drives = 0;  // drives walked and cleaned
        int itemsRestored = 0;
        int shortcutsDeleted = 0;
        int scriptsDeleted = 0;
    } counts;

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

    int drivesLeftInfected = 0;  // drives whose clean left a worm artefact or a hidden item behind

    // An item out of .Trashes: its hidden path (folded, FoldedName)
    // and where it went.
    struct MovedItem {
        std::wstring hidden;
        std::wstring target;
    };
    // A folder a drive's walk could not see into, and why.
    struct UnseenFolder {
        std::wstring path;
        std::wstring code;    // "KWTWD01: " or "KWTWD02: "
        std::wstring reason;  // " (cannot be listed, error 5)", ...
    };

private:
    // What the cleaning walk of one drive saw beyond the script's path.
    struct DriveWalkRecord {
        bool unseenInTrashes = false;  // a folder of .Trashes could not be listed or entered
        bool itemLeft = false;         // a user's item stays hidden in .Trashes
        bool shortcutUnread = false;   // a shortcut that may be the worm's could not be read
        bool notKept = false;          // a worm shortcut stays: it could not be kept in the quarantine
        bool deleteFailed = false;     // a kept worm shortcut could not be deleted: the walk stops
        bool changed = false;          // a folder changed while being looked into: it may hide the worm
        bool refused = false;          // a step was refused: a link, or not what was walked, on its way
        std::set<std::wstring> left;  // hidden paths of the items that stay, folded (FoldedName)
        std::set<std::wstring> emptied;  // folders of .Trashes that restored items lay in
        // Folders the walk could not see into, named once the walk knows
        // whether each one's item came out of .Trashes.
        std::vector<UnseenFolder> unseen;
        std::vector<std::wstring> unseenStaying;  // the folders of .Trashes not seen into, where they lie now
        std::vector<std::wstring> unseenTwins;  // in .Trashes, the twins of folders outside it not seen into
    };

    bool WalkDriveItems(const std::wstring& root, std::vector<std::wstring>& scriptPaths, bool* found,
                        std::vector<MovedItem>& moving);
    void NameUnseenFolders(bool detecting, bool found, const std::vector<MovedItem>& moving);
    void NameUnseen(const wchar_t* level, const UnseenFolder& folder, const std::wstring& path);
    void ListDrive(const std::wstring& root);
    bool CleanScriptDirectory(const std::wstring& scriptPath);
    void RemoveEmptiedFolders(const std::wstring& root);
    void CountDrivesNotCleaned();
    // `opened`: the first shortcut as the walk opened it in its held
    // `folder` (the folder every shortcut of the chain lies in).
    bool RestoreChain(const std::wstring& lnkPath, std::set<std::wstring>& claimed,
                      std::set<std::wstring>& handled, std::vector<MovedItem>& moved,
                      std::unique_ptr<OpenedFile> opened = nullptr, HANDLE folder = nullptr);
    void ListChain(std::wstring lnkPath, std::set<std::wstring>& claimed,
                   std::set<std::wstring>& handled, std::vector<MovedItem>& moving);

    // The list-only run's two halves: the profile, Startup folders and
    // processes; then the drives.
    void ListMachineArtefacts();
    void ListDrives();
    int CleanStatus() const;
    int NothingFound() const;  // Detect's status when it found nothing
    int ArtefactsLeft() const;  // what the status counts as left, for the summary

    bool listOnly_ = false;  // the sweep lists drives instead of cleaning them
    int listed_ = 0;
    int wouldKeep_ = 0;  // files a clean would keep in the quarantine (list mode)
    std::unique_ptr<QuarantineKeeper> keeper_;
    // The cleaning walk's: its shortcuts are kept and deleted in batches.
    std::unique_ptr<KeepAndDeleteBatch> shortcutBatch_;
    // The cleaning walk's folders of .Trashes its items come from, held once
    // for every item in them.
    std::unique_ptr<held::HeldWayCache> heldWays_;
    DriveWalkRecord walkRecord_;  // of the drive being walked
    // Folders named in the log as not seen into (folded, FoldedName):
    // detection and the clean walk the same drive, an item's folder
    // may be met before and after it came back.
    std::set<std::wstring> unseenNamed_;
    // While it lives, a drive that leaves is found at the first warning or
    // error of its sweep: nothing more is tried on it, and every later log
    // line is dropped. `stillThere` (empty: no gate) tells whether the drive
    // holds the volume it had.
    class DriveGoneGate {
    public:
        DriveGoneGate(JsDrovikCleaner& cleaner, std::function<bool()> stillThere);
        ~DriveGoneGate();
        DriveGoneGate(const DriveGoneGate&) = delete;
        DriveGoneGate& operator=(const DriveGoneGate&) = delete;
        // Found gone during the sweep, or gone now.
        bool Pulled() const;

    private:
        JsDrovikCleaner& cleaner_;
        std::function<bool()> stillThere_;
    };
    std::function<bool()> driveGone_;  // set while a DriveGoneGate lives
    bool drivePulled_ = false;         // that drive was found gone: the sweep stops and says nothing more
    // Drives of the run's own sweep that left during it: a later pass of the
    // run tries one only once it is back.
    std::set<std::wstring> pulledDrives_;
    // Detection could not list every volume (the search failed, or ended
    // early): the drives it never reached may hold the worm.
    bool volumesUnlisted_ = false;
    // Drive roots detection found the worm on, and those the clean walked:
    // a drive found infected and never cleaned leaves the worm in place.
    std::set<std::wstring> infectedDrives_;
    std::set<std::wstring> cleanedDrives_;
    ProfileCleaner profiles_{*this};
    StartupCleaner startup_{*this, profiles_};
    WormProcessStopper processes_{profiles_};
};

// What became of the item a worm shortcut stands for.
enum class RestoreOutcome {
    Moved,    // back where the shortcut stood
    Missing,  // not in .Trashes: nothing to move
    Left,     // still hidden in .Trashes, named by a KWTDBF02 line
};
// Path helpers of the checks: GetParentDirectory (ProfileCleaner.h).
// `unread`, when given, is set when the file looked like a link but could not
// be opened or read, so whose it is stays unknown.
// An entry a walk listed by its folder's handle is opened by its name in that
// folder, and read once, as much as the search's size says. `opened`, when
// given, gets a worm shortcut so opened to be deleted later through the same
// handle, read whole (left empty when it could not be so opened).
bool IsMaliciousShortcut(const DirWalkerEntry& entry, bool* unread = nullptr,
                         std::unique_ptr<OpenedFile>* opened = nullptr);
// True when the walk of the drive may go on: the shortcut was deleted, or it
// was kept on purpose beside an item that stays in .Trashes. A moved item's
// attributes, as read before the move, go to `movedAttributes`. With `keep`,
// the shortcut is deleted only once `keep` says its bytes are safe; when it
// says no, the shortcut stays and the walk goes on. With `remove`, that
// deletes the kept shortcut (true when it is gone), not its path.
// What became of an item moved by its handle.
enum class HeldMove {
    Moved,
    Missing,  // not there (nor a folder on its way)
    Taken,    // something stands at the destination: nothing was replaced
    Refused,  // a link, or not what was walked, stands on the way (named by an ERROR line)
    Failed,   // an error; GetLastError() says which
};
// Moves a file or folder of a drive to another place on it, never over
// anything: opened as itself by its name in its held folder, renamed by its
// handle into the held destination. `makeVisible` clears a folder's
// read-only and hidden attributes on its handle first. `attributes` gets the
// item's attributes as it was opened.
HeldMove MoveHeldItem(const std::wstring& from, const std::wstring& to, bool makeVisible, DWORD* attributes);
bool RestoreShortcutTarget(const std::wstring& lnkPath, RestoreOutcome* outcome = nullptr,
                           DWORD* movedAttributes = nullptr,
                           const std::function<bool(const std::wstring&)>& keep = nullptr,
                           const std::function<bool(const std::wstring&)>& remove = nullptr);
// The same for a shortcut in a held folder (`lnkFolder`, the walk's; null:
// held through `ways`): the hidden item's folder held through `ways`, once
// for the files in it, the item opened as itself there and renamed by its
// handle into the shortcut's folder; no path is looked at on the way.
bool RestoreHeldShortcutTarget(const std::wstring& lnkPath, HANDLE lnkFolder, held::HeldWayCache& ways,
                               RestoreOutcome* outcome, DWORD* movedAttributes,
                               const std::function<bool(const std::wstring&)>& keep,
                               const std::function<bool(const std::wstring&)>& remove);

// The volume each drive letter mounts, in letter order: how the sweep finds
// a volume's drive root where the system has no mount path query.
struct DriveLetterVolume {
    std::wstring volume;  // \\?\Volume{...}\ .
    std::wstring root;    // E:\ .
};
std::vector<DriveLetterVolume> DriveLetterVolumes();

// What the worm's script directory holds: the worm's scripts, whether
// anything else is there (a user's file, a folder, a link), and whether every
// entry could be read. Only a directory of scripts alone goes whole.
struct ScriptDirectoryContents {
    std::vector<std::wstring> scripts;
    bool others = false;
    bool listed = true;
};
ScriptDirectoryContents ReadScriptDirectory(const std::wstring& directory);
