// The profiles of the machine, the scan of their worm folders, and the one
// decision of what becomes of each recorded folder: a list-only run and the
// clean are both handed its actions.
#include "cleaner/ProfileCleaner.h"

#include "log/LogFile.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"

const std::vector<MachineProfile>& ProfileCleaner::List() const {
    if (!profilesRead_) {
        profilesRead_ = true;
        profiles_ = ReadMachineProfiles();
    }
    return profiles_;
}

std::vector<std::wstring> ProfileCleaner::SearchRoots() const {
    std::vector<std::wstring> roots;
    for (const MachineProfile& profile : List()) {
        for (const std::wstring* place : {&profile.folder, &profile.roaming}) {
            bool seen = place->empty();
            for (const std::wstring& root : roots)
                if (SamePath(root, *place)) seen = true;
            if (!seen) roots.push_back(*place);
        }
    }
    return roots;
}

// Present only when some profile's roaming data could not be searched.
std::wstring ProfileCleaner::UnsearchedField() const {
    size_t unsearched = 0;
    if (profilesRead_)
        for (const MachineProfile& profile : profiles_) unsearched += profile.unsearched ? 1 : 0;
    return unsearched ? L" unsearched=" + std::to_wstring(unsearched) : std::wstring();
}

// Every root is walked, whatever an earlier one held, so one clean finds
// the worm in every profile.
bool ProfileCleaner::Scan() {
    if (!profilesLogged_) {
        profilesLogged_ = true;
        for (const MachineProfile& profile : List()) LogLine(L"INFO: ", ProfileSearchedLine(profile));
    }
    // A folder seen changing stays counted for the run: the worm races it.
    bool found = false;
    for (const std::wstring& root : SearchRoots()) {
        uint32_t depth = 0;
        if (FindScriptHostCopy(root, depth, 1)) found = true;
    }
    // A folder that changed while it was looked into may hide the worm: the
    // scan has not seen the profile whole.
    return found || !changedFolders_.empty();
}

void ProfileCleaner::ScanOnce() {
    if (HasDirectories() || scanned_) return;
    scanned_ = true;
    Scan();
}

std::set<std::wstring> ProfileCleaner::Directories() const {
    std::set<std::wstring> directories;
    for (const auto& folder : scriptHostCopies_) directories.insert(directories.end(), folder.first);
    return directories;
}

bool ProfileCleaner::RecordDirectory(const std::wstring& directory) {
    return scriptHostCopies_.emplace(directory, std::set<std::wstring>()).second;
}

const std::set<std::wstring>& ProfileCleaner::CopiesIn(const std::wstring& directory) const {
    static const std::set<std::wstring> none;
    const auto found = scriptHostCopies_.find(directory);
    return found == scriptHostCopies_.end() ? none : found->second;
}

// As the clean treats the folder: a link stays, untouched; a known folder
// stays with only the recorded copies gone; a folder that cannot be listed
// stays, untouched; a folder with anything else in it stays with only the
// worm's files gone; a folder of the worm's alone goes whole.
bool ProfileCleaner::DecideFolder(const std::wstring& directory, ProfileFolderActions& actions) const {
    const std::wstring bare = WithoutTrailingBackslashes(directory, 3);
    bool done = false;
    const DWORD attributes = GetFileAttributesW(bare.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        done = actions.KeepFolder(directory, {ProfileFolderKept::Why::Link, {}, 0});
    } else if (IsKnownFolder(directory)) {
        done = DecideKnownFolder(directory, actions);
    } else {
        const ProfileFolderContents contents = ReadProfileFolder(directory);
        // A folder that cannot be listed because it is gone has nothing in it
        // to keep: it goes as an empty one.
        bool gone = false;
        if (!contents.listed) {
            const DWORD now = GetFileAttributesW(bare.c_str());
            gone = IsNotFoundError(now == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS);
        }
        if (!contents.listed && !gone) {
            done = actions.KeepFolder(directory, {ProfileFolderKept::Why::Unlisted, {}, CopiesIn(directory).size()});
        } else {
            const bool hiveNamed = IsHiveNamedFolder(directory);
            if ((!contents.WormsAlone() || hiveNamed) && !gone)
                done = DecideUsersFolder(directory, contents, hiveNamed, actions);
            else
                done = actions.DeleteFolder(directory, contents);
        }
    }
    actions.FolderDone(directory);
    return done;
}

// The folder is the user's: only the copies found in it go.
bool ProfileCleaner::DecideKnownFolder(const std::wstring& directory, ProfileFolderActions& actions) const {
    bool done = actions.KeepFolder(directory, {ProfileFolderKept::Why::Known, {}, 0});
    for (const std::wstring& copy : CopiesIn(directory))
        if (!actions.DeleteCopy(copy, true)) done = false;
    return done;
}

// Anything else in it makes the folder the user's: only the worm's copies
// and scripts go, and the clean says what kept the folder.
bool ProfileCleaner::DecideUsersFolder(const std::wstring& directory, const ProfileFolderContents& contents,
                                       bool hiveNamed, ProfileFolderActions& actions) const {
    std::wstring kinds;
    auto add = [&kinds](const wchar_t* kind) { kinds += (kinds.empty() ? L"" : L" and ") + std::wstring(kind); };
    if (contents.files) add(L"other files");
    if (contents.folders) add(L"folders");
    if (hiveNamed) add(L"a name a user's hive gives it");
    bool done = actions.KeepFolder(directory, {ProfileFolderKept::Why::Users, kinds, 0});
    for (const std::wstring& copy : contents.copies)
        if (!actions.DeleteCopy(copy, false)) done = false;
    for (const std::wstring& script : contents.scripts)
        if (!actions.DeleteScript(script)) done = false;
    return done;
}
