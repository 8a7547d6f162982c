// The cleaner of the JS/Drovik worm: reference checksums of the script host,
// one check per artefact, and the drivers that run them in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "cleaner/CleanContext.h"
#include "cleaner/Cleaner.h"
#include "cleaner/Profiles.h"
#include "cleaner/ShellLink.h"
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

    // Fake Explorer startup entry; each one is kept in the quarantine before
    // it is deleted.
    bool ProcessStartupEntries(bool detectOnly);
    // Where a Startup candidate is met: at its real place when its folder is
    // a link to the profile's own folder (`followed` names the link); not at
    // all when the link leads elsewhere (`refusedLink`).
    struct StartupPlace {
        std::wstring entry;
        std::wstring followed;
        std::wstring refusedLink;
        // A look on the way that failed: what could not be looked at and why.
        std::wstring unread;
    };
    StartupPlace PlaceOfStartupEntry(const std::wstring& candidate) const;
    // A link deleted as itself in its held folder; `deleted` starts the
    // line that says so.
    KeptDelete DeleteLinkItself(const std::wstring& path,
                                const wchar_t* deleted = L"Link deleted as itself, never its target: ");

    // Script host copies.
    bool ComputeScriptHostChecksums();
    // The offline Windows' own script hosts, beside the running system's
    // (the copies on it were made from its own).
    void UseOfflineWindows() override;
    static bool ComputeFileChecksum(const std::wstring& path, std::wstring& checksum);
    bool IsScriptHostCopy(const DirWalkerEntry& entry);

    // The machine's profiles, read (and logged) once per cleaner.
    const std::vector<MachineProfile>& Profiles() const;
    // " unsearched=<n>" for the summary, when a profile's roaming data could not be searched.
    std::wstring UnsearchedField() const;
    // Every profile's folder and roaming data, each once, the running
    // user's first.
    std::vector<std::wstring> ProfileSearchRoots() const;
    // The Startup folders' candidate entries of every profile and of all users.
    std::vector<std::wstring> StartupCandidates() const;
    // Whether a folder is a known one of the running user or of any profile.
    bool IsKnownFolder(const std::wstring& directory) const;
    // Whether a user's hive names the folder as one of hers.
    bool IsHiveNamedFolder(const std::wstring& directory) const;

    // User-profile malicious directories.
    bool FindScriptHostCopy(const std::wstring& directory, uint32_t& depth, uint32_t maxDepth);
    // Names a folder that changed between its listing and its opening, once per scan.
    void NameChangedFolder(const std::wstring& path);
    bool RemoveMaliciousDirectories();

    // The worm's running processes (found after detection, stopped before
    // anything is deleted).
    struct WormProcess {
        DWORD pid;
        std::wstring image;
        ProcessHandle handle;  // opened when the list was made; the one that is stopped
    };
    std::vector<WormProcess> FindWormProcesses();
    void StopWormProcesses();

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
    // What the clean did, for the summary.
    struct Counts {
        int drives = 0;  // drives walked and cleaned
        int itemsRestored = 0;
        int shortcutsDeleted = 0;
        int scriptsDeleted = 0;
        int profileDirs = 0;  // profile folders deleted, or emptied of the worm's files
        int startupEntries = 0;
        int processesStopped = 0;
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

    std::wstring checksum1;  // WINDIR\SysWOW64\wscript.exe
    std::wstring checksum2;  // WINDIR\system32\wscript.exe
    std::wstring offlineChecksum1, offlineChecksum2;  // the same of an offline Windows the Windows program cleans
    std::set<std::wstring> maliciousDirectories;  // each with its trailing backslash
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
    void ListProfileFolder(const std::wstring& directory);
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

    // What a recorded profile folder holds, sorted by how the clean treats it.
    struct ProfileFolderContents {
        std::vector<std::wstring> copies;   // script host copies
        std::vector<std::wstring> scripts;  // the worm's scripts, name.js
        std::vector<std::wstring> links;    // junctions and symbolic links: the link goes, never its target
        bool files = false;    // any other file
        bool folders = false;  // a folder that is not a link
        bool listed = true;    // every entry could be read
        bool WormsAlone() const { return listed && !files && !folders; }
    };
    ProfileFolderContents ReadProfileFolder(const std::wstring& directory);
    // A recorded folder that goes whole: not a known folder, nothing but the worm's in it.
    bool IsWormFolder(const std::wstring& directory);
    // Kept in the quarantine, then deleted (or marked for deletion at restart).
    bool DeleteProfileFile(const std::wstring& path, KeptKind kind);
    bool RemoveProfileFile(const std::wstring& path);  // already kept
    // Each by its handle (DeleteKeptFile); false, each counted as left, when one is not the file kept.
    bool DeleteKeptFiles(const std::vector<std::wstring>& kept);
    KeptKind ProfileFileKind(const std::wstring& path) const;

    void ScanProfileOnce();
    bool ScanProfiles();  // one level below every profile's folder and roaming data
    void EnableDebugPrivilege();
    // The list-only run's two halves: the profile, Startup folders and
    // processes; then the drives.
    void ListMachineArtefacts();
    void ListDrives();
    bool RemoveMaliciousDirectory(const std::wstring& directory);
    bool DeleteOrMarkAtRestart(const std::wstring& path);
    // An empty folder removed through its own handle inside held folders, its
    // attributes cleared on that handle first. Failed: `error` says why.
    KeptDelete RemoveFolderByHandle(const std::wstring& path, DWORD* error = nullptr);
    // FindScriptHostCopy listing `held` (the folder's handle, held open as
    // itself) where one is given.
    bool FindScriptHostCopyIn(const std::wstring& directory, HANDLE held, uint32_t& depth, uint32_t maxDepth);
    bool MarkForDeletionAtRestart(const std::wstring& path);
    int CleanStatus() const;
    int NothingFound() const;  // Detect's status when it found nothing
    int ArtefactsLeft() const;  // what the status counts as left, for the summary
    int WormStartupEntriesPresent() const;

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
    bool profileScanned_ = false;
    mutable bool profilesRead_ = false;
    mutable std::vector<MachineProfile> profiles_;
    bool debugPrivilegeTried_ = false;
    bool profilesLogged_ = false;  // the scan's line per profile
    // The script host copies found in each recorded directory: where the
    // directory must stay (a known folder of the profile), only they go.
    std::map<std::wstring, std::set<std::wstring>> scriptHostCopies_;
    // What the clean found and could not finish, for its status.
    // Startup entries the step could not look at or left: they count as left
    // even where a later look fails.
    std::vector<std::wstring> startupLeft_;
    int profileItemsLeft_ = 0;     // recorded directories or copies neither deleted nor marked
    // Folders one level below a profile that were a folder when listed and a
    // link when opened, or the reverse, in the last scan: not looked into.
    std::set<std::wstring> changedFolders_;
    int markedAtRestart_ = 0;      // paths marked for deletion at the next restart
    int processesNotStopped_ = 0;  // worm processes still running
};

// The three places of the fake startup entry, in the order they are examined.
std::vector<std::wstring> StartupEntryCandidates();
// Those three, the all-users Startup folder the shell names, then the two of
// each profile (from its folder, XP layout, and from its roaming data),
// each once.
std::vector<std::wstring> StartupEntryCandidates(const std::vector<MachineProfile>& profiles);
// Whether a Startup entry is the worm's: a shell link that starts the script
// host or a program in the profile. A user's own "Windows Explorer.lnk" (to
// explorer.exe) is not. `readable` is false when the file could not be read.
// `profiles`, when given, adds every profile's folders to what counts as "in the profile".
bool IsWormStartupEntry(const std::wstring& path, bool* readable = nullptr,
                        const std::vector<MachineProfile>* profiles = nullptr);

// What became of the item a worm shortcut stands for.
enum class RestoreOutcome {
    Moved,    // back where the shortcut stood
    Missing,  // not in .Trashes: nothing to move
    Left,     // still hidden in .Trashes, named by a KWTDBF02 line
};
// Whether a directory one level below the profile or the roaming
// application data is one of the profile's known folders (Documents,
// Desktop, AppData, ...), which the clean never deletes.
bool IsKnownProfileFolder(const std::wstring& directory);
// Whether a command line names a worm script (by the pattern of IsWormScript)
// or a file inside one of the directories.
bool CommandLineNamesWormFile(const std::wstring& commandLine, const std::set<std::wstring>& directories);
// Case-insensitive test that `path` lies inside `directory` (which ends with
// a backslash), as Windows compares paths.
bool PathIsInside(const std::wstring& path, const std::wstring& directory);

// Path helpers of the checks.
std::wstring GetParentDirectory(const std::wstring& path);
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
