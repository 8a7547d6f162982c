// User-profile malicious directories: the worm keeps its script host copy in
// a directory of its own directly below the profile or the roaming
// application-data directory.
#include <algorithm>
#include <map>
#include <memory>
#include <cwctype>

#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "log/Logger.h"
#include "platform/OfflineWindows.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/HeldFolders.h"
#include "quarantine/QuarantineDelete.h"
#include "platform/SystemFunctions.h"

namespace {

// What the worm sets on its files; a delete clears them first.
constexpr DWORD kWormAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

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
bool JsDrovikCleaner::IsKnownFolder(const std::wstring& directory) const {
    if (IsKnownProfileFolder(directory)) return true;
    for (const MachineProfile& profile : Profiles())
        if (SamePath(directory, profile.folder) || SamePath(directory, profile.roaming)) return true;
    return false;
}

// Named by a user's hive as one of her folders (a known folder, her Startup
// folder): judged as a user's folder, so it stays, and only the worm's
// copies and scripts in it go.
bool JsDrovikCleaner::IsHiveNamedFolder(const std::wstring& directory) const {
    for (const MachineProfile& profile : Profiles()) {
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
bool JsDrovikCleaner::FindScriptHostCopy(const std::wstring& directory, uint32_t& depth, uint32_t maxDepth) {
    return FindScriptHostCopyIn(directory, nullptr, depth, maxDepth);
}

bool JsDrovikCleaner::FindScriptHostCopyIn(const std::wstring& directory, HANDLE held, uint32_t& depth,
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
        if (whole && now == 0 && Keeper().HoldsScriptHostCopyFrom(bare)) {
            const std::wstring recorded = bare + L"\\";
            if (maliciousDirectories.insert(recorded).second)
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

void JsDrovikCleaner::NameChangedFolder(const std::wstring& path) {
    if (changedFolders_.insert(path).second)
        LogLine(L"ERROR: ", L"Folder changed while being looked into, not searched: " + path);
}

namespace {


}  // namespace

JsDrovikCleaner::ProfileFolderContents JsDrovikCleaner::ReadProfileFolder(const std::wstring& directory) {
    ProfileFolderContents contents;
    const std::set<std::wstring>& copies = scriptHostCopies_[directory];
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

bool JsDrovikCleaner::IsWormFolder(const std::wstring& directory) {
    return !IsKnownFolder(directory) && !IsHiveNamedFolder(directory) && ReadProfileFolder(directory).WormsAlone();
}

void JsDrovikCleaner::ScanProfileOnce() {
    if (!maliciousDirectories.empty() || profileScanned_) return;
    profileScanned_ = true;
    ScanProfiles();
}

bool JsDrovikCleaner::MarkForDeletionAtRestart(const std::wstring& path) {
    // No restart of this system deletes anything of a Windows that is not running.
    if (IsOfflineRun()) {
        LogLineStart(L"ERROR: ") << L"KWTMDR02: cannot be deleted, and a Windows that is not running marks nothing "
                                    L"for its restart: "
                                 << path << L"\r\n";
        return false;
    }
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        LogLineStart(L"INFO: ") << L"Marked for deletion at restart: " << path << L"\r\n";
        ++markedAtRestart_;
        return true;
    }
    DWORD code = GetLastError();
    LogLineStart(L"ERROR: ") << L"KWTMDR01: " << path << L" error=" << LogHex(4, uint64_t(code)) << L"\r\n";
    return false;
}

// What the folder's removal left: each file and directory that can go now
// goes, the rest is marked for deletion at the next restart, files before
// the directories that hold them. False when something stays for good.
bool JsDrovikCleaner::DeleteOrMarkAtRestart(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsNotFoundError(code)) return true;
        // Nothing is marked that was not kept first.
        if (!KeepFile(path, ProfileFileKind(path))) return false;
        return MarkForDeletionAtRestart(path);
    }
    bool complete = true;
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && !link) {
        // Listed by its held handle: a link swapped in for it is never
        // entered. One not listed is still tried below: only an empty
        // folder can be removed.
        std::vector<std::wstring> names;
        std::wstring why;
        const HeldListing listing =
            ListHeldDirectory(path, [&names](const DirWalkerEntry& entry) { names.push_back(entry.path); }, &why);
        if (listing == HeldListing::Refused) {
            LogLine(L"ERROR: ", L"Not deleted, " + why + L": " + path);
            return false;
        }
        for (const std::wstring& name : names)
            if (!DeleteOrMarkAtRestart(name)) complete = false;
    }
    // A file is kept before it goes or is marked; one that cannot be kept
    // stays. A link holds no bytes of its own: it goes as the link, never
    // its target, and nothing is kept of it.
    if (!directory && !link) {
        if (!KeepFile(path, ProfileFileKind(path))) return false;
        switch (DeleteKeptFile(Keeper(), path, kWormAttributes)) {
        case KeptDelete::Deleted:
        case KeptDelete::Missing:
            return complete;
        case KeptDelete::Refused:
            return false;
        case KeptDelete::Failed:
            return MarkForDeletionAtRestart(path) && complete;
        }
    }
    // An emptied folder: its attributes cleared and itself removed through
    // its own handle, opened as itself in its held parent.
    if (directory && !link) {
        switch (RemoveFolderByHandle(path)) {
        case KeptDelete::Deleted:
        case KeptDelete::Missing:
            return complete;
        case KeptDelete::Refused:
            return false;
        case KeptDelete::Failed:
            return MarkForDeletionAtRestart(path) && complete;
        }
    }
    // A link: as itself, opened in its held folder, never what it leads to.
    switch (DeleteLinkItself(path, L"Link deleted, nothing of it to keep: ")) {
    case KeptDelete::Deleted:
    case KeptDelete::Missing:
        return complete;
    case KeptDelete::Refused:
        return false;
    case KeptDelete::Failed:
        break;
    }
    return MarkForDeletionAtRestart(path) && complete;
}

KeptDelete JsDrovikCleaner::RemoveFolderByHandle(const std::wstring& path, DWORD* error) {
    DWORD ignored = 0;
    DWORD& why = error ? *error : ignored;
    why = 0;
    std::wstring root;
    std::vector<std::wstring> names;
    const std::wstring bare = WithoutTrailingBackslashes(path, 3);
    if (!held::SplitDrivePath(bare, &root, &names)) {
        if (RemoveDirectoryW(bare.c_str())) return KeptDelete::Deleted;
        why = GetLastError();
        return KeptDelete::Failed;
    }
    const std::wstring leaf = names.back();
    names.pop_back();
    held::HeldWay way(root, names);
    std::wstring refused;
    const held::HeldWay::Step step = way.Hold(false, &refused);
    if (step == held::HeldWay::Step::Missing) return KeptDelete::Missing;
    if (step == held::HeldWay::Step::Refused) {
        if ((why = way.Error()) != 0) return KeptDelete::Failed;
        LogLine(L"ERROR: ", L"Not deleted, " + refused + L": " + path);
        return KeptDelete::Refused;
    }
    // By name first: Wine opens a Linux link as its target.
    const DWORD byName = GetFileAttributesW(LongPath(way.Folder() + leaf).c_str());
    if (byName == INVALID_FILE_ATTRIBUTES) {
        why = GetLastError();
        if (IsNotFoundError(why)) return KeptDelete::Missing;
        if (why == 0) why = ERROR_GEN_FAILURE;
        return KeptDelete::Failed;
    }
    if ((byName & FILE_ATTRIBUTE_REPARSE_POINT) || !(byName & FILE_ATTRIBUTE_DIRECTORY)) {
        LogLine(L"ERROR: ", L"Not deleted, a link stands at its name: " + path);
        return KeptDelete::Refused;
    }
    HANDLE opened = nullptr;
    const NTSTATUS status = held::OpenIn(way.Last(), leaf, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, held::kOpen,
                                         held::kDirectoryFile | held::kOpenReparsePoint | held::kBackupIntent, &opened);
    if (status == held::kNameNotFound || status == held::kPathNotFound) return KeptDelete::Missing;
    if (status == held::kNotADirectory) {
        LogLine(L"ERROR: ", L"Not deleted, a file stands at its name: " + path);
        return KeptDelete::Refused;
    }
    if (status < 0) {
        why = held::ErrorOf(status);
        return KeptDelete::Failed;
    }
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } folder{opened};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder.h, &info)) {
        why = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        return KeptDelete::Failed;
    }
    // Wine opens a Linux link as its target: a folder that lies elsewhere
    // than its name is that target, never removed.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !HeldFolderIsAt(folder.h, way.Folder() + leaf)) {
        LogLine(L"ERROR: ", L"Not deleted, a link stands at its name: " + path);
        return KeptDelete::Refused;
    }
    const DWORD clear = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (info.dwFileAttributes & clear) held::SetAttributesOf(folder.h, info.dwFileAttributes & ~clear & ~DWORD(FILE_ATTRIBUTE_DIRECTORY));
    const NTSTATUS gone = held::DeleteByHandle(folder.h);
    if (gone < 0) {
        if (info.dwFileAttributes & clear) held::SetAttributesOf(folder.h, info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_DIRECTORY));
        why = held::ErrorOf(gone);
        return KeptDelete::Failed;
    }
    return KeptDelete::Deleted;
}

// A copy or script of the worm: read-only, hidden and system are cleared
// first, as the worm sets them. False when it is not gone now; what cannot
// be deleted is marked for deletion at restart, or counted as left.
bool JsDrovikCleaner::DeleteProfileFile(const std::wstring& path, KeptKind kind) {
    const bool missing = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
                         IsNotFoundError(GetLastError());
    if (!missing && !KeepFile(path, kind)) {
        ++profileItemsLeft_;
        return false;
    }
    return RemoveProfileFile(path);
}

KeptKind JsDrovikCleaner::ProfileFileKind(const std::wstring& path) const {
    for (const auto& folder : scriptHostCopies_)
        if (folder.second.count(path)) return KeptKind::ScriptHostCopy;
    return IsWormScriptName(GetFileNamePart(path)) ? KeptKind::WormScript : KeptKind::WormFolderFile;
}

bool JsDrovikCleaner::RemoveProfileFile(const std::wstring& path) {
    // Through the kept file itself, inside held folders: a folder swapped
    // for a link since it was kept aims the delete nowhere else.
    switch (DeleteKeptFile(Keeper(), path, kWormAttributes)) {
    case KeptDelete::Deleted:
    case KeptDelete::Missing:
        return true;
    case KeptDelete::Refused:
        ++profileItemsLeft_;
        return false;
    case KeptDelete::Failed:
        break;
    }
    if (!MarkForDeletionAtRestart(path)) ++profileItemsLeft_;
    return false;
}

bool JsDrovikCleaner::DeleteKeptFiles(const std::vector<std::wstring>& kept) {
    int refused = 0;
    for (const std::wstring& path : kept)
        if (DeleteKeptFile(Keeper(), path, kWormAttributes) == KeptDelete::Refused) ++refused;
    profileItemsLeft_ += refused;
    return refused == 0;
}

bool JsDrovikCleaner::RemoveMaliciousDirectory(const std::wstring& directory) {
    const std::wstring bare = WithoutTrailingBackslashes(directory, 3);
    DWORD attributes = GetFileAttributesW(bare.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        LogLineStart(L"WARNING: ") << L"A link, not deleted: " << directory << L"\r\n";
        ++profileItemsLeft_;
        return false;
    }
    if (IsKnownFolder(directory)) {
        // The folder is the user's: only the copies found in it go.
        bool ok = true;
        for (const std::wstring& copy : scriptHostCopies_[directory]) {
            if (DeleteProfileFile(copy, KeptKind::ScriptHostCopy))
                LogLineStart(L"WARNING: ") << L"Known folder kept, only the script host copy deleted: " << copy
                                           << L"\r\n";
            else
                ok = false;
        }
        return ok;
    }
    const ProfileFolderContents contents = ReadProfileFolder(directory);
    bool gone = false;
    if (!contents.listed) {
        DWORD now = GetFileAttributesW(bare.c_str());
        DWORD error = now == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
        gone = IsNotFoundError(error);
        if (!gone) {
            // Unlisted, the folder may hold anything, the copy found in it
            // included: nothing in it is touched, and the next run decides.
            LogLineStart(L"ERROR: ") << L"KWTWOUL04: " << directory << L" (could not be listed, nothing in it deleted)"
                                     << L"\r\n";
            profileItemsLeft_ += int(std::max<size_t>(scriptHostCopies_[directory].size(), 1));
            return false;
        }
    }
    const bool hiveNamed = IsHiveNamedFolder(directory);
    if ((!contents.WormsAlone() || hiveNamed) && !gone) {
        // Anything else in it makes the folder the user's: only the worm's
        // copies and scripts go, and the log says what kept the folder.
        std::wstring kinds;
        auto add = [&kinds](const wchar_t* kind) { kinds += (kinds.empty() ? L"" : L" and ") + std::wstring(kind); };
        if (contents.files) add(L"other files");
        if (contents.folders) add(L"folders");
        if (!contents.listed) add(L"entries that could not be read");
        if (hiveNamed) add(L"a name a user's hive gives it");
        LogLineStart(L"WARNING: ") << L"Folder kept, it holds " << kinds << L": " << directory << L"\r\n";
        bool ok = true;
        // A copy the scan found that the listing could not read stays, and so
        // does the worm: the next run finds the folder as it is.
        if (!contents.listed)
            for (const std::wstring& copy : scriptHostCopies_[directory])
                if (std::find(contents.copies.begin(), contents.copies.end(), copy) == contents.copies.end()) {
                    ++profileItemsLeft_;
                    ok = false;
                }
        for (const auto* list : {&contents.copies, &contents.scripts}) {
            for (const std::wstring& path : *list) {
                if (DeleteProfileFile(path, list == &contents.copies ? KeptKind::ScriptHostCopy : KeptKind::WormScript))
                    LogLineStart(L"INFO: ") << (list == &contents.copies ? L"Script host copy deleted: "
                                                                         : L"Worm script deleted: ")
                                            << path << L"\r\n";
                else
                    ok = false;
            }
        }
        return ok;
    }
    if (!contents.links.empty()) {
        // Entry by entry, each link as the link itself, never its target.
        LogLineStart(L"INFO: ") << L"Worm directory holds a link, deleted entry by entry: " << directory << L"\r\n";
        if (!DeleteOrMarkAtRestart(bare)) ++profileItemsLeft_;
        return GetFileAttributesW(bare.c_str()) == INVALID_FILE_ATTRIBUTES;
    }
    // The folder goes whole only once each of its files is kept; otherwise
    // the kept ones go one by one, and the folder stays with the rest.
    std::vector<std::wstring> kept;
    bool allKept = true;
    for (const auto* list : {&contents.copies, &contents.scripts})
        for (const std::wstring& path : *list)
            if (KeepFile(path, list == &contents.copies ? KeptKind::ScriptHostCopy : KeptKind::WormScript))
                kept.push_back(path);
            else
                allKept = false;
    if (!allKept) {
        for (const std::wstring& path : kept) RemoveProfileFile(path);
        profileItemsLeft_ += int(contents.copies.size() + contents.scripts.size() - kept.size());
        return false;
    }
    // Each file first by its own handle, as the bytes kept for it: the
    // folder swapped meanwhile would otherwise go with files never kept.
    if (!DeleteKeptFiles(kept)) return false;
    // Emptied so, the folder goes by its own handle, opened as itself in its
    // held parent: a link swapped in for it is never followed, and nothing
    // that came in meanwhile goes with it unkept.
    DWORD code = 0;
    switch (RemoveFolderByHandle(bare, &code)) {
    case KeptDelete::Deleted:
        return true;
    case KeptDelete::Refused:
        // Named by the removal; whatever stands there now stays.
        ++profileItemsLeft_;
        return false;
    case KeptDelete::Missing:
        code = ERROR_FILE_NOT_FOUND;
        break;
    case KeptDelete::Failed:
        break;
    }
    LogLineStart(L"ERROR: ") << L"KWTWOUL03: error=" << LogHex(4, uint64_t(code)) << L"\r\n";
    if (!DeleteOrMarkAtRestart(bare)) ++profileItemsLeft_;
    return false;
}

bool JsDrovikCleaner::RemoveMaliciousDirectories() {
    ScanProfileOnce();
    if (maliciousDirectories.empty()) {
        LogLineStart(L"INFO: ") << L"No sign of malicious user profile directory." << L"\r\n";
        return true;
    }
    // Every directory is attempted: a failure with one must not leave the
    // worm in the next.
    bool all = true;
    for (const std::wstring& directory : maliciousDirectories)
        if (RemoveMaliciousDirectory(directory))
            ++counts.profileDirs;
        else
            all = false;
    if (all) LogLineStart(L"INFO: ") << L"Malicious directories had been cleaned." << L"\r\n";
    return all;
}

// As the clean will treat the folder: whole, or only the worm's files in it.
void JsDrovikCleaner::ListProfileFolder(const std::wstring& directory) {
    if (IsKnownFolder(directory)) {
        for (const std::wstring& copy : scriptHostCopies_[directory]) ListItem(L"Script host copy to delete: " + copy);
        wouldKeep_ += int(scriptHostCopies_[directory].size());
        ListKept(L"Folder kept: " + directory);
        return;
    }
    const ProfileFolderContents contents = ReadProfileFolder(directory);
    wouldKeep_ += int(contents.copies.size() + contents.scripts.size());
    if (contents.WormsAlone() && !IsHiveNamedFolder(directory)) {
        ListItem(L"Directory to delete: " + directory);
        return;
    }
    for (const std::wstring& copy : contents.copies) ListItem(L"Script host copy to delete: " + copy);
    for (const std::wstring& script : contents.scripts) ListItem(L"Script to delete: " + script);
    ListKept(L"Folder kept: " + directory);
}
