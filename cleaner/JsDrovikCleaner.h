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
#include "cleaner/DriveSweeper.h"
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
    // What the clean did on the machine, for the summary (the drives' is the sweep's).
    struct Counts {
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

private:
    void ListProfileFolder(const std::wstring& directory);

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
    // The drives' half, with the list's last lines.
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

    int listed_ = 0;
    int wouldKeep_ = 0;  // files a clean would keep in the quarantine (list mode)
    std::unique_ptr<QuarantineKeeper> keeper_;
    DriveSweeper drives_{*this};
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

