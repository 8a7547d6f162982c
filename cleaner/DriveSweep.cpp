// The drive sweep: every volume on removable or fixed media that is mounted
// at a drive letter and holds a ".Trashes" directory at its root is walked
// for the worm's shortcuts and script.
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

// Whether anything below `directory` is a junction or link, which a shell
// delete on older Windows would follow out of the drive.
bool HoldsReparsePoint(const std::wstring& directory) {
    DirWalker walker;
    if (walker.Init(directory) != 0) return false;
    DirWalkerIterator end = walker.end();
    for (DirWalkerIterator it = walker.begin(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) continue;
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
        if (!entry.isDirectory) continue;
        std::wstring name = GetFileNamePart(entry.path);
        if (name != L"." && name != L".." && HoldsReparsePoint(entry.path)) return true;
    }
    return false;
}

}  // namespace

bool JsDrovikCleaner::SweepVolumes(bool detectOnly) {
    // Without the mount path query no volume's drive letter can be read: the
    // sweep ends as it does when that query fails.
    PathNamesFunction getVolumePathNames = VolumePathNamesFunction();
    if (!getVolumePathNames) {
        LogLine(L"ERROR: ", L"Not available on this Windows: GetVolumePathNamesForVolumeNameW");
        LogLine(L"ERROR: ", L"KWTSRD03c");
        return false;
    }
    wchar_t volumeName[MAX_PATH] = {};
    HANDLE search = FindFirstVolumeW(volumeName, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) {
        LogLineStart(L"ERROR: ") << L"KWTSRD01: err: " << LogHex(8, GetLastError()) << L"\r\n";
        return false;
    }
    ScopedHandle owner(search, FindVolumeClose);
    unsigned examined = 0;
    unsigned processed = 0;
    for (;;) {
        ++examined;
        // A volume without a usable mount path (every PC's system-reserved
        // partition) is passed over; the volumes after it still count.
        std::wstring root = FirstMountPath(getVolumePathNames, volumeName);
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
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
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

    if (!WalkDrive(root, scriptPath, nullptr)) {
        LogLine(L"ERROR: ", L"KWTPDC02: " + trashes);
        return false;
    }
    if (!scriptPath.empty()) {
        std::wstring directory = GetParentDirectory(scriptPath);
        if (!HoldsReparsePoint(directory) && ShellDeletePath(directory))
            LogLine(L"INFO: ", L"Drovik's script directory cleaned.");
        else
            LogLine(L"INFO: ", L"Couldn't clean drovik's script directory: " + scriptPath);
    }
    if (RemoveDirectoryW(trashes.c_str())) {
        LogLine(L"INFO: ", L"Directory removed: '" + trashes + L"'");
    } else {
        DWORD current = GetFileAttributesW(trashes.c_str());
        if (current != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(trashes.c_str(), current & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        LogLine(L"WARNING: ", L"Trashes directory not empty. Most likely the user had got such dir before infection");
    }
    LogLine(L"INFO: ", L"Drive disinfected successfully: " + root);
    return true;
}

// Cleaning (`found` null): true when the walk finished, false as soon as a
// shortcut could not be deleted. Detection: true right after a finding.
bool JsDrovikCleaner::WalkDrive(const std::wstring& directory, std::wstring& scriptPath, bool* found) {
    const bool detecting = found != nullptr;
    DirWalker walker;
    if (walker.Init(directory) != 0) return !detecting;
    DirWalkerIterator end = walker.end();
    for (DirWalkerIterator it = walker.begin(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) {
            // Only a search that could not start yields no entry: the folder
            // was listed by its parent, yet cannot be opened by its name
            // (Win32 drops trailing dots and spaces) or listed. What lies
            // below stays as it is, and is named here.
            LogLine(L"ERROR: ", L"KWTWD01: " + directory);
            continue;
        }
        if (detecting && *found) return true;
        if (entry.isDirectory) {
            // Junctions, links and mount points lead off the drive, or back
            // into it in a loop.
            if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            std::wstring name = GetFileNamePart(entry.path);
            if (name == L"." || name == L"..") continue;
            bool finished = WalkDrive(entry.path, scriptPath, found);
            // A subtree without a finding does not end the search: the worm's
            // files may come after it (on a stick, "System Volume
            // Information" is listed first). After a finding below, the loop
            // returns at its next entry, whose name the cleanup line gives.
            if (!detecting && !finished) return false;
            continue;
        }
        // The worm writes plain files. A file that is a link is passed over:
        // deleting it could reach its target (Wine's DeleteFileW follows a
        // symbolic link to a file outside the drive).
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (IsMaliciousShortcut(entry)) {
            if (detecting) {
                LogLine(L"INFO: ", L"Found malicious file: " + entry.path);
                *found = true;
                return true;
            }
            if (!RestoreShortcutTarget(entry.path)) return false;
        } else if (scriptPath.empty() && IsWormScript(entry.path)) {
            scriptPath = entry.path;
            LogLine(L"INFO: ", L"Malware's infectious file: " + entry.path);
            if (detecting) {
                *found = true;
                return true;
            }
        }
    }
    return !detecting;
}
