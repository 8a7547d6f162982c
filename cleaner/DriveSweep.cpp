// The drive sweep: every volume on removable or fixed media that is mounted
// at a drive letter and holds a ".Trashes" directory at its root is walked
// for the worm's shortcuts and script.
#include <algorithm>
#include <functional>
#include <memory>

#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "platform/NativeProbe.h"
#include "platform/PathServices.h"
#include "platform/ScopedHandle.h"
#include "platform/SystemFunctions.h"

namespace {

constexpr unsigned kMaxVolumes = 25;

using PathNamesFunction = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD, LPDWORD);

// From Windows XP on; null on Windows 2000.
PathNamesFunction VolumePathNamesFunction() {
    return FindSystemFunction<PathNamesFunction>(L"kernel32.dll", "GetVolumePathNamesForVolumeNameW");
}


bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The volume's first mount path, such as E:\; empty, with the reason
// logged, when it has none or the names cannot be read.
std::wstring FirstMountPath(PathNamesFunction getVolumePathNames, const wchar_t* volumeName) {
    DWORD length = 0;
    if (getVolumePathNames(volumeName, nullptr, 0, &length)) {
        LogLine(L"ERROR: ", L"KWTSRD03a");
        return {};
    }
    if (GetLastError() != ERROR_MORE_DATA) {
        LogLine(L"ERROR: ", L"KWTSRD03c");
        return {};
    }
    std::wstring list(size_t(length) + 1, L'\0');
    if (!getVolumePathNames(volumeName, &list[0], DWORD(list.size()), &length)) {
        LogLine(L"ERROR: ", L"KWTSRD03b, e: " + std::to_wstring(int32_t(GetLastError())));
        return {};
    }
    std::wstring root(list.c_str());
    if (root.empty()) LogLine(L"ERROR: ", L"KWTSRD03c");
    return root;
}

}  // namespace

// Windows 2000 has no mount path query, but each drive letter can be asked
// which volume it mounts: the same roots, found the other way round.
std::vector<DriveLetterVolume> DriveLetterVolumes() {
    std::vector<DriveLetterVolume> found;
    DWORD letters = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(letters & (DWORD(1) << i))) continue;
        wchar_t root[] = {wchar_t(L'A' + i), L':', L'\\', 0};
        wchar_t volume[MAX_PATH] = {};
        if (GetVolumeNameForVolumeMountPointW(root, volume, MAX_PATH)) found.push_back({volume, root});
    }
    return found;
}

namespace {

// The first drive letter that mounts the volume; empty, with the line the
// mount path query logs for such a volume, when none does.
std::wstring MountPathByDriveLetter(const std::vector<DriveLetterVolume>& letters, const wchar_t* volumeName) {
    for (const auto& entry : letters)
        if (lstrcmpW(entry.volume.c_str(), volumeName) == 0) return entry.root;
    LogLine(L"ERROR: ", L"KWTSRD03c");
    return {};
}

// The ".Trashes\NNN\" folder (with its backslash) that `path` names or lies
// in, when NNN is three digits; empty otherwise. `path` starts with its
// drive root, such as E:\.
std::wstring NumberedTrashFolder(const std::wstring& path) {
    static const std::wstring trashes = L".Trashes\\";
    const size_t at = 3 + trashes.size();
    if (path.size() < at + 3 || path.compare(3, trashes.size(), trashes) != 0) return {};
    for (size_t i = at; i < at + 3; ++i)
        if (path[i] < L'0' || path[i] > L'9') return {};
    if (path.size() > at + 3 && path[at + 3] != L'\\') return {};
    return path.substr(0, at + 3) + L"\\";
}

// Names as Win32 compares them on a FAT or NTFS drive, for the ASCII letters.
std::wstring FoldCase(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
    return text;
}

// Each level of a walk holds one open search; no real drive nests this deep
// (the worm and Explorer stop at 260 characters, a quarter of it).
constexpr size_t kMaxWalkDepth = 512;

// Walks the tree below `root` depth first, in the file system's order, with
// its open searches on a stack of its own: no nesting on a drive can exhaust
// the thread's stack. `onFile` sees every file that is not a link and returns
// false to end the walk. Directories that are links are not entered. A
// directory that cannot be listed, named or entered is named by an ERROR
// line and sets `unseen`. `onDirectory`, when given, sees each directory
// that can be entered and returns false to pass it over. Returns false when
// `onFile` ended the walk.
bool WalkTree(const std::wstring& root, bool& unseen, const std::function<bool(const DirWalkerEntry&)>& onFile,
              const std::function<bool(const std::wstring&)>& onDirectory = nullptr, bool parentsStepOn = false) {
    struct Level {
        Level(std::wstring dir, DirWalkerIterator first) : directory(std::move(dir)), it(std::move(first)) {}
        std::wstring directory;
        DirWalkerIterator it;
        bool started = false;
    };
    std::vector<std::unique_ptr<Level>> stack;
    auto enter = [&stack](const std::wstring& directory) {
        DirWalker walker;
        if (walker.Init(directory) == 0) stack.push_back(std::make_unique<Level>(directory, walker.begin()));
    };
    // Left early, the innermost search is closed (and logged) first. After a
    // finding in detection, each enclosing level closes at its next entry,
    // where a loop that checks for the finding before each entry stops.
    auto stop = [&stack, parentsStepOn] {
        bool innermost = true;
        while (!stack.empty()) {
            if (!innermost && parentsStepOn) ++stack.back()->it;
            innermost = false;
            stack.pop_back();
        }
        return false;
    };
    const DirWalkerIterator end;
    enter(root);
    while (!stack.empty()) {
        Level& level = *stack.back();
        if (level.started) ++level.it;
        level.started = true;
        if (!(level.it != end)) {
            stack.pop_back();
            continue;
        }
        DirWalkerEntry entry = *level.it;
        if (!entry.valid) {
            // Only a search that could not start yields no entry: the folder
            // was listed by its parent, yet cannot be opened by its name
            // (Win32 drops trailing dots and spaces) or listed. What lies
            // below stays as it is, and is named here.
            LogLine(L"ERROR: ", L"KWTWD01: " + level.directory);
            unseen = true;
            continue;
        }
        if (entry.isDirectory) {
            // Junctions, links and mount points lead off the drive, or back
            // into it in a loop.
            if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            std::wstring name = GetFileNamePart(entry.path);
            if (name == L"." || name == L"..") continue;
            // A directory is searched by its name only when that name opens
            // as a directory: otherwise the search would take it as a
            // pattern and list its parent again (a name with '*' or '?', or
            // one Win32 cannot open, written by another system).
            DWORD attributes = GetFileAttributesW(entry.path.c_str());
            if (name.find_first_of(L"*?") != std::wstring::npos || attributes == INVALID_FILE_ATTRIBUTES ||
                !(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                LogLine(L"ERROR: ", L"KWTWD01: " + entry.path);
                unseen = true;
                continue;
            }
            if (stack.size() >= kMaxWalkDepth) {
                LogLine(L"ERROR: ", L"KWTWD02: " + entry.path);
                unseen = true;
                continue;
            }
            if (!onDirectory || onDirectory(entry.path)) enter(entry.path);
            continue;
        }
        // The worm writes plain files. A file that is a link is passed over:
        // deleting it could reach its target (Wine's DeleteFileW follows a
        // symbolic link to a file outside the drive).
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (!onFile(entry)) return stop();
    }
    return true;
}

}  // namespace

bool JsDrovikCleaner::SweepVolumes(bool detectOnly) {
    PathNamesFunction getVolumePathNames = VolumePathNamesFunction();
    wchar_t volumeName[MAX_PATH] = {};
    HANDLE search = FindFirstVolumeW(volumeName, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) {
        LogLineStart(L"ERROR: ") << L"KWTSRD01: err: " << LogHex(8, GetLastError()) << L"\r\n";
        return false;
    }
    ScopedHandle owner(search, FindVolumeClose);
    std::vector<DriveLetterVolume> letters;
    if (!getVolumePathNames) letters = DriveLetterVolumes();
    unsigned examined = 0;
    unsigned processed = 0;
    for (;;) {
        ++examined;
        // A volume without a usable mount path (every PC's system-reserved
        // partition) is passed over; the volumes after it still count.
        std::wstring root = getVolumePathNames ? FirstMountPath(getVolumePathNames, volumeName)
                                               : MountPathByDriveLetter(letters, volumeName);
        int kind = root.empty() ? -1 : QueryDriveMediaType(root);
        if (kind == 2 || kind == 3) {
            LogLineStart(L"INFO: ") << L"Processing '" << root << L"'..." << L"\r\n";
            if (ProcessDrive(root, detectOnly)) {
                ++processed;
                if (detectOnly) break;
            }
        }
        if (!FindNextVolumeW(search, volumeName, MAX_PATH)) {
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES)
                LogLineStart(L"ERROR: ") << L"KWTSRD04: " << LogHex(8, error) << L"\r\n";
            break;
        }
        if (examined == kMaxVolumes) break;
    }
    return processed != 0;
}

bool JsDrovikCleaner::ProcessDrive(const std::wstring& root, bool detectOnly) {
    const std::wstring trashes = root + L".Trashes";
    DWORD attributes = GetFileAttributesW(trashes.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Only a ".Trashes" known to be absent leaves the drive clean.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
            if (!detectOnly && !listOnly_) ++drivesLeftInfected;
        }
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // The worm makes a plain directory; a junction or link of that name leads
    // elsewhere, and nothing is moved or deleted through it.
    if (IsReparsePoint(attributes)) return false;
    if (listOnly_) {
        ListDrive(root);
        return true;
    }

    std::wstring scriptPath;
    if (detectOnly) {
        bool found = false;
        WalkDrive(root, scriptPath, &found);
        if (found) return true;
        LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
        return false;
    }

    // A walk that stopped, or could not see all of the drive, claims no clean.
    if (!WalkDrive(root, scriptPath, nullptr)) {
        LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
        ++drivesLeftInfected;
        return false;
    }
    bool complete = !walkRecord_.itemLeft;
    if (!scriptPath.empty() && !CleanScriptDirectory(scriptPath)) complete = false;
    RemoveEmptyFolders(trashes);
    if (RemoveDirectoryW(trashes.c_str())) {
        LogLine(L"INFO: ", L"Directory removed: '" + trashes + L"'");
    } else {
        // Refused for another reason than what it holds: named as a failure.
        if (GetLastError() != ERROR_DIR_NOT_EMPTY) LogLine(L"ERROR: ", L"KWTREF01: " + trashes);
        DWORD current = GetFileAttributesW(trashes.c_str());
        if (current != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(trashes.c_str(), current & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        LogLine(L"WARNING: ", L"Trashes directory not empty. Most likely the user had got such dir before infection");
    }
    LogLine(L"INFO: ", L"Drive disinfected successfully: " + root);
    if (!complete) ++drivesLeftInfected;
    return true;
}

// Only the files the worm-script pattern names are deleted; the folder goes
// only when nothing else is left in it. False when a worm script, or the
// worm's emptied folder, stays.
ScriptDirectoryContents ReadScriptDirectory(const std::wstring& directory) {
    ScriptDirectoryContents contents;
    DirWalker walker;
    if (walker.Init(directory) != 0) {
        contents.listed = false;
        return contents;
    }
    DirWalkerIterator end = walker.end();
    for (DirWalkerIterator it = walker.begin(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) {
            contents.listed = false;
            continue;
        }
        std::wstring name = GetFileNamePart(entry.path);
        if (name == L"." || name == L"..") continue;
        if (!entry.isDirectory && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsWormScript(entry.path))
            contents.scripts.push_back(entry.path);
        else
            contents.others = true;
    }
    return contents;
}

bool JsDrovikCleaner::CleanScriptDirectory(const std::wstring& scriptPath) {
    const std::wstring directory = GetParentDirectory(scriptPath);
    const ScriptDirectoryContents contents = ReadScriptDirectory(directory);
    // Holding worm scripts alone (no link, no folder), the directory goes
    // whole, in one step: a clean cut short leaves the script for the next
    // run to find.
    if (contents.listed && !contents.others) {
        if (ShellDeletePath(directory)) {
            LogLine(L"INFO: ", L"Drovik's script directory cleaned.");
            return true;
        }
        LogLine(L"INFO: ", L"Couldn't clean drovik's script directory: " + scriptPath);
        return false;
    }
    bool deleted = contents.listed;
    for (const std::wstring& script : contents.scripts) {
        DWORD attributes = GetFileAttributesW(script.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
            SetFileAttributesW(script.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        if (!DeleteFileW(script.c_str())) deleted = false;
    }
    if (deleted) {
        LogLine(L"WARNING: ", L"Drovik's script directory kept, it holds files that are not the worm's: " + directory);
        return true;
    }
    LogLine(L"INFO: ", L"Couldn't clean drovik's script directory: " + scriptPath);
    return false;
}

// The folders left empty inside .Trashes once the items are back (those the
// items were moved out of, in this run or in one cut short), deepest first.
// Only an empty one goes (RemoveDirectoryW takes no other); an item that
// stays hidden is not looked into, and links are never entered.
void JsDrovikCleaner::RemoveEmptyFolders(const std::wstring& trashes) {
    std::vector<std::wstring> folders;
    bool unseen = false;
    WalkTree(
        trashes, unseen, [](const DirWalkerEntry&) { return true; },
        [this, &folders](const std::wstring& folder) {
            if (walkRecord_.left.count(FoldCase(folder))) return false;
            folders.push_back(folder);
            return true;
        });
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    for (const std::wstring& folder : folders) {
        if (RemoveDirectoryW(folder.c_str()))
            LogLine(L"INFO: ", L"Directory removed: '" + folder + L"'");
        else if (GetLastError() != ERROR_DIR_NOT_EMPTY)
            LogLine(L"ERROR: ", L"KWTREF01: " + folder);
    }
}

// Cleaning (`found` null): true when the walk finished and saw every
// directory; false as soon as a shortcut could not be dealt with. Detection:
// true right after a worm shortcut, or at the end for a script. The script is the first file the worm-script
// pattern names in a .Trashes\NNN\ folder that no worm shortcut stands for:
// such a folder is a user's item, restored or not.
bool JsDrovikCleaner::WalkDrive(const std::wstring& directory, std::wstring& scriptPath, bool* found) {
    const bool detecting = found != nullptr;
    walkRecord_ = DriveWalkRecord();
    std::vector<std::wstring> candidates;  // the first script of each .Trashes\NNN\, in walk order
    std::set<std::wstring> candidateFolders;
    std::set<std::wstring> claimed;  // .Trashes\NNN\ folders that worm shortcuts stand for
    std::vector<std::wstring> moving;  // list mode: items a clean would move out of .Trashes
    bool finished = WalkTree(directory, walkRecord_.unseen, [&](const DirWalkerEntry& entry) {
        if (IsMaliciousShortcut(entry)) {
            if (detecting) {
                LogLine(L"INFO: ", L"Found malicious file: " + entry.path);
                *found = true;
                return false;
            }
            std::wstring hidden, target;
            bool named = ShortcutItemPaths(entry.path, hidden, target);
            // Only an item that stays in .Trashes keeps its numbered folder a
            // user's: a shortcut whose item is missing or comes back claims
            // nothing, or the worm's script beside it would be left for good.
            std::wstring folder = named ? NumberedTrashFolder(hidden) : std::wstring();
            if (listOnly_) {
                ListItem(L"Shortcut to delete: " + entry.path);
                DWORD attributes = named ? GetFileAttributesW(hidden.c_str()) : INVALID_FILE_ATTRIBUTES;
                if (attributes != INVALID_FILE_ATTRIBUTES) {
                    ListItem(L"Item to restore: '" + hidden + L"' to '" + target + L"'");
                    bool stays = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                                 GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
                    if (stays && !folder.empty()) claimed.insert(folder);
                    if (!stays) moving.push_back(FoldCase(hidden));
                }
                return true;
            }
            RestoreOutcome outcome = RestoreOutcome::Missing;
            bool done = RestoreShortcutTarget(entry.path, &outcome);
            if (outcome == RestoreOutcome::Left) {
                if (!folder.empty()) claimed.insert(folder);
                walkRecord_.itemLeft = true;
                walkRecord_.left.insert(FoldCase(hidden));
            }
            return done;
        }
        // Whose a script is shows only once every shortcut has been seen:
        // the walk goes on, in detection too.
        if (IsWormScript(entry.path) && candidateFolders.insert(GetParentDirectory(entry.path)).second)
            candidates.push_back(entry.path);
        return true;
    }, nullptr, detecting);
    if (detecting && *found) return true;
    if (!finished) return false;
    for (const std::wstring& candidate : candidates) {
        if (claimed.count(GetParentDirectory(candidate))) continue;
        // A file that went back with the user's item (or would) is not the worm's.
        if (!listOnly_ && GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        const std::wstring folded = FoldCase(candidate);
        if (std::any_of(moving.begin(), moving.end(), [&folded](const std::wstring& item) {
                return folded == item || folded.compare(0, item.size() + 1, item + L"\\") == 0;
            }))
            continue;
        scriptPath = candidate;
        if (!listOnly_) LogLine(L"INFO: ", L"Malware's infectious file: " + candidate);
        if (detecting) *found = true;
        break;
    }
    if (detecting) return *found;
    return !walkRecord_.unseen;
}
