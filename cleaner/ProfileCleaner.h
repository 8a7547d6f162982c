// The profiles of the machine and the worm's folders in them: the worm keeps
// its copy of the script host in a folder of its own directly below a
// profile's folder or its roaming data. The scan records each such folder
// with the copies found in it; the clean decides once for each folder what
// goes, and hands every action to a list-only run's lister or to the clean's
// executor (ProfileFolderActions).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cleaner/CleanContext.h"
#include "cleaner/Profiles.h"
#include "cleaner/ScriptHost.h"
#include "platform/DirWalker.h"
#include "platform/PathServices.h"
#include "quarantine/QuarantineDelete.h"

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

// Why a recorded folder stays.
struct ProfileFolderKept {
    enum class Why {
        Link,      // a link stands at its name: nothing in it is touched
        Known,     // a known folder of the profile: only the copies recorded in it go
        Unlisted,  // it could not be listed: nothing in it is touched
        Users,     // it holds the user's things too (`holds` says which): only the worm's files go
    } why;
    std::wstring holds;     // Users: "other files and folders", ...
    size_t recorded = 0;    // Unlisted: the copies the scan recorded in it
};

// What the decision of one recorded folder hands on, in the clean's order.
// Each returns false where the clean could not finish it.
class ProfileFolderActions {
public:
    virtual ~ProfileFolderActions() = default;
    // The folder stays; what the decision hands on next is the worm's files in it.
    virtual bool KeepFolder(const std::wstring& directory, const ProfileFolderKept& kept) = 0;
    // A copy of the script host; `inKnownFolder` where the folder is a known one.
    virtual bool DeleteCopy(const std::wstring& path, bool inKnownFolder) = 0;
    virtual bool DeleteScript(const std::wstring& path) = 0;
    // The folder goes whole, with what it holds (nothing but the worm's).
    virtual bool DeleteFolder(const std::wstring& directory, const ProfileFolderContents& contents) = 0;
    // Everything of the folder was handed on.
    virtual void FolderDone(const std::wstring& /*directory*/) {}
};

class ProfileCleaner {
public:
    explicit ProfileCleaner(CleanContext& context) : context_(context) {}
    ProfileCleaner(const ProfileCleaner&) = delete;
    ProfileCleaner& operator=(const ProfileCleaner&) = delete;

    // The machine's profiles, read (and logged) once.
    const std::vector<MachineProfile>& List() const;
    // How many were read, for the summary (0 before they are).
    size_t ReadCount() const { return profilesRead_ ? profiles_.size() : 0; }
    // " unsearched=<n>" for the summary, when a profile's roaming data could not be searched.
    std::wstring UnsearchedField() const;
    // Every profile's folder and roaming data, each once, the running user's first.
    std::vector<std::wstring> SearchRoots() const;
    // Whether a folder is a known one of the running user or of any profile.
    bool IsKnownFolder(const std::wstring& directory) const;
    // Whether a user's hive names the folder as one of hers.
    bool IsHiveNamedFolder(const std::wstring& directory) const;

    ScriptHostChecksums& ScriptHost() { return scriptHost_; }
    const ScriptHostChecksums& ScriptHost() const { return scriptHost_; }
    // Whether the file is a copy of the script host; a copy's folder is recorded.
    bool IsScriptHostCopy(const DirWalkerEntry& entry);

    // One level below every profile's folder and roaming data; true when a
    // copy was found, or a folder changed while it was looked into.
    bool Scan();
    // The scan for the clean: once, and only when nothing is recorded yet.
    void ScanOnce();
    // The walk of one root, down to `maxDepth` levels below it.
    bool FindScriptHostCopy(const std::wstring& directory, uint32_t& depth, uint32_t maxDepth);

    // The recorded folders, each with its trailing backslash: the worm's, or
    // a user's that holds its copies.
    std::set<std::wstring> Directories() const;
    bool HasDirectories() const { return !scriptHostCopies_.empty(); }
    // Records a folder of the worm's with no copy known in it; false when it was recorded.
    bool RecordDirectory(const std::wstring& directory);
    // The copies recorded in a folder (none for a folder not recorded).
    const std::set<std::wstring>& CopiesIn(const std::wstring& directory) const;
    // A recorded folder that goes whole: not a known folder, nothing but the worm's in it.
    bool IsWormFolder(const std::wstring& directory) const;

    // Decides what becomes of one recorded folder and hands each action on;
    // false when an action could not be finished.
    bool DecideFolder(const std::wstring& directory, ProfileFolderActions& actions) const;
    // The clean of every recorded folder; false when one could not be finished.
    bool RemoveMaliciousDirectories();

    // The clean's result.
    int DirsRemoved() const { return dirsRemoved_; }  // folders deleted, or emptied of the worm's files
    int MarkedAtRestart() const { return markedAtRestart_; }
    // What the status counts as left: files and folders that stay, and folders not looked into.
    int Left() const { return itemsLeft_ + int(changedFolders_.size()); }

private:
    friend class ProfileFolderExecutor;

    // Names a folder that changed between its listing and its opening, once per scan.
    void NameChangedFolder(const std::wstring& path);
    // FindScriptHostCopy listing `held` (the folder's handle, held open as
    // itself) where one is given.
    bool FindScriptHostCopyIn(const std::wstring& directory, HANDLE held, uint32_t& depth, uint32_t maxDepth);
    ProfileFolderContents ReadProfileFolder(const std::wstring& directory) const;
    // The steps of DecideFolder.
    bool DecideKnownFolder(const std::wstring& directory, ProfileFolderActions& actions) const;
    bool DecideUsersFolder(const std::wstring& directory, const ProfileFolderContents& contents, bool hiveNamed,
                           ProfileFolderActions& actions) const;

    CleanContext& context_;
    ScriptHostChecksums scriptHost_;
    mutable bool profilesRead_ = false;
    mutable std::vector<MachineProfile> profiles_;
    bool profilesLogged_ = false;  // the scan's line per profile
    bool scanned_ = false;         // ScanOnce's scan was made
    // The script host copies found in each recorded folder (its key): where
    // the folder must stay (a known folder of the profile), only they go.
    std::map<std::wstring, std::set<std::wstring>> scriptHostCopies_;
    // Folders one level below a profile that were a folder when listed and a
    // link when opened, or the reverse: not looked into.
    std::set<std::wstring> changedFolders_;
    int itemsLeft_ = 0;        // recorded folders or copies neither deleted nor marked
    int markedAtRestart_ = 0;  // paths marked for deletion at the next restart
    int dirsRemoved_ = 0;
};

// Whether a directory one level below the profile or the roaming
// application data is one of the profile's known folders (Documents,
// Desktop, AppData, ...), which the clean never deletes.
bool IsKnownProfileFolder(const std::wstring& directory);
