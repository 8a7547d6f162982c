/*
 * Builds the record of a Windows that is not running and translates paths between its drive C: and
 * the place where this program sees that drive. OpenOfflineWindows vets the folder and sets
 * hostRoot; ReadOfflineWindows then finds the Windows folder and fills the rest from the SOFTWARE
 * hive, or from the usual layout of its version where the hive cannot be loaded. File checks on
 * the offline side go through OfflineToHost first, so hostRoot must be set before anything is
 * read. The record of the run is shared through one global pointer.
 */
#include "platform/OfflineWindows.h"

#include "platform/HiveFile.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"

namespace {

// Not owned: the record handed to SetOfflineWindows must live as long as anything may ask for it.
const OfflineWindows* g_offline = nullptr;
const wchar_t kCurrentVersion[] = L"Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kShellFolders[] = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t kProfileList[] = L"Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// Missing, of another type or too long for the buffer all give an empty string, which callers take
// as "not named".
std::wstring StringValue(HKEY key, const wchar_t* name) {
    wchar_t buffer[MAX_PATH + 1] = {};
    // One character is held back from the call, because the registry may store a string without
    // its terminator; the zeroed buffer then still ends it.
    DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    buffer[MAX_PATH] = 0;
    return buffer;
}

// A ".." anywhere would climb out of the folder given for its C:.
bool ClimbsOut(const std::wstring& path) {
    size_t start = 0;
    // Runs one step past the last character so that the end closes a part too: C:\a\.. is caught,
    // while a name such as ..b is not.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != L'\\' && path[i] != L'/') continue;
        if (path.compare(start, i - start, L"..") == 0 && i - start == 2) return true;
        start = i + 1;
    }
    return false;
}

// Its version's folders where its hive names none.
void LayoutDefaults(OfflineWindows& windows) {
    // Goes by osMajor, so the version must be settled before this is called; fields already filled
    // are kept.
    const bool xp = windows.osMajor < 6;
    if (windows.commonStartup.empty())
        windows.commonStartup = !xp ? L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"
                                    : L"C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup";
    if (windows.profilesFolder.empty())
        windows.profilesFolder = !xp ? L"C:\\Users" : L"C:\\Documents and Settings";
}

bool IsHostDirectory(const OfflineWindows& windows, const wchar_t* path) {
    std::wstring host;
    // The path is in the offline Windows' own letters; one that cannot be mapped counts as no
    // folder.
    if (!OfflineToHost(windows.hostRoot, path, &host)) return false;
    const DWORD attributes = GetFileAttributesW(host.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A hive that cannot be read here: its version told by its folders (2000
// and XP keep the profiles in "Documents and Settings"), everything else by
// that version's layout.
bool ByLayout(OfflineWindows& windows, const std::wstring& systemRoot) {
    windows.systemRoot = systemRoot;
    // Vista and later keep a link named "Documents and Settings" beside C:\Users, so that name
    // alone proves nothing. Only when C:\Users is missing is it version 5; with neither folder it
    // is 6.
    windows.osMajor = !IsHostDirectory(windows, L"C:\\Users") && IsHostDirectory(windows, L"C:\\Documents and Settings")
                          ? 5
                          : 6;
    LayoutDefaults(windows);
    return true;
}

// A value of its hive, %NAME% of its own machine-wide variables expanded;
// empty when it names any other or no folder of its drive C:.
std::wstring ExpandedOnC(const OfflineWindows& windows, const std::wstring& value) {
    // For example, %SystemDrive%\Documents and Settings becomes C:\Documents and Settings. A
    // percent sign without its partner, or a name that OfflineMachineVariable leaves empty,
    // rejects the whole value instead of keeping a half-expanded path.
    std::wstring out;
    for (size_t i = 0; i < value.size();) {
        if (value[i] != L'%') {
            out += value[i++];
            continue;
        }
        const size_t close = value.find(L'%', i + 1);
        if (close == std::wstring::npos) return std::wstring();
        const std::wstring known = OfflineMachineVariable(windows, value.substr(i + 1, close - i - 1));
        if (known.empty()) return std::wstring();
        out += known;
        i = close + 1;
    }
    const bool onC = out.size() > 3 && (out[0] | 0x20) == L'c' && out[1] == L':' && out[2] == L'\\';
    return onC && !ClimbsOut(out) ? out : std::wstring();
}

}  // namespace

bool OfflineToHost(const std::wstring& hostRoot, const std::wstring& path, std::wstring* host) {
    if (hostRoot.empty()) {
        *host = path;
        return true;
    }
    const bool onC = path.size() >= 2 && (path[0] | 0x20) == L'c' && path[1] == L':' &&
                     (path.size() == 2 || path[2] == L'\\');
    if (!onC || ClimbsOut(path)) return false;
    std::wstring root = hostRoot;
    if (root.back() != L'\\') root += L'\\';
    *host = root + path.substr(path.size() > 3 ? 3 : path.size());
    return true;
}

bool HostToOffline(const std::wstring& hostRoot, const std::wstring& path, std::wstring* offline) {
    if (hostRoot.empty()) {
        *offline = path;
        return true;
    }
    // The prefix is matched without regard to case, so below it is cut off by length and not
    // searched for: with hostRoot F:\, f:\Users\a gives C:\Users\a.
    if (ClimbsOut(path) || !IsSameOrInside(path, hostRoot)) return false;
    const std::wstring root = WithoutTrailingBackslashes(hostRoot);
    // Windows folds letter case one UTF-16 unit for one: the same length.
    size_t rest = root.size();
    while (rest < path.size() && path[rest] == L'\\') ++rest;
    *offline = L"C:\\" + path.substr(rest);
    return true;
}

const OfflineWindows* GetOfflineWindows() { return g_offline; }
void SetOfflineWindows(const OfflineWindows* windows) { g_offline = windows; }

bool OfflineHostPath(const std::wstring& path, std::wstring* host) {
    // On a run without an offline Windows this is false and *host stays as it was.
    return g_offline && OfflineToHost(g_offline->hostRoot, path, host);
}

std::wstring OfflineMachineVariable(const OfflineWindows& windows, const std::wstring& name) {
    // Below 6 the shared data lies under the "All Users" profile, and PUBLIC has no value, which
    // callers cannot tell from an unknown name.
    const bool xp = windows.osMajor < 6;
    const std::wstring allUsers = L"C:\\Documents and Settings\\All Users";
    struct Variable {
        const wchar_t* name;
        std::wstring value;
    } const variables[] = {
        {L"SystemDrive", L"C:"},
        {L"SystemRoot", windows.systemRoot},
        {L"windir", windows.systemRoot},
        {L"ProgramData", xp ? allUsers + L"\\Application Data" : L"C:\\ProgramData"},
        {L"ALLUSERSPROFILE", xp ? allUsers : L"C:\\ProgramData"},
        {L"PUBLIC", xp ? std::wstring() : L"C:\\Users\\Public"},
        {L"ProgramFiles", L"C:\\Program Files"},
        {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
    };
    for (const Variable& variable : variables)
        if (SameName(name, variable.name)) return variable.value;
    return std::wstring();
}

std::wstring OfflineSoftwareHive(const std::wstring& systemRoot) {
    return systemRoot + L"\\System32\\config\\SOFTWARE";
}

// The caller must have set hostRoot. True does not mean the hive was read: a non-empty hiveUnread
// tells that the folders come from the layout and that product name and build were not filled.
bool ReadOfflineWindows(OfflineWindows& windows, std::wstring* why) {
    std::wstring systemRoot;
    // The first candidate with a SOFTWARE file wins, so C:\Windows goes before C:\WINNT; a folder
    // of that name does not count.
    for (const wchar_t* candidate : {L"C:\\Windows", L"C:\\WINNT"}) {
        std::wstring hive;
        if (!OfflineToHost(windows.hostRoot, OfflineSoftwareHive(candidate), &hive)) continue;
        const DWORD attributes = GetFileAttributesW(hive.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            systemRoot = candidate;
            break;
        }
    }
    if (systemRoot.empty()) {
        *why = L"no Windows\\System32\\config\\SOFTWARE there";
        return false;
    }
    HiveFile software;
    std::wstring hive;
    OfflineToHost(windows.hostRoot, OfflineSoftwareHive(systemRoot), &hive);
    const LSTATUS status = software.Open(hive);
    // A hive this Windows cannot load at all says nothing of the hive.
    if (status != ERROR_SUCCESS && status != ERROR_PROC_NOT_FOUND) {
        *why = L"its SOFTWARE hive cannot be read (" + HiveFileError(status) + L")";
        return false;
    }
    HKEY version = nullptr;
    // Without a loaded hive there is no root key to open, so the load status is carried on and the
    // checks below serve both cases.
    const LSTATUS opened = status == ERROR_SUCCESS
                               ? RegOpenKeyExW(software.Root(), kCurrentVersion, 0, KEY_QUERY_VALUE, &version)
                               : status;
    // Wine loads no hive file: it hands back a key that opens nothing, and
    // says so as an invalid handle.
    if (status == ERROR_PROC_NOT_FOUND || opened == ERROR_INVALID_HANDLE) {
        windows.hiveUnread = status == ERROR_PROC_NOT_FOUND
                                 ? HiveFileError(status)
                                 : L"its keys cannot be opened, error=" + std::to_wstring(opened);
        return ByLayout(windows, systemRoot);
    }
    // A missing key is kept apart from other errors: there the hive was readable but holds no
    // version.
    if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) {
        *why = L"its SOFTWARE hive cannot be read (its keys cannot be opened, error=" + std::to_wstring(opened) + L")";
        return false;
    }
    if (opened != ERROR_SUCCESS) {
        *why = L"its SOFTWARE hive names no version (error=" + std::to_wstring(opened) + L")";
        return false;
    }
    windows.productName = StringValue(version, L"ProductName");
    windows.currentBuild = StringValue(version, L"CurrentBuild");
    const std::wstring named = StringValue(version, L"SystemRoot");
    const std::wstring release = StringValue(version, L"CurrentVersion");
    // "6.3", "5.1": the major version before the dot.
    unsigned major = 0;
    // At most three digits are taken, so the number cannot overflow. "6.3" gives 6; text that
    // starts with no digit gives 0 and leaves osMajor as it was.
    for (size_t i = 0; i < release.size() && i < 3 && release[i] >= L'0' && release[i] <= L'9'; ++i)
        major = major * 10 + unsigned(release[i] - L'0');
    // Set before the profile folder is expanded and the defaults are filled in, as both choose by
    // version.
    if (major > 0) windows.osMajor = major;
    RegCloseKey(version);
    // Its shell's own word for the all-users Startup folder, where it names
    // a folder of its drive C:; else where its version puts it.
    HKEY shell = nullptr;
    if (RegOpenKeyExW(software.Root(), kShellFolders, 0, KEY_QUERY_VALUE, &shell) == ERROR_SUCCESS) {
        const std::wstring common = StringValue(shell, L"Common Startup");
        // Stricter than ClimbsOut: two dots anywhere, even inside a name, reject the value, and
        // the default of the layout is used instead.
        if (common.size() > 3 && (common[0] | 0x20) == L'c' && common[1] == L':' && common[2] == L'\\' &&
            common.find(L"..") == std::wstring::npos)
            windows.commonStartup = common;
        RegCloseKey(shell);
    }
    // Where its profiles are: its profile list's own word, in its letters.
    HKEY list = nullptr;
    if (RegOpenKeyExW(software.Root(), kProfileList, 0, KEY_QUERY_VALUE, &list) == ERROR_SUCCESS) {
        // May store an empty string; LayoutDefaults has to run afterwards to replace it.
        windows.profilesFolder = ExpandedOnC(windows, StringValue(list, L"ProfilesDirectory"));
        RegCloseKey(list);
    }
    LayoutDefaults(windows);
    // Its own word for its folder, where that is the folder found on C:.
    windows.systemRoot = systemRoot;
    // The folder found above stays unless the hive's own name maps to a folder that exists, so a
    // stale or foreign value cannot replace it.
    if (named.size() > 3 && (named[0] | 0x20) == L'c' && named[1] == L':' && named[2] == L'\\') {
        std::wstring host;
        const DWORD attributes = OfflineToHost(windows.hostRoot, named, &host) ? GetFileAttributesW(host.c_str())
                                                                              : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            windows.systemRoot = named;
    }
    return true;
}

#ifdef _WIN32
namespace {

bool VolumeSerial(const std::wstring& path, DWORD* serial, DWORD* flags = nullptr) {
    wchar_t volume[MAX_PATH + 1] = {};
    // The volume root comes back with a trailing backslash, which GetVolumeInformationW requires;
    // on failure the outputs are not written.
    if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH)) return false;
    return GetVolumeInformationW(volume, nullptr, 0, serial, nullptr, flags, nullptr, 0) != 0;
}

}  // namespace

// The checks go from the form of the path to the drive, then the folder, and only then to the
// hive. The record is partly filled before the last checks, so use it only after true.
bool OpenOfflineWindows(const std::wstring& folder, OfflineWindows& windows, std::wstring* why) {
    if (folder.empty()) {
        *why = L"it names no folder";
        return false;
    }
    wchar_t full[MAX_PATH + 1] = {};
    const DWORD length = GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the size it needs, so a length of MAX_PATH or
    // more means no path was written; the empty path then fails the next test.
    std::wstring path = length > 0 && length < MAX_PATH ? std::wstring(full, length) : std::wstring();
    const bool lettered = path.size() >= 3 && ((path[0] | 0x20) >= L'a' && (path[0] | 0x20) <= L'z') &&
                          path[1] == L':' && path[2] == L'\\';
    if (!lettered) {
        *why = L"not a folder on a local drive (name a drive's root, F:\\)";
        return false;
    }
    const UINT type = GetDriveTypeW(path.substr(0, 3).c_str());
    if (type == DRIVE_NO_ROOT_DIR) {
        *why = L"no such drive";
        return false;
    }
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
        *why = L"not a local drive";
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *why = L"no such folder";
        return false;
    }
    if (path.back() != L'\\') path += L'\\';
    // Its drive C: is swept as a drive, from the drive's root: a Windows in a
    // folder of a drive would be swept as what holds it.
    if (path.size() != 3) {
        *why = L"not a drive's root (name the drive of that disk, F:\\; a Windows in a folder is cleaned from Linux)";
        return false;
    }
    // The Windows running here is cleaned by a plain run, never as offline.
    wchar_t running[MAX_PATH + 1] = {};
    // Unlike GetWindowsDirectoryW, this names the shared Windows folder even in a terminal
    // session, where a user may have a private one.
    const UINT got = GetSystemWindowsDirectoryW(running, MAX_PATH);
    const std::wstring runningRoot = got >= 3 && got < MAX_PATH ? std::wstring(running, 3) : std::wstring();
    DWORD serial = 0, runningSerial = 0;
    // Equal serial numbers catch the running system's volume under a second drive letter, which
    // comparing names would miss.
    const bool sameVolume = path.size() == 3 && !runningRoot.empty() && VolumeSerial(path, &serial) &&
                            VolumeSerial(runningRoot, &runningSerial) && serial == runningSerial;
    // If the running Windows cannot be located, the folder is refused too, since nothing then
    // shows that it is another one.
    if (runningRoot.empty() || SameName(path, runningRoot) || sameVolume) {
        *why = L"it is the system drive of the Windows running here (a plain run cleans that one)";
        return false;
    }
    windows.folder = folder;
    windows.hostRoot = path;
    // The ordinary security calls read and write its own descriptors where
    // its file system keeps them; a disk write-protected (or a volume that
    // Windows mounts read-only) changes nothing.
    DWORD flags = 0;
    if (VolumeSerial(path, &serial, &flags)) {
        windows.descriptors = (flags & FILE_PERSISTENT_ACLS) != 0;
        windows.readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
    }
    if (!ReadOfflineWindows(windows, why)) return false;
    std::wstring host;
    // Here `got` is known to be a valid length: a failed or cut-off call left runningRoot empty
    // and has returned already.
    if (OfflineToHost(windows.hostRoot, windows.systemRoot, &host) && SameName(host, std::wstring(running, got))) {
        *why = L"it is the Windows running here (a plain run cleans that one)";
        return false;
    }
    return true;
}
#endif

std::wstring OfflineWindowsLine(const OfflineWindows& windows) {
    return L"Offline Windows: " + (windows.productName.empty() ? L"(no product name)" : windows.productName) +
           L" build " + (windows.currentBuild.empty() ? L"(unknown)" : windows.currentBuild) + L" at " +
           windows.folder + L", its drive C:";
}
