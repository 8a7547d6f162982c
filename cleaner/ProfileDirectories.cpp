// The scan of the profiles for the worm's folders: the worm keeps its script
// host copy in a directory of its own directly below the profile or the
// roaming application-data directory. Which folders are the user's (known
// folders), and what a recorded folder holds.
#include <algorithm>
#include <map>
#include <memory>
#include <cwctype>

#include "cleaner/ProfileCleaner.h"
#include "cleaner/WormRules.h"
#include "log/LogFile.h"
#include "log/Logger.h"
#include "platform/OfflineWindows.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/HeldFolders.h"
#include "quarantine/QuarantineDelete.h"
#include "platform/SystemFunctions.h"

namespace {

// The folders of a profile (and of its roaming application data) that are
// the user's or the system's, never the worm's, whatever a copy in them says.
const wchar_t* const kKnownFolderNames[] = {
    L"Desktop",   L"Documents",   L"My Documents", L"Downloads",  L"Music",          L"My Music",
    L"Pictures",  L"My Pictures", L"Videos",       L"My Videos",  L"Favorites",      L"Links",
    L"Contacts",  L"Saved Games", L"Searches",     L"OneDrive",   L"AppData",        L"Application Data",
    L"Local Settings", L"Start Menu", L"Templates", L"SendTo",    L"Recent",         L"NetHood",
    L"PrintHood", L"Cookies",     L"3D Objects",   L"Microsoft",  L"Cache",          L"History",
};

// CSIDLs of the per-user folders the system can name (Windows 2000 and
// later); they catch localised and redirected names.
const int kKnownFolderIds[] = {
    0x0010,  // CSIDL_DESKTOPDIRECTORY
    0x0005,  // CSIDL_PERSONAL
    0x000d,  // CSIDL_MYMUSIC
    0x0027,  // CSIDL_MYPICTURES
    0x000e,  // CSIDL_MYVIDEO
    0x0006,  // CSIDL_FAVORITES
    0x001a,  // CSIDL_APPDATA
    0x001c,  // CSIDL_LOCAL_APPDATA
    0x000b,  // CSIDL_STARTMENU
    0x0015,  // CSIDL_TEMPLATES
    0x0009,  // CSIDL_SENDTO
    0x0008,  // CSIDL_RECENT
    0x0013,  // CSIDL_NETHOOD
    0x001b,  // CSIDL_PRINTHOOD
    0x0021,  // CSIDL_COOKIES
    0x0020,  // CSIDL_INTERNET_CACHE
    0x0022,  // CSIDL_HISTORY
};

using FolderPathFunction = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

bool IsSystemKnownFolder(const std::wstring& directory) {
    auto folderPath = FindSystemFunction<FolderPathFunction>(L"shell32.dll", "SHGetFolderPathW");
    if (!folderPath) return false;
    const std::wstring wanted = FoldedName(WithoutTrailingBackslashes(directory, 3));
    for (int id : kKnownFolderIds) {
        wchar_t path[MAX_PATH + 1] = {};
        if (folderPath(nullptr, id, nullptr, 0, path) == S_OK && FoldedName(WithoutTrailingBackslashes(path, 3)) == wanted)
            return true;
    }
    return false;
}

}  // namespace

bool IsKnownProfileFolder(const std::wstring& directory) {
    std::wstring name = FoldedName(GetFileNamePart(WithoutTrailingBackslashes(directory, 3)));
    for (const wchar_t* known : kKnownFolderNames)
        if (name == FoldedName(known)) return true;
    return IsSystemKnownFolder(directory);
}

// Known by its default name or by the shell. A folder only the hive calls
// known, away from its default place, is the hive's word alone: the worm
// writes the hive too (IsHiveNamedFolder).
bool ProfileCleaner::IsKnownFolder(const std::wstring& directory) const {
    if (IsKnownProfileFolder(directory)) return true;
    for (const MachineProfile& profile : List())
        if (SamePath(directory, profile.folder) || SamePath(directory, profile.roaming)) return true;
    return false;
}

// Named by a user's hive as one of her folders (a known folder, her Startup
// folder): judged as a user's folder, so it stays, and only the worm's
// copies and scripts in it go.
bool ProfileCleaner::IsHiveNamedFolder(const std::wstring& directory) const {
    for (const MachineProfile& profile : List()) {
        if (!profile.startup.empty() && SamePath(directory, profile.startup)) return true;
        for (const std::wstring& known : profile.knownFolders)
            if (SamePath(directory, known)) return true;
    }
    return false;
}

// The walk goes on past the first copy: every copy and every folder that
// holds one is recorded, so one clean removes them all. Each folder below
// the profile is entered only as itself: held open from the drive's root
// down (no link on the way, by name and by handle) and listed by that
// handle, then checked again once listed, so a link swapped in after the
// listing of its parent is never entered.
bool ProfileCleaner::FindScriptHostCopy(const std::wstring& directory, uint32_t& depth, uint32_t maxDepth) {
    return FindScriptHostCopyIn(directory, nullptr, depth, maxDepth);
}

bool ProfileCleaner::FindScriptHostCopyIn(const std::wstring& directory, HANDLE held, uint32_t& depth,
                                           uint32_t maxDepth) {
    if (directory.empty()) return false;
    DirWalker walker;
    if (walker.Init(directory) != 0) return false;
    // The profile's own folder held first: below a profile that cannot be
    // held (a share, a folder reached through a link) the walk goes by path.
    std::unique_ptr<held::HeldWay> parent;
    std::wstring drive;
    std::vector<std::wstring> names;
    if (!held && depth == 0 && maxDepth != 0 &&
        held::SplitDrivePath(WithoutTrailingBackslashes(directory, 3), &drive, &names)) {
        parent.reset(new held::HeldWay(drive, names));
        std::wstring why;
        if (parent->Hold(false, &why) != held::HeldWay::Step::Held) parent.reset();
    }
    // What is listed is the folder held, whatever its name leads to now.
    const HANDLE listing = held ? held : parent ? parent->Last() : nullptr;
    auto listed = [&walker, listing]() {
        return listing ? DirWalkerIterator(walker.root(), listing) : walker.begin();
    };
    bool found = false;
    size_t entries = 0;
    std::map<std::wstring, bool> listedLinks;  // each folder's name: a link when listed
    DirWalkerIterator end = walker.end();
    for (DirWalkerIterator it = listed(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) continue;
        if (entry.isDirectory) {
            std::wstring name = GetFileNamePart(entry.path);
            if (name == L"." || name == L"..") continue;
            ++entries;
            if (maxDepth == 0 || depth >= maxDepth) continue;
            const bool listedAsLink = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (parent) listedLinks[entry.path] = listedAsLink;
            if (!parent) {
                // A junction or symbolic link leads out of the profile: never entered.
                if (listedAsLink) continue;
                ++depth;
                if (FindScriptHostCopyIn(entry.path, nullptr, depth, maxDepth)) found = true;
                --depth;
                continue;
            }
            std::vector<std::wstring> way = names;
            way.push_back(name);
            held::HeldWay folder(drive, way);
            std::wstring why;
            const held::HeldWay::Step step = folder.Hold(false, &why);
            if (listedAsLink) {
                // A link when listed, a folder now: what it holds was not seen.
                if (step == held::HeldWay::Step::Held) NameChangedFolder(entry.path);
                continue;
            }
            if (step == held::HeldWay::Step::Missing) continue;
            if (step == held::HeldWay::Step::Refused) {
                // A folder when listed, a link (or file) now. A folder that
                // cannot be opened is named, as one that cannot be listed.
                if (folder.Error() == 0)
                    NameChangedFolder(entry.path);
                else
                    LogLine(L"WARNING: ", L"KWTWOUL05: " + entry.path + L" (cannot be opened as itself, error " +
                                              std::to_wstring(folder.Error()) + L", not searched)");
                continue;
            }
            // Wine opens a Linux link as its target: what is held must lie at
            // the name, else it is the link's target, not the folder listed.
            if (!HeldFolderIsAt(folder.Last(), entry.path)) {
                NameChangedFolder(entry.path);
                continue;
            }
            ++depth;
            if (FindScriptHostCopyIn(entry.path, folder.Last(), depth, maxDepth)) found = true;
            --depth;
            // Still itself, by its handle and by its name (Wine opens a Linux
            // link as its target, so only the name tells there).
            BY_HANDLE_FILE_INFORMATION info;
            const bool byHandle = GetFileInformationByHandle(folder.Last(), &info) != 0;
            const DWORD named = GetFileAttributesW(LongPath(entry.path).c_str());
            const DWORD namedError = named == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
            const DWORD now = byHandle ? info.dwFileAttributes : named;
            auto changed = [](DWORD attributes) {
                return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY);
            };
            if (now == INVALID_FILE_ATTRIBUTES)
                LogLine(L"WARNING: ", L"KWTWOUL05: " + entry.path + L" (cannot be checked once listed, error " +
                                          std::to_wstring(namedError) + L")");
            else if (changed(now) || (named != INVALID_FILE_ATTRIBUTES && changed(named)))
                NameChangedFolder(entry.path);
        } else {
            ++entries;
            if (depth > 0 && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsScriptHostCopy(entry)) found = true;
        }
    }
    // The worm's folder left empty by a clean cut short between its last
    // file and itself: its copy is in the quarantine, and the folder goes.
    if (depth == 1 && entries == 0 && !IsKnownFolder(directory) && !IsHiveNamedFolder(directory)) {
        const std::wstring bare = WithoutTrailingBackslashes(directory, 3);
        size_t now = 0;
        bool whole = true;
        if (listing) {
            DirWalkerIterator again(bare, listing);
            for (; again != end; ++again) ++now;
            whole = again.error() == 0;
        } else {
            whole = ListDirectory(bare, [&now](const DirWalkerEntry&) { ++now; });
        }
        if (whole && now == 0 && context_.Keeper().HoldsScriptHostCopyFrom(bare)) {
            const std::wstring recorded = bare + L"\\";
            if (RecordDirectory(recorded))
                LogLine(L"INFO: ", L"Emptied worm directory, its script host copy is in the quarantine: " + recorded);
            found = true;
        }
    }
    // Listed again: a name that was a link and is a folder now (or the
    // reverse) was not seen for what it is.
    if (parent) {
        for (DirWalkerIterator it = listed(); it != end; ++it) {
            const DirWalkerEntry entry = *it;
            const auto was = listedLinks.find(entry.path);
            if (!entry.valid || was == listedLinks.end() || !entry.isDirectory) continue;
            if (was->second != ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) NameChangedFolder(entry.path);
        }
    }
    return found;
}

void ProfileCleaner::NameChangedFolder(const std::wstring& path) {
    if (changedFolders_.insert(path).second)
        LogLine(L"ERROR: ", L"Folder changed while being looked into, not searched: " + path);
}

ProfileFolderContents ProfileCleaner::ReadProfileFolder(const std::wstring& directory) const {
    ProfileFolderContents contents;
    const std::set<std::wstring>& copies = CopiesIn(directory);
    // Listed by its handle, held open as itself from the drive's root down:
    // a folder swapped for a link is never listed, and one gone, changed or
    // unread is not listed at all.
    const std::wstring bare = WithoutTrailingBackslashes(directory, 3);
    contents.listed = ListHeldDirectory(bare, [&contents, &copies](const DirWalkerEntry& entry) {
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            contents.links.push_back(entry.path);
        else if (entry.isDirectory)
            contents.folders = true;
        else if (copies.count(entry.path))
            contents.copies.push_back(entry.path);
        else if (IsWormScriptName(GetFileNamePart(entry.path)))
            contents.scripts.push_back(entry.path);
        else
            contents.files = true;
    }) == HeldListing::Listed;
    return contents;
}

bool ProfileCleaner::IsWormFolder(const std::wstring& directory) const {
    return !IsKnownFolder(directory) && !IsHiveNamedFolder(directory) && ReadProfileFolder(directory).WormsAlone();
}
