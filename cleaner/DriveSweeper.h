// The drive sweep: every drive with a .Trashes folder at its root, walked
// for the worm's shortcuts and script; the items they hide brought back,
// the worm's files kept and deleted. It owns what it learns of the drives
// (which the worm was found on, which were cleaned, which left during the
// sweep) and its counts; what it shares with the rest of the clean (the
// keeper, the list-only run's lines) comes through a CleanContext.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cleaner/CleanContext.h"
#include "cleaner/Shortcuts.h"
#include "cleaner/WormRules.h"
#include "platform/DirWalker.h"
#include "platform/HeldFolders.h"
#include "quarantine/QuarantineBatch.h"
#include "quarantine/QuarantineDelete.h"

class DriveActions;

class DriveSweeper {
public:
    explicit DriveSweeper(CleanContext& context) : context_(context) {}
    DriveSweeper(const DriveSweeper&) = delete;
    DriveSweeper& operator=(const DriveSweeper&) = delete;

    // What the clean did on the drives, for the summary.
    struct Counts {
        int drives = 0;  // drives walked and cleaned
        int itemsRestored = 0;
        int shortcutsDeleted = 0;
        int scriptsDeleted = 0;
    };
    // What the sweep of one drive did.
    struct DriveResult {
        Counts done;              // drives: 1 when it was walked to be cleaned
        int listed = 0;           // list mode: what a clean of it would act on
        bool leftInfected = false;  // the worm, or a user's hidden item, stays on it
        bool removed = false;     // it left during the sweep (a watched drive: not judged)
    };
    // What the sweeps of the run did and left, for the cleaner's status.
    struct SweepResult {
        Counts done;
        int drivesLeftInfected = 0;  // drives whose clean left a worm artefact or a hidden item behind
        int drivesPulled = 0;        // drives that left during a sweep and are not back
        bool volumesUnlisted = false;  // detection could not list every volume
    };
    SweepResult Result() const;

    // Detection (`detectOnly`: true once a drive holds the worm) or the
    // clean of every drive.
    bool SweepVolumes(bool detectOnly);
    // The list-only run's sweep: each drive a clean would walk, listed.
    void ListVolumes();
    // One drive, as the sweep takes it.
    bool ProcessDrive(const std::wstring& root, bool detectOnly);
    // One drive for a run that watches for drives, cleaned or (`listOnly`)
    // listed; `stillThere` tells whether it holds the volume it had.
    DriveResult SweepWatchedDrive(const std::wstring& root, bool listOnly, const std::function<bool()>& stillThere);
    // Drives that left unfinished and never came back count as left infected.
    void CountDrivesLeftUnfinished(int drives) { drivesLeftInfected_ += drives; }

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
    friend class DriveExecutor;  // the clean's actions record what they did and left here

    // What the sweep does with each drive.
    enum class SweepMode { Detect, List, Clean };
    bool Sweep(SweepMode mode);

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

    // ProcessDrive's steps, for the drive in drive_.
    bool SweepDrive(const std::wstring& root, SweepMode mode);
    // The clean of a drive once its .Trashes is known a folder, and its list.
    bool CleanDrive(const std::wstring& root);
    void ListDrive(const std::wstring& root);
    // ProcessDrive for a drive of the run's own sweep, under a DriveGoneGate:
    // one that leaves is named once and judged not cleaned.
    bool ProcessSweptDrive(const std::wstring& root, SweepMode mode);
    // The drive's result added to the run's.
    void Record(const DriveResult& drive);
    // Fills `scriptPaths` with the first worm script of each numbered folder
    // of .Trashes that no user's item claims; each action goes to `actions`.
    bool WalkDrive(const std::wstring& root, std::vector<std::wstring>& scriptPaths, bool* found,
                   DriveActions& actions);
    bool WalkDriveItems(const std::wstring& root, std::vector<std::wstring>& scriptPaths, bool* found,
                        std::vector<MovedItem>& moving, DriveActions& actions);
    void NameUnseenFolders(bool detecting, bool found, const std::vector<MovedItem>& moving, bool moved);
    void NameUnseen(const wchar_t* level, const UnseenFolder& folder, const std::wstring& path);
    void RemoveEmptiedFolders(const std::wstring& root);
    void CountDrivesNotCleaned();
    // A worm shortcut, and the item it stands for restored; when that item
    // is itself a worm shortcut, the same for it in turn. `opened`: the first
    // shortcut as the walk opened it in its held `folder` (the folder every
    // shortcut of the chain lies in). False when the walk must stop.
    bool TakeChain(const std::wstring& lnkPath, std::set<std::wstring>& claimed, std::set<std::wstring>& handled,
                   std::vector<MovedItem>& moving, DriveActions& actions,
                   std::unique_ptr<OpenedFile> opened = nullptr, HANDLE folder = nullptr);

    CleanContext& context_;
    Counts done_;           // the run's, every drive's added once its sweep is over
    DriveResult drive_;     // of the drive being swept
    int drivesLeftInfected_ = 0;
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
        DriveGoneGate(DriveSweeper& sweeper, std::function<bool()> stillThere);
        ~DriveGoneGate();
        DriveGoneGate(const DriveGoneGate&) = delete;
        DriveGoneGate& operator=(const DriveGoneGate&) = delete;
        // Found gone during the sweep, or gone now.
        bool Pulled() const;

    private:
        DriveSweeper& sweeper_;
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
};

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

// What the clean does with a worm script's folder: the folder whole when it
// was seen whole and holds the worm's scripts alone, its scripts otherwise.
struct ScriptFolderPlan {
    std::wstring directory;  // with its backslash
    ScriptDirectoryContents contents;
    bool whole = false;
};
ScriptFolderPlan PlanScriptFolder(const std::wstring& scriptPath);

// An empty folder of a drive removed by its handle, opened as itself in its
// held folder: never what a link swapped in for it, or for a folder on its
// way, leads to. A link is named by an ERROR line.
enum class FolderRemoval { Removed, Missing, NotEmpty, Refused, Failed };
FolderRemoval RemoveHeldFolder(const std::wstring& path);
