// The machine's profiles, from the environment and the registry's profile
// list, with each one's roaming data from its hive where it is loaded.
//
// A logged-off user's hive is never loaded into the machine's registry
// (RegLoadKeyW needs the backup and restore privileges, and a run killed in
// between would leave it loaded): her NTUSER.DAT is read as a private,
// read-only hive file instead. Where that cannot be done, her folders are
// searched where the running Windows puts them, and the log says so.
#include "cleaner/Profiles.h"

#include <cwctype>

#include "log/LogFile.h"
#include "log/Logger.h"
#include "platform/HiveFile.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"

namespace {

const wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
const wchar_t kShellFoldersKey[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr size_t kLongestFolder = MAX_PATH - 1;

std::wstring Folded(const std::wstring& text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = wchar_t(std::towupper(c));
    return out;
}

std::wstring Trimmed(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return path;
}

bool IsInsideOrSame(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty()) return false;
    const std::wstring p = Folded(Trimmed(path)), f = Folded(Trimmed(folder));
    if (p == f) return true;
    const std::wstring prefix = f.back() == L'\\' ? f : f + L"\\";
    return p.compare(0, prefix.size(), prefix) == 0;
}

// Machine-wide variables only: each names the same folder for every user.
const wchar_t* const kMachineVariables[] = {L"SystemDrive", L"SystemRoot", L"windir", L"ProgramData",
                                            L"ALLUSERSPROFILE", L"PUBLIC", L"ProgramFiles",
                                            L"ProgramFiles(x86)", L"ProgramW6432"};

std::wstring MachineVariable(const std::wstring& name) {
    for (const wchar_t* known : kMachineVariables) {
        if (Folded(name) != Folded(known)) continue;
        std::wstring value = GetEnvironmentVariableString(known);
        if (value.empty() && Folded(name) == L"SYSTEMROOT") value = GetEnvironmentVariableString(L"WINDIR");
        return value;
    }
    return std::wstring();
}

// A string value of at most kLongestFolder characters; `why` says what is wrong otherwise.
bool ReadFolderValue(HKEY key, const wchar_t* name, DWORD* type, std::wstring& text, std::wstring& why) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
    if (status == ERROR_MORE_DATA) {
        why = L"too long";
        return false;
    }
    if (status != ERROR_SUCCESS) {
        why = status == ERROR_FILE_NOT_FOUND ? L"no value" : L"unreadable, error=" + std::to_wstring(status);
        return false;
    }
    if (*type != REG_SZ && *type != REG_EXPAND_SZ) {
        why = L"not a string";
        return false;
    }
    buffer[size / sizeof(wchar_t) < MAX_PATH ? size / sizeof(wchar_t) : MAX_PATH] = 0;
    text = buffer;
    return true;
}

// The value as a folder for `profile`: expanded and, with `places`, checked;
// `why` says why it cannot be used.
bool FolderFromValue(HKEY key, const wchar_t* name, const std::wstring& profile, const ProfilePlaces* places,
                     std::wstring& folder, std::wstring& raw, std::wstring& why) {
    DWORD type = 0;
    if (!ReadFolderValue(key, name, &type, raw, why)) return false;
    std::wstring expanded = raw;
    if (type == REG_EXPAND_SZ && !ExpandForProfile(raw, profile, expanded)) {
        why = L"cannot be expanded";
        return false;
    }
    if (expanded.size() > kLongestFolder) {
        why = L"too long";
        return false;
    }
    if (places) why = RefusedFolderReason(expanded, *places);
    if (!why.empty()) return false;
    folder = Trimmed(expanded);
    return true;
}

bool IsDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsServiceAccount(const std::wstring& sid) {
    return sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20";
}

// What the user's hive says, from its User Shell Folders key however it
// was reached: the roaming data and the known folders.
void ReadShellFolders(MachineProfile& profile, HKEY key, const ProfilePlaces& places) {
    std::wstring raw, why;
    if (!FolderFromValue(key, L"AppData", profile.folder, &places, profile.roaming, raw, why)) {
        profile.roaming.clear();
        if (why == L"not on a local drive") profile.unsearched = true;
        if (why != L"no value")
            LogLine(L"WARNING: ", L"Roaming data folder passed over (" + why + L"): " + profile.sid + L" '" + raw +
                                      L"'");
    } else if (!IsDirectory(profile.roaming)) {
        profile.unsearched = true;
        LogLine(L"WARNING: ", L"Roaming data folder cannot be reached: " + profile.roaming);
    }
    static const wchar_t* const kKnown[] = {L"Desktop",   L"Personal",  L"My Music",  L"My Pictures",
                                            L"My Video",  L"Favorites", L"Local AppData", L"Start Menu",
                                            L"Templates", L"SendTo",    L"Recent",    L"NetHood",
                                            L"PrintHood", L"Cookies",   L"Cache",     L"History",
                                            L"{374DE290-123F-4565-9164-39C4925E467B}"};  // Downloads
    for (const wchar_t* name : kKnown) {
        DWORD type = 0;
        std::wstring text, expanded, reason;
        if (!ReadFolderValue(key, name, &type, text, reason)) continue;
        if (type == REG_EXPAND_SZ && !ExpandForProfile(text, profile.folder, expanded)) continue;
        profile.knownFolders.push_back(Trimmed(type == REG_EXPAND_SZ ? expanded : text));
    }
}

std::wstring HiveNotReadLine(const std::wstring& file, const std::wstring& why) {
    return L"User hive not read (" + why + L"), its folders are searched at the default layout: " + file;
}

// A logged-off user's NTUSER.DAT, read as a file. False when it cannot be.
bool ReadHiveFile(MachineProfile& profile, const ProfilePlaces& places) {
    const std::wstring file = profile.folder + L"\\NTUSER.DAT";
    HiveFile hive;
    const LSTATUS status = hive.Open(file);
    if (status != ERROR_SUCCESS) {
        LogLine(L"WARNING: ", HiveNotReadLine(file, HiveFileError(status)));
        return false;
    }
    // Every user's hive has a Software key: a key that has none, or refuses
    // to open it, is no hive read (Wine answers a dummy key).
    HKEY software = nullptr;
    LSTATUS opened = RegOpenKeyExW(hive.Root(), L"Software", 0, KEY_READ, &software);
    if (opened != ERROR_SUCCESS) {
        LogLine(L"WARNING: ", HiveNotReadLine(file, opened == ERROR_FILE_NOT_FOUND
                                                         ? std::wstring(L"no Software key")
                                                         : L"its keys cannot be opened, error=" +
                                                               std::to_wstring(opened)));
        return false;
    }
    RegCloseKey(software);
    profile.from = FoldersFrom::HiveFileRead;
    HKEY key = nullptr;
    opened = RegOpenKeyExW(hive.Root(), kShellFoldersKey + 1, 0, KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        if (opened != ERROR_FILE_NOT_FOUND)
            LogLine(L"WARNING: ", HiveNotReadLine(file, L"error=" + std::to_wstring(opened)));
        return opened == ERROR_FILE_NOT_FOUND;
    }
    ReadShellFolders(profile, key, places);
    RegCloseKey(key);
    return true;
}

// The user's folders from her hive: loaded under HKEY_USERS when she is
// logged on, else her hive file. False when neither is read.
bool ReadHive(MachineProfile& profile, const ProfilePlaces& places) {
    // No user of a Windows that is not running is logged on.
    if (IsOfflineRun()) return ReadHiveFile(profile, places);
    HKEY key = nullptr;
    const std::wstring path = profile.sid + kShellFoldersKey;
    if (RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        HKEY loaded = nullptr;
        if (RegOpenKeyExW(HKEY_USERS, profile.sid.c_str(), 0, KEY_QUERY_VALUE, &loaded) == ERROR_SUCCESS) {
            // Logged on, with nothing redirected.
            RegCloseKey(loaded);
            profile.hiveLoaded = true;
            profile.from = FoldersFrom::HiveLoaded;
            return true;
        }
        return ReadHiveFile(profile, places);
    }
    profile.hiveLoaded = true;
    profile.from = FoldersFrom::HiveLoaded;
    ReadShellFolders(profile, key, places);
    RegCloseKey(key);
    return true;
}

}  // namespace

std::wstring ProfileSearchedLine(const MachineProfile& profile) {
    std::wstring who = profile.running ? L"running user" : L"";
    if (!profile.sid.empty()) who += (who.empty() ? L"" : L", ") + profile.sid;
    std::wstring text = L"Profile searched: " + (profile.folder.empty() ? L"(none)" : profile.folder);
    if (!who.empty()) text += L" (" + who + L")";
    text += L", roaming data: " + (profile.roaming.empty() ? L"(none)" : profile.roaming);
    if (!profile.running)
        text += profile.from == FoldersFrom::HiveLoaded     ? L" (hive loaded)"
                : profile.from == FoldersFrom::HiveFileRead ? L" (hive file read)"
                                                            : L" (default layout)";
    return text;
}

namespace {

void ReadProfileList(std::vector<MachineProfile>& profiles, const ProfilePlaces& places) {
    HKEY list = nullptr;
    // The shipped 32-bit program reads the 64-bit view on 64-bit Windows;
    // Windows 2000 knows no view flag.
    const DWORD view = IsRunningUnderWow64() ? KEY_WOW64_64KEY : 0;
    // A Windows that is not running has its profile list in its SOFTWARE hive.
    HiveFile software;
    LSTATUS status = ERROR_SUCCESS;
    if (const OfflineWindows* offline = GetOfflineWindows()) {
        status = software.Open(OfflineSoftwareHive(offline->systemRoot));
        if (status == ERROR_SUCCESS)
            status = RegOpenKeyExW(software.Root(), kProfileListKey + 9 /* after "SOFTWARE\\" */, 0, KEY_READ, &list);
        // Its profile list is all there is: not there is as bad as unreadable.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_BADDB;
    } else {
        status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_READ | view, &list);
    }
    if (status != ERROR_SUCCESS) {
        // A machine with no profile list at all (the Linux build) has only the running user.
        if (status != ERROR_FILE_NOT_FOUND)
            LogLineStart(L"WARNING: ") << L"The profile list could not be read, only the running user's profile "
                                          L"is searched: error="
                                       << LogHex(4, uint64_t(status)) << L"\r\n";
        return;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        DWORD length = 255;
        status = RegEnumKeyExW(list, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            LogLineStart(L"WARNING: ") << L"The profile list could not be read to its end: error="
                                       << LogHex(4, uint64_t(status)) << L"\r\n";
            break;
        }
        const std::wstring sid = name;
        HKEY entry = nullptr;
        status = RegOpenKeyExW(list, name, 0, KEY_QUERY_VALUE | view, &entry);
        if (status != ERROR_SUCCESS) {
            LogLineStart(L"WARNING: ") << L"Profile passed over, its entry cannot be read: " << sid << L" error="
                                       << LogHex(4, uint64_t(status)) << L"\r\n";
            continue;
        }
        std::wstring folder, raw, why;
        bool usable = FolderFromValue(entry, L"ProfileImagePath", std::wstring(), nullptr, folder, raw, why);
        RegCloseKey(entry);
        // Each folder once: the running user's (SYSTEM's systemprofile too)
        // is already searched, and takes its SID from the list.
        bool seen = false;
        for (MachineProfile& known : profiles) {
            if (!usable || !SamePath(known.folder, folder)) continue;
            seen = true;
            if (known.sid.empty()) known.sid = sid;
        }
        if (seen) continue;
        // A service never logs on where the worm starts.
        if (usable && IsServiceAccount(sid)) {
            LogLine(L"INFO: ", L"Profile of a service account passed over: " + sid + L" " + folder);
            continue;
        }
        if (usable) why = RefusedFolderReason(folder, places);
        if (!usable || !why.empty()) {
            LogLine(L"WARNING: ", L"Profile passed over (" + why + L"): " + sid + L" '" + raw + L"'");
            continue;
        }
        if (!IsDirectory(folder)) {
            LogLine(L"INFO: ", L"Profile folder does not exist, passed over: " + sid + L" " + folder);
            continue;
        }
        MachineProfile profile;
        profile.folder = folder;
        profile.sid = sid;
        if (!ReadHive(profile, places) || profile.roaming.empty())
            profile.roaming = DefaultRoamingFolder(folder, places);
        profiles.push_back(profile);
    }
    RegCloseKey(list);
}

}  // namespace

ProfilePlaces ProfilePlaces::OfThisMachine() {
    ProfilePlaces places;
    places.windir = GetEnvironmentVariableString(L"WINDIR");
    for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
        const std::wstring value = GetEnvironmentVariableString(name);
        if (!value.empty()) places.programFiles.push_back(value);
    }
    const std::wstring systemDrive = GetEnvironmentVariableString(L"SYSTEMDRIVE");
    if (!systemDrive.empty()) {
        places.programFiles.push_back(systemDrive + L"\\Program Files");
        places.programFiles.push_back(systemDrive + L"\\Program Files (x86)");
    }
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version))) places.osMajor = version.dwMajorVersion;
    return places;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return Folded(Trimmed(a)) == Folded(Trimmed(b)); }

std::wstring RefusedFolderReason(const std::wstring& folder, const ProfilePlaces& places) {
    if (folder.empty()) return L"empty";
    if (folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\') return L"not on a local drive";
    const bool lettered = folder.size() >= 3 && std::iswalpha(folder[0]) && folder[1] == L':' && folder[2] == L'\\';
    if (!lettered) return L"relative";
    // "C:\Users\..\Windows" names what it seems not to; a stream or a
    // wildcard names no folder.
    const std::wstring rest = folder.substr(3);
    size_t start = 0;
    bool components = false;
    while (start <= rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) end = rest.size();
        const std::wstring part = rest.substr(start, end - start);
        if (part == L"." || part == L"..") return L"relative";
        if (!part.empty()) components = true;
        start = end + 1;
    }
    if (rest.find_first_of(L":*?\"<>|/") != std::wstring::npos) return L"not a folder name";
    if (!components) return L"a drive root";
    if (IsInsideOrSame(folder, places.windir)) return L"the Windows folder";
    for (const std::wstring& programs : places.programFiles)
        if (IsInsideOrSame(folder, programs)) return L"Program Files";
    const UINT type = GetDriveTypeW(folder.substr(0, 3).c_str());
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE && type != DRIVE_NO_ROOT_DIR) return L"not on a local drive";
    return std::wstring();
}

bool ExpandForProfile(const std::wstring& text, const std::wstring& profile, std::wstring& expanded) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != L'%') {
            out += text[i++];
            continue;
        }
        const size_t close = text.find(L'%', i + 1);
        if (close == std::wstring::npos) return false;
        const std::wstring name = text.substr(i + 1, close - i - 1);
        std::wstring value =
            Folded(name) == L"USERPROFILE" ? (profile.empty() ? std::wstring() : profile) : MachineVariable(name);
        if (value.empty()) return false;
        out += value;
        i = close + 1;
    }
    expanded = out;
    return true;
}

std::wstring DefaultRoamingFolder(const std::wstring& profile, const ProfilePlaces& places) {
    return profile + (places.osMajor >= 6 ? L"\\AppData\\Roaming" : L"\\Application Data");
}

std::vector<MachineProfile> ReadMachineProfiles(const ProfilePlaces& places) {
    std::vector<MachineProfile> profiles;
    MachineProfile running;
    running.running = true;
    // As the environment says, unchecked: the runner's own folders.
    running.folder = GetEnvironmentVariableString(L"USERPROFILE");
    running.roaming = GetEnvironmentVariableString(L"APPDATA");
    if (!running.folder.empty() || !running.roaming.empty()) profiles.push_back(running);
    ReadProfileList(profiles, places);
    return profiles;
}
