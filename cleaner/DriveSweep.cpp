// The drive sweep: every volume on removable or fixed media that is mounted
// at a drive letter and holds a ".Trashes" directory at its root is walked
// for the worm's shortcuts and script.
#include <algorithm>
#include <functional>
#include <memory>

#include "cleaner/DriveSweeper.h"
#include "cleaner/DriveActions.h"
#include "log/LogFile.h"
#include "platform/HeldFolders.h"
#include "platform/NativeProbe.h"
#include "platform/OfflineWindows.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/ScopedHandle.h"
#include "platform/SystemFunctions.h"
#include "quarantine/QuarantineDelete.h"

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
    // The worm's names are found from a drive's root: a volume mounted only
    // at a folder would have its hidden items looked for in the .Trashes of
    // the drive that holds the folder, and be called clean with them hidden.
    std::wstring folder;
    const std::wstring root = DriveRootAmong(list.c_str(), &folder);
    if (root.empty() && folder.empty()) LogLine(L"ERROR: ", L"KWTSRD03c");
    if (root.empty() && !folder.empty())
        LogLine(L"WARNING: ", L"Volume with no drive letter passed over, mounted at " + folder +
                                  L" (give it a drive letter to clean it)");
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

// Each level of a walk holds one open search; no real drive nests this deep
// (the worm and Explorer stop at 260 characters, a quarter of it).
constexpr size_t kMaxWalkDepth = 512;

// Why the walk did not see into a directory.
enum class Unseen {
    NotListed,     // the search failed or was cut short (access denied, not ready, ...)
    NameUnusable,  // its name cannot be opened through Win32, or is a pattern
    TooDeep,       // past kMaxWalkDepth
    Changed,       // a folder when listed and a link (or a file) when opened, or the reverse
    Link,          // a link to a folder: never entered
};
using UnseenSink = std::function<void(const std::wstring& path, Unseen why, DWORD error)>;

bool IsRealFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Walks the tree below `root` depth first, in the file system's order, with
// its open listings on a stack of its own: no nesting on a drive can exhaust
// the thread's stack. Each folder is held from the drive's root down and
// entered by opening it as itself in the folder held before it, then listed
// by that handle: a link swapped in after the listing is never entered.
// `onFile` sees every file that is not a link and returns false to end the
// walk. Directories that are links are not entered. A directory that cannot
// be listed, named or entered, or that changed between its listing and its
// open, goes to `onUnseen`, and the walk goes on past it. Returns false when
// `onFile` ended the walk.
bool WalkTree(const std::wstring& root, const UnseenSink& onUnseen,
              const std::function<bool(const DirWalkerEntry&)>& onFile, bool parentsStepOn = false,
              const std::function<bool(const std::wstring&)>& onDirectory = nullptr) {
    struct Level {
        Level(std::wstring dir, HANDLE held, bool own)
            : directory(std::move(dir)), folder(held), owns(own), it(directory, held) {}
        ~Level() {
            if (owns) CloseHandle(folder);
        }
        std::wstring directory;
        HANDLE folder;
        bool owns;  // the root's is the held way's
        DirWalkerIterator it;
        bool started = false;
    };
    std::vector<std::unique_ptr<Level>> stack;
    std::unique_ptr<held::HeldWay> way;  // the root's folders, down to it
    {
        DirWalker walker;
        std::wstring driveRoot;
        std::vector<std::wstring> names;
        if (walker.Init(root) != 0) return true;
        if (!held::SplitDriveFolder(root, &driveRoot, &names)) {
            onUnseen(root, Unseen::NameUnusable, 0);
            return true;
        }
        way.reset(new held::HeldWay(driveRoot, names));
        std::wstring why;
        const held::HeldWay::Step step = way->Hold(false, &why);
        if (step == held::HeldWay::Step::Missing) return true;
        if (step == held::HeldWay::Step::Refused) {
            if (way->Error()) {
                onUnseen(root, Unseen::NotListed, way->Error());
            } else {
                LogLine(L"ERROR: ", L"Not walked, " + why);
                onUnseen(root, Unseen::Changed, 0);
            }
            return true;
        }
        stack.push_back(std::make_unique<Level>(walker.root(), way->Last(), false));
    }
    // Left early, the innermost listing is closed (and logged) first. After a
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
    DirWalkerEntry entry;  // one record for the whole walk: its path's storage is reused
    while (!stack.empty()) {
        Level& level = *stack.back();
        if (level.started) ++level.it;
        level.started = true;
        if (!(level.it != end)) {
            // A listing that failed, or was cut short, leaves entries unseen.
            if (level.it.error() != 0) onUnseen(level.directory, Unseen::NotListed, level.it.error());
            stack.pop_back();
            continue;
        }
        level.it.Read(entry);
        if (!entry.valid) continue;
        entry.folder = level.folder;
        if (entry.isDirectory) {
            std::wstring name = GetFileNamePart(entry.path);
            if (name == L"." || name == L"..") continue;
            // Junctions, links and mount points lead off the drive, or back
            // into it in a loop. One that is a folder by now was swapped.
            if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                const bool folderNow = IsRealFolder(GetFileAttributesW(LongPath(entry.path).c_str()));
                onUnseen(entry.path, folderNow ? Unseen::Changed : Unseen::Link, 0);
                continue;
            }
            // A directory is entered by its name only when that name opens
            // as a directory through Win32 too: every later step names it so
            // (a name with '*' or '?', or one Win32 cannot open, written by
            // another system, is not).
            DWORD attributes = GetFileAttributesW(LongPath(entry.path).c_str());
            DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
            // Refused for another reason than its name (access denied, a
            // device error), the folder is one Win32 could open: not listed.
            if (name.find_first_of(L"*?") == std::wstring::npos && error != ERROR_SUCCESS &&
                error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME) {
                onUnseen(entry.path, Unseen::NotListed, error);
                continue;
            }
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && name.find_first_of(L"*?") == std::wstring::npos) {
                onUnseen(entry.path, Unseen::Changed, 0);
                continue;
            }
            if (name.find_first_of(L"*?") != std::wstring::npos || attributes == INVALID_FILE_ATTRIBUTES ||
                !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                onUnseen(entry.path, Unseen::NameUnusable, 0);
                continue;
            }
            if (stack.size() >= kMaxWalkDepth) {
                onUnseen(entry.path, Unseen::TooDeep, 0);
                continue;
            }
            if (onDirectory && !onDirectory(entry.path)) continue;
            // Opened as itself in the folder listed, and held while it is
            // walked: what is listed is what was checked.
            HANDLE folder = nullptr;
            const NTSTATUS status =
                held::OpenIn(level.folder, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, held::kOpen,
                             held::kDirectoryFile | held::kOpenReparsePoint | held::kBackupIntent, &folder);
            if (status == held::kNotADirectory || status == held::kNameNotFound || status == held::kPathNotFound) {
                onUnseen(entry.path, Unseen::Changed, 0);
                continue;
            }
            if (status < 0) {
                onUnseen(entry.path, Unseen::NotListed, held::ErrorOf(status));
                continue;
            }
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(folder, &info)) {
                onUnseen(entry.path, Unseen::NotListed, GetLastError());
                CloseHandle(folder);
                continue;
            }
            // Wine opens a Linux link as its target: its name shows it
            // (where an open honours the reparse option, the handle does).
            const DWORD named = IsRealFolder(info.dwFileAttributes) && !held::OpensLinksAsThemselves()
                                    ? GetFileAttributesW(LongPath(entry.path).c_str())
                                    : info.dwFileAttributes;
            if (named == INVALID_FILE_ATTRIBUTES) {
                onUnseen(entry.path, Unseen::NotListed, GetLastError());
                CloseHandle(folder);
                continue;
            }
            // A link swapped in for the open and out again before that look
            // leaves the handle on the link's target, somewhere else.
            if (!IsRealFolder(info.dwFileAttributes) || !IsRealFolder(named) ||
                (!held::OpensLinksAsThemselves() && !HeldFolderIsAt(folder, entry.path))) {
                onUnseen(entry.path, Unseen::Changed, 0);
                CloseHandle(folder);
                continue;
            }
            stack.push_back(std::make_unique<Level>(entry.path, folder, true));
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

DriveSweeper::UnseenFolder DescribeUnseen(const std::wstring& path, Unseen why, DWORD error) {
    switch (why) {
    case Unseen::TooDeep:
        return {path, L"KWTWD02: ", L" (nested past " + std::to_wstring(kMaxWalkDepth) + L" levels, not entered)"};
    case Unseen::NameUnusable:
        return {path, L"KWTWD01: ", L" (its name cannot be opened through Win32, not entered)"};
    case Unseen::Changed:
        return {path, L"KWTWD03: ", L" (changed while being looked into, not entered)"};
    case Unseen::Link:
        return {path, L"KWTWD04: ", L" (a link, not followed)"};
    case Unseen::NotListed:
        break;
    }
    return {path, L"KWTWD01: ", L" (cannot be listed, error " + std::to_wstring(error) + L")"};
}

}  // namespace

FolderRemoval RemoveHeldFolder(const std::wstring& path) {
    held::HeldItem folder(path);
    std::wstring why;
    const held::HeldWay::Step step =
        folder.Open(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, held::kDirectoryFile, &why);
    if (step == held::HeldWay::Step::Missing) return FolderRemoval::Missing;
    if (step == held::HeldWay::Step::Refused) {
        if (folder.Error()) {
            SetLastError(folder.Error());
            return FolderRemoval::Failed;
        }
        LogLine(L"ERROR: ", L"Not removed, " + why);
        return FolderRemoval::Refused;
    }
    // Wine opens a Linux link as its target: a folder that lies elsewhere
    // than its name is that target, never removed.
    if (!held::OpensLinksAsThemselves() && !HeldFolderIsAt(folder.Handle(), path)) {
        LogLine(L"ERROR: ", L"Not removed, a link stands at its name: " + path);
        return FolderRemoval::Refused;
    }
    const NTSTATUS status = held::DeleteByHandle(folder.Handle());
    if (status == held::kDirectoryNotEmpty) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return FolderRemoval::NotEmpty;
    }
    if (status < 0) {
        SetLastError(held::ErrorOf(status));
        return FolderRemoval::Failed;
    }
    return FolderRemoval::Removed;
}

bool DriveSweeper::SweepVolumes(bool detectOnly) { return Sweep(detectOnly ? SweepMode::Detect : SweepMode::Clean); }

void DriveSweeper::ListVolumes() { Sweep(SweepMode::List); }

bool DriveSweeper::Sweep(SweepMode mode) {
    const bool detectOnly = mode == SweepMode::Detect;
    // A Windows that is not running, named by the Windows program: its drive
    // C: is the one swept; the running system's drives are not its.
    const OfflineWindows* offline = GetOfflineWindows();
    if (offline && !offline->hostRoot.empty()) {
        const bool processed = ProcessSweptDrive(offline->hostRoot, mode);
        if (mode == SweepMode::Clean) CountDrivesNotCleaned();
        return processed;
    }
    PathNamesFunction getVolumePathNames = VolumePathNamesFunction();
    wchar_t volumeName[MAX_PATH] = {};
    HANDLE search = FindFirstVolumeW(volumeName, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) {
        LogLineStart(L"ERROR: ") << L"KWTSRD01: err: " << LogHex(8, GetLastError()) << L"\r\n";
        if (detectOnly) volumesUnlisted_ = true;
        if (mode == SweepMode::Clean) CountDrivesNotCleaned();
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
            if (ProcessSweptDrive(root, mode)) {
                ++processed;
                if (detectOnly) break;
            }
        }
        if (!FindNextVolumeW(search, volumeName, MAX_PATH)) {
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES) {
                LogLineStart(L"ERROR: ") << L"KWTSRD04: " << LogHex(8, error) << L"\r\n";
                if (detectOnly) volumesUnlisted_ = true;
            }
            break;
        }
        if (examined == kMaxVolumes) break;
    }
    if (mode == SweepMode::Clean) CountDrivesNotCleaned();
    return processed != 0;
}

// A drive detection found the worm on and the clean never walked (its volume
// no longer listed, its media not probed, its root unreadable) still holds
// the worm.
void DriveSweeper::CountDrivesNotCleaned() {
    for (const std::wstring& root : infectedDrives_) {
        if (cleanedDrives_.count(root)) continue;
        LogLine(L"ERROR: ", L"KWTSRD05: " + root);
        ++drivesLeftInfected_;
    }
    // One that left while detection looked at it and never came back was not
    // cleaned either; its WARNING named it.
    for (const std::wstring& root : pulledDrives_)
        if (!cleanedDrives_.count(root) && !infectedDrives_.count(root)) ++drivesLeftInfected_;
}

bool DriveSweeper::ProcessDrive(const std::wstring& root, bool detectOnly) {
    drive_ = DriveResult();
    const bool processed = SweepDrive(root, detectOnly ? SweepMode::Detect : SweepMode::Clean);
    Record(drive_);
    return processed;
}

void DriveSweeper::Record(const DriveResult& drive) {
    done_.drives += drive.done.drives;
    done_.itemsRestored += drive.done.itemsRestored;
    done_.shortcutsDeleted += drive.done.shortcutsDeleted;
    done_.scriptsDeleted += drive.done.scriptsDeleted;
    if (drive.leftInfected) ++drivesLeftInfected_;
}

DriveSweeper::SweepResult DriveSweeper::Result() const {
    SweepResult result;
    result.done = done_;
    result.drivesLeftInfected = drivesLeftInfected_;
    result.drivesPulled = int(pulledDrives_.size());
    result.volumesUnlisted = volumesUnlisted_;
    return result;
}

bool DriveSweeper::SweepDrive(const std::wstring& root, SweepMode mode) {
    const std::wstring trashes = TrashesOf(root);
    DWORD attributes = GetFileAttributesW(LongPath(trashes).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // An empty card reader, a locked or unformatted volume: nothing the
        // worm could have written to is there. Only a drive detection found
        // the worm on counts as left infected, once the clean is over.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            LogLine(L"WARNING: ", L"Drive not ready or not readable, passed over: " + root + L" (error " +
                                      std::to_wstring(error) + L")");
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // The worm makes a plain directory; a junction or link of that name leads
    // elsewhere, and nothing is moved or deleted through it. The worm's
    // shortcuts beside it still tell of an infection: their items lie behind
    // the link, so they stay, and the drive is not disinfected.
    if (IsReparsePoint(attributes)) {
        if (mode == SweepMode::List) return false;
        if (mode == SweepMode::Detect) {
            std::vector<std::wstring> none;
            bool found = false;
            DriveExecutor looker(*this);
            WalkDrive(root, none, &found, looker);
            if (!found) {
                LogLine(L"WARNING: ", L"Trashes directory is a link, not followed: " + trashes);
                return false;
            }
            infectedDrives_.insert(root);
            return true;
        }
        cleanedDrives_.insert(root);
        ++drive_.done.drives;
        LogLine(L"ERROR: ", L"KWTPDC03: " + trashes + L" (a link, not followed)");
        LogLine(L"WARNING: ", L"Drive not fully disinfected: " + root + L" (.Trashes is a link, not followed)");
        drive_.leftInfected = true;
        return true;
    }
    if (mode == SweepMode::List) {
        ListDrive(root);
        return true;
    }
    if (mode == SweepMode::Clean) return CleanDrive(root);
    // Detection walks as the clean would, and stops at the worm's first file
    // before any action is handed on.
    std::vector<std::wstring> scriptPaths;
    bool found = false;
    DriveExecutor looker(*this);
    WalkDrive(root, scriptPaths, &found, looker);
    if (found) {
        infectedDrives_.insert(root);
        return true;
    }
    LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
    return false;
}

// The drive's actions handed to the lister, in the clean's order: the walk's
// shortcuts and items, the script folders, .Trashes.
void DriveSweeper::ListDrive(const std::wstring& root) {
    DriveLister lister(context_, drive_.listed);
    std::vector<std::wstring> scriptPaths;
    WalkDrive(root, scriptPaths, nullptr, lister);
    for (const std::wstring& scriptPath : scriptPaths) lister.DeleteScripts(scriptPath, PlanScriptFolder(scriptPath));
    lister.RemoveTrashesWhenEmpty(TrashesOf(root));
}

// The same actions done, then the drive judged from what they left.
bool DriveSweeper::CleanDrive(const std::wstring& root) {
    const std::wstring trashes = TrashesOf(root);
    DriveExecutor executor(*this);
    std::vector<std::wstring> scriptPaths;
    cleanedDrives_.insert(root);
    ++drive_.done.drives;
    // A drive pulled out during its sweep: nothing more is tried on it, and
    // the caller judges it.
    auto gone = [this] { return driveGone_ && driveGone_(); };
    // A walk that stopped at a shortcut it could not deal with claims no clean.
    if (!WalkDrive(root, scriptPaths, nullptr, executor)) {
        if (gone()) return true;
        LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
        drive_.leftInfected = true;
        return false;
    }
    std::vector<std::wstring> scriptFoldersLeft;
    for (const std::wstring& scriptPath : scriptPaths) {
        if (gone()) return true;
        if (!executor.DeleteScripts(scriptPath, PlanScriptFolder(scriptPath)))
            scriptFoldersLeft.push_back(GetParentDirectory(scriptPath));
    }
    if (gone()) return true;
    RemoveEmptiedFolders(root);
    // A script folder emptied, then removed with the emptied folders, holds nothing any more.
    const bool scriptsLeft = std::any_of(scriptFoldersLeft.begin(), scriptFoldersLeft.end(), [](const std::wstring& f) {
        if (GetFileAttributesW(LongPath(f).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        return GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND;
    });
    if (gone()) return true;
    executor.RemoveTrashesWhenEmpty(trashes);
    // One that the clean emptied and removed hid nothing either; nor does a
    // folder outside .Trashes once its twin there is gone.
    auto stays = [](const std::vector<std::wstring>& paths) {
        return std::any_of(paths.begin(), paths.end(), [](const std::wstring& path) {
            if (GetFileAttributesW(LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
            DWORD error = GetLastError();
            return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
        });
    };
    walkRecord_.unseenInTrashes = stays(walkRecord_.unseenStaying);
    const bool unseenWithTwin = stays(walkRecord_.unseenTwins);
    std::wstring why;
    auto add = [&why](const wchar_t* reason) { why += (why.empty() ? L"" : L", ") + std::wstring(reason); };
    if (walkRecord_.itemLeft) add(L"a user's item stays hidden in .Trashes");
    if (scriptsLeft) add(L"a worm script stays");
    if (walkRecord_.shortcutUnread) add(L"a shortcut that may be the worm's could not be read");
    if (walkRecord_.notKept) add(L"a worm shortcut could not be kept in the quarantine");
    if (walkRecord_.unseenInTrashes) add(L"a folder of .Trashes could not be looked into");
    if (walkRecord_.changed) add(L"a folder changed while being looked into");
    if (walkRecord_.refused) add(L"a link, or what was not walked, stands on the way");
    if (unseenWithTwin) add(L"a folder that may hold worm shortcuts could not be looked into");
    if (why.empty()) {
        LogLine(L"INFO: ", L"Drive disinfected successfully: " + root);
    } else {
        LogLine(L"WARNING: ", L"Drive not fully disinfected: " + root + L" (" + why + L")");
        drive_.leftInfected = true;
    }
    return true;
}

ScriptDirectoryContents ReadScriptDirectory(const std::wstring& directory) {
    ScriptDirectoryContents contents;
    // By the folder's handle, held open from the drive's root down: a folder
    // swapped for a link is not listed, and counts as not seen whole.
    contents.listed = ListHeldDirectory(directory, [&contents](const DirWalkerEntry& entry) {
        if (!entry.isDirectory && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsWormScript(entry.path))
            contents.scripts.push_back(entry.path);
        else
            contents.others = true;
    }) == HeldListing::Listed;
    return contents;
}

ScriptFolderPlan PlanScriptFolder(const std::wstring& scriptPath) {
    ScriptFolderPlan plan;
    plan.directory = GetParentDirectory(scriptPath);
    plan.contents = ReadScriptDirectory(plan.directory);
    plan.whole = plan.contents.listed && !plan.contents.others;
    return plan;
}

// The folders of .Trashes that restored items lay in, once empty, deepest
// first: the worm made them when it moved the items in. So it did each
// folder whose twin stands in the drive's visible tree, where the items
// came from; a run cut short leaves no other record of them. Any other
// folder there, empty or not, is left as it is: it may be a user's.
void DriveSweeper::RemoveEmptiedFolders(const std::wstring& root) {
    std::set<std::wstring> candidates = walkRecord_.emptied;
    WalkTree(
        TrashesOf(root), [](const std::wstring&, Unseen, DWORD) {}, [](const DirWalkerEntry&) { return true; },
        false, [&](const std::wstring& folder) {
            if (walkRecord_.left.count(FoldedName(folder))) return false;
            // A numbered folder the quarantine holds a worm script from is the
            // worm's, emptied by a clean that could not remove it: it goes
            // once empty (a user's item claiming it is among those left).
            if (NumberedScriptFolder(folder + L"\\") == folder + L"\\" &&
                context_.Keeper().KeptFromFolder(folder, IsKeptWormScript))
                candidates.insert(folder);
            DWORD twin = GetFileAttributesW(LongPath(ItemPathOf(root, folder)).c_str());
            if (twin != INVALID_FILE_ATTRIBUTES && (twin & FILE_ATTRIBUTE_DIRECTORY) &&
                !(twin & FILE_ATTRIBUTE_REPARSE_POINT))
                candidates.insert(folder);
            return true;
        });
    std::vector<std::wstring> folders(candidates.begin(), candidates.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    for (const std::wstring& folder : folders) {
        // An item that stays is the user's whole, empty folders included.
        const std::wstring folded = FoldedName(folder);
        bool kept = std::any_of(walkRecord_.left.begin(), walkRecord_.left.end(), [&folded](const std::wstring& item) {
            return folded == item || folded.compare(0, item.size() + 1, item + L"\\") == 0;
        });
        if (kept) continue;
        // Each was a plain directory when the walk or a move passed it; one
        // whose attributes cannot be read now is still tried: removing an
        // empty directory is all the call can do, and left, it would stay.
        DWORD attributes = GetFileAttributesW(LongPath(folder).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES
                ? IsNotFoundError(GetLastError())
                : !(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        // Only an empty one is worth holding the way down to: asking its
        // name first keeps a deep tree of full folders from costing a held
        // way per level (a check only: the removal checks all on its own).
        bool holds = false;
        if (ListDirectory(folder, [&holds](const DirWalkerEntry&) { holds = true; }) && holds) continue;
        switch (RemoveHeldFolder(folder)) {
        case FolderRemoval::Removed:
            LogLine(L"INFO: ", L"Directory removed: '" + folder + L"'");
            break;
        case FolderRemoval::Refused:
            walkRecord_.refused = true;
            break;
        case FolderRemoval::Failed:
            LogLine(L"ERROR: ", L"KWTREF01: " + folder);
            break;
        case FolderRemoval::Missing:
        case FolderRemoval::NotEmpty:
            break;
        }
    }
}

namespace {

// Where a path of .Trashes lies once the items moved out are back: inside a
// moved item it moved with it; otherwise it is where it was.
std::wstring WhereItIsNow(const std::wstring& path, const std::vector<DriveSweeper::MovedItem>& moved) {
    const std::wstring folded = FoldedName(path);
    for (const auto& item : moved) {
        if (folded == item.hidden) return item.target;
        if (folded.compare(0, item.hidden.size() + 1, item.hidden + L"\\") == 0)
            return item.target + path.substr(item.hidden.size());
    }
    return path;
}

}  // namespace

// The chain's decisions, the same for a clean and a list: which numbered
// folder an item left in .Trashes claims, which items out of .Trashes are
// recorded, and whether the item is the chain's next worm shortcut (a second
// infection hid the first one's): then it is taken in turn where it lies now.
bool DriveSweeper::TakeChain(const std::wstring& first, std::set<std::wstring>& claimed,
                             std::set<std::wstring>& handled, std::vector<MovedItem>& moving, DriveActions& actions,
                             std::unique_ptr<OpenedFile> opened, HANDLE lnkFolder) {
    DriveActions::Shortcut shortcut;
    shortcut.lnk = first;
    shortcut.opened = std::move(opened);
    shortcut.folder = lnkFolder;
    for (;;) {
        shortcut.hidden.clear();
        shortcut.target.clear();
        shortcut.named = ShortcutItemPaths(shortcut.lnk, shortcut.hidden, shortcut.target);
        // Only an item that stays in .Trashes keeps its numbered folder a
        // user's: a shortcut whose item was missing or came back claims
        // nothing, or the worm's script beside it would be left for good.
        const std::wstring folder = shortcut.named ? NumberedScriptFolder(shortcut.hidden) : std::wstring();
        DriveActions::Restored restored = actions.RestoreItem(shortcut);
        if (restored.outcome == RestoreOutcome::Left && !folder.empty()) claimed.insert(folder);
        // An item left is not tried again as a shortcut hidden in .Trashes.
        if (restored.outcome == RestoreOutcome::Left && shortcut.named) handled.insert(shortcut.hidden);
        if (!restored.goOn) return false;
        if (restored.outcome != RestoreOutcome::Moved) return true;
        // Kept only for what may lie inside, or be a script or shortcut of
        // the worm's: one record per plain file would grow with the drive.
        if (restored.wormShortcut || IsWormScript(shortcut.hidden) ||
            (restored.attributes != INVALID_FILE_ATTRIBUTES && (restored.attributes & FILE_ATTRIBUTE_DIRECTORY)))
            moving.push_back({FoldedName(shortcut.hidden), shortcut.target});
        if (!restored.wormShortcut) return true;
        handled.insert(restored.now);
        shortcut.lnk = shortcut.target;
        shortcut.opened = std::move(restored.opened);
    }
}

// Cleaning (`found` null): true when the walk ran to its end; false as soon
// as a shortcut could not be dealt with. Detection: true right after a worm
// shortcut, or at the end for a script. A script is a file the worm-script
// pattern names in a .Trashes\NNN\ folder that no worm shortcut's item, left
// in .Trashes, claims: such a folder is a user's item. The first script of
// every other numbered folder is handed back: a stick that met two infected
// PCs holds two.
bool DriveSweeper::WalkDrive(const std::wstring& root, std::vector<std::wstring>& scriptPaths, bool* found,
                             DriveActions& actions) {
    walkRecord_ = DriveWalkRecord();
    scriptPaths.clear();
    std::vector<MovedItem> moving;  // items moved out of .Trashes (in list mode: that a clean would move)
    shortcutBatch_ = std::make_unique<KeepAndDeleteBatch>(context_.Keeper());
    heldWays_ = std::make_unique<held::HeldWayCache>();
    bool result = WalkDriveItems(root, scriptPaths, found, moving, actions);
    // The last batch's deletes, before anything judges the drive; then the
    // folders held for it let go (.Trashes may be removed next).
    shortcutBatch_->Finish();
    shortcutBatch_.reset();
    heldWays_.reset();
    if (walkRecord_.deleteFailed) result = false;
    NameUnseenFolders(found != nullptr, found && *found, moving, actions.MovesItems());
    return result;
}

void DriveSweeper::NameUnseen(const wchar_t* level, const UnseenFolder& folder, const std::wstring& path) {
    if (unseenNamed_.insert(FoldedName(path)).second) LogLine(level, folder.code + path + folder.reason);
}

// A folder of .Trashes that came out with its item is the user's, where the
// user now sees it: named there, as any folder outside .Trashes. One that
// stays may hide a user's item or a script, and the drive is not called
// disinfected. Detection that found the worm on the drive names none: the
// clean's walk names them where they are by then.
void DriveSweeper::NameUnseenFolders(bool detecting, bool found, const std::vector<MovedItem>& moving,
                                     bool moved) {
    if (found) return;
    for (const UnseenFolder& folder : walkRecord_.unseen) {
        if (!IsInTrashes(folder.path)) {
            NameUnseen(L"WARNING: ", folder, folder.path);
            continue;
        }
        const std::wstring now = WhereItIsNow(folder.path, moving);
        if (!IsInTrashes(now)) {
            // Where nothing has moved (a list), named where it lies.
            NameUnseen(L"WARNING: ", folder, moved ? now : folder.path);
            continue;
        }
        NameUnseen(L"ERROR: ", folder, now);
        if (!detecting) {
            walkRecord_.unseenInTrashes = true;
            walkRecord_.unseenStaying.push_back(now);
        }
    }
}

bool DriveSweeper::WalkDriveItems(const std::wstring& root, std::vector<std::wstring>& scriptPaths, bool* found,
                                  std::vector<MovedItem>& moving, DriveActions& actions) {
    const bool detecting = found != nullptr;
    std::vector<std::wstring> candidates;  // the first script of each .Trashes\NNN\, in walk order
    std::set<std::wstring> candidateFolders;
    std::set<std::wstring> claimed;  // .Trashes\NNN\ folders that items left in .Trashes lie in
    std::set<std::wstring> handled;  // shortcuts and items a chain has already dealt with, in their case
    std::vector<std::wstring> hiddenShortcuts;  // worm shortcuts the worm hid in .Trashes
    auto onUnseen = [this, detecting, &root](const std::wstring& path, Unseen why, DWORD error) {
        // Outside .Trashes such a folder is none of the worm's: it runs as
        // the user, who cannot write where an administrator cannot list
        // (System Volume Information), nor make a name Win32 cannot open.
        // Unless it is one the worm could write in, refused only now, and its
        // twin lies in .Trashes: then it is where the worm's items came from,
        // and it may hold their shortcuts. Whose one inside .Trashes is shows
        // once the walk is over.
        // Swapped under the walk's eyes: the worm's doing, wherever it is.
        if (why == Unseen::Changed) {
            NameUnseen(L"ERROR: ", DescribeUnseen(path, why, error), path);
            if (!detecting) walkRecord_.changed = true;
            return;
        }
        const bool inTrashes = IsInTrashes(path);
        // A link where the worm puts the user's items and its script
        // folders (or the worm's own folder, toggled with a link) may hide
        // either: whose it is shows once the walk is over. Anywhere else a
        // link is passed over as it always was.
        // A link, or a folder not listed, whose twin lies in .Trashes may
        // stand where the worm's shortcuts are (a folder the worm swaps with
        // a link again and again is a link to the walk at times).
        auto withTwin = [&]() {
            if (inTrashes) return false;
            const std::wstring twin =
                path.size() > root.size() ? TrashesPathOf(root, path.substr(root.size())) : TrashesOf(root);
            if (GetFileAttributesW(LongPath(twin).c_str()) == INVALID_FILE_ATTRIBUTES &&
                IsNotFoundError(GetLastError()))
                return false;
            NameUnseen(L"ERROR: ", DescribeUnseen(path, why, error), path);
            if (!detecting) walkRecord_.unseenTwins.push_back(twin);
            return true;
        };
        if (why == Unseen::Link) {
            if (inTrashes && FoldedName(GetParentDirectory(path)) == FoldedName(TrashesPathOf(root, std::wstring())))
                walkRecord_.unseen.push_back(DescribeUnseen(path, why, error));
            else
                withTwin();
            return;
        }
        if (why == Unseen::NotListed && withTwin()) return;
        if (detecting || inTrashes)
            walkRecord_.unseen.push_back(DescribeUnseen(path, why, error));
        else
            NameUnseen(L"WARNING: ", DescribeUnseen(path, why, error), path);
    };
    bool finished = WalkTree(root, onUnseen, [&](const DirWalkerEntry& entry) {
        if (drivePulled_) return false;  // a watched drive that left: nothing more is tried on it
        bool unread = false;
        // The clean opens a shortcut once, to be judged, kept and deleted by
        // that handle.
        std::unique_ptr<OpenedFile> opened;
        if (IsMaliciousShortcut(entry, &unread, detecting || !actions.OpensShortcuts() ? nullptr : &opened)) {
            if (detecting) {
                LogLine(L"INFO: ", L"Found malicious file: " + entry.path);
                *found = true;
                return false;
            }
            // Hidden by a second infection: the shortcut that stands for it
            // brings it back, and then it is judged where it stood.
            if (IsInTrashes(entry.path)) {
                hiddenShortcuts.push_back(entry.path);
                return true;
            }
            if (handled.count(entry.path)) return true;
            return TakeChain(entry.path, claimed, handled, moving, actions, std::move(opened), entry.folder);
        }
        if (unread && !detecting && !IsInTrashes(entry.path)) {
            // Unread, the shortcut may be the worm's: an item of its name in
            // .Trashes then stays hidden, and is the user's.
            std::wstring hidden, target;
            if (ShortcutItemPaths(entry.path, hidden, target) &&
                GetFileAttributesW(LongPath(hidden).c_str()) != INVALID_FILE_ATTRIBUTES) {
                LogLine(L"ERROR: ", L"KWTIIBLF02: " + entry.path);
                walkRecord_.shortcutUnread = true;
                walkRecord_.left.insert(FoldedName(hidden));
                std::wstring folder = NumberedScriptFolder(hidden);
                if (!folder.empty()) claimed.insert(folder);
            }
            return true;
        }
        // Whose a script is shows only once every shortcut has been seen:
        // the walk goes on, in detection too.
        if (IsWormScript(entry.path) && candidateFolders.insert(GetParentDirectory(entry.path)).second)
            candidates.push_back(entry.path);
        return true;
    }, detecting);
    if (detecting && *found) return true;
    if (!finished) return false;
    // A worm shortcut in .Trashes that no shortcut brought back goes back to
    // where the worm found it, then is dealt with there like any other; one
    // inside an item that came back is dealt with where it now lies.
    for (const std::wstring& hiddenShortcut : hiddenShortcuts) {
        if (handled.count(hiddenShortcut)) continue;
        const std::wstring now = WhereItIsNow(hiddenShortcut, moving);
        if (now != hiddenShortcut) {
            if (handled.count(now)) continue;
            if (actions.StillWormShortcut(now) && !TakeChain(now, claimed, handled, moving, actions)) return false;
            continue;
        }
        const std::wstring place = ItemPathOf(root, hiddenShortcut);
        const bool placeTaken = GetFileAttributesW(LongPath(place).c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!actions.RestoreHiddenShortcut(hiddenShortcut, place, placeTaken)) continue;
        moving.push_back({FoldedName(hiddenShortcut), place});
        if (!TakeChain(place, claimed, handled, moving, actions)) return false;
    }
    for (const std::wstring& candidate : candidates) {
        if (claimed.count(GetParentDirectory(candidate))) continue;
        // A file that went back with the user's item (or would) is not the
        // worm's; one that only could not be asked about still is.
        if (!actions.ScriptStays(candidate)) continue;
        if (WhereItIsNow(candidate, moving) != candidate) continue;
        scriptPaths.push_back(candidate);
        actions.ScriptFound(candidate);
        if (detecting) {
            *found = true;
            break;
        }
    }
    if (detecting) return *found;
    return true;
}
