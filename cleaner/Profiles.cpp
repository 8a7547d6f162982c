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
#include "platform/PathNames.h"
#include "platform/PathServices.h"

namespace {

const wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
const wchar_t kShellFoldersKey[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr size_t kLongestFolder = MAX_PATH - 1;

std::wstring Trimmed(const std::wstring& path) { return WithoutTrailingBackslashes(path, 3); }

// Both made whole first: "C:\\Windows", "C:\\PROGRA~1" and "C:\\Windows." are
// the folders they name.
bool IsInsideOrSame(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.empty()) return false;
    const std::wstring p = WholePath(path), f = WholePath(folder);
    return IsSameOrInside(p.empty() ? path : p, f.empty() ? folder : f);
}

// Machine-wide variables only: each names the same folder for every user.
const wchar_t* const kMachineVariables[] = {L"SystemDrive", L"SystemRoot", L"windir", L"ProgramData",
                                            L"ALLUSERSPROFILE", L"PUBLIC", L"ProgramFiles",
                                            L"ProgramFiles(x86)", L"ProgramW6432"};

std::wstring MachineVariable(const std::wstring& name) {
    // A Windows that is not running has its own, in its own letters.
    if (const OfflineWindows* offline = GetOfflineWindows()) return OfflineMachineVariable(*offline, name);
    for (const wchar_t* known : kMachineVariables) {
        if (!SameName(name, known)) continue;
        std::wstring value = GetEnvironmentVariableString(known);
        if (value.empty() && SameName(name, L"SystemRoot")) value = GetEnvironmentVariableString(L"WINDIR");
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

// A hive value's text (REG_SZ or REG_EXPAND_SZ); false when there is none to use.
bool ReadHiveValue(HKEY key, const wchar_t* name, std::wstring& text, bool& expand, std::wstring& why) {
    DWORD type = 0;
    if (!ReadFolderValue(key, name, &type, text, why)) return false;
    expand = type == REG_EXPAND_SZ;
    return true;
}

// One hive value as a folder of the profile: the folder, or empty with a
// WARNING naming the value refused (the default layout is used instead).
std::wstring HiveValueFolder(HKEY key, const wchar_t* name, const MachineProfile& profile,
                             const ProfilePlaces& places, std::wstring* refused = nullptr) {
    std::wstring text, why;
    bool expand = false;
    if (ReadHiveValue(key, name, text, expand, why)) {
        const HiveFolder answer = UserHiveFolder(profile, text, expand, places);
        if (answer.taken()) return answer.folder;
        why = answer.refused;
    }
    if (refused) *refused = why;
    if (why == L"no value") return std::wstring();
    if (SameName(name, L"AppData"))
        LogLine(L"WARNING: ", L"Roaming data folder passed over (" + why + L"): " + profile.sid + L" '" + text + L"'");
    else
        LogLine(L"WARNING: ", L"Hive folder passed over (" + why + L"), the profile's default used: " + profile.sid +
                                  L" " + name + L"='" + text + L"'");
    return std::wstring();
}

// What the user's hive says, from its User Shell Folders key however it
// was reached (loaded, or read as a file): the roaming data, the Startup
// folder and the known folders, each through UserHiveFolder.
void ReadShellFolders(MachineProfile& profile, HKEY key, const ProfilePlaces& places) {
    std::wstring refused;
    profile.roaming = HiveValueFolder(key, L"AppData", profile, places, &refused);
    // Her roaming data is elsewhere, where this run cannot search it.
    if (refused == L"not on a local drive" || refused == L"a redirect that cannot be reached")
        profile.unsearched = true;
    if (!profile.roaming.empty() && !IsDirectory(profile.roaming)) {
        profile.unsearched = true;
        LogLine(L"WARNING: ", L"Roaming data folder cannot be reached: " + profile.roaming);
    }
    profile.startup = HiveValueFolder(key, L"Startup", profile, places);
    static const wchar_t* const kKnown[] = {L"Desktop",   L"Personal",  L"My Music",  L"My Pictures",
                                            L"My Video",  L"Favorites", L"Local AppData", L"Start Menu",
                                            L"Templates", L"SendTo",    L"Recent",    L"NetHood",
                                            L"PrintHood", L"Cookies",   L"Cache",     L"History",
                                            L"{374DE290-123F-4565-9164-39C4925E467B}"};  // Downloads
    for (const wchar_t* name : kKnown) {
        const std::wstring folder = HiveValueFolder(key, name, profile, places);
        if (!folder.empty()) profile.knownFolders.push_back(folder);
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
    // A hive that is there but cannot be read may redirect her folders
    // anywhere: they count as unsearched. One that is missing names none.
    if (status != ERROR_SUCCESS) {
        LogLine(L"WARNING: ", HiveNotReadLine(file, HiveFileError(status)));
        if (status != ERROR_FILE_NOT_FOUND) profile.unsearched = true;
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
        profile.unsearched = true;
        return false;
    }
    RegCloseKey(software);
    profile.from = FoldersFrom::HiveFileRead;
    HKEY key = nullptr;
    opened = RegOpenKeyExW(hive.Root(), kShellFoldersKey + 1, 0, KEY_QUERY_VALUE, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != ERROR_SUCCESS) {
        LogLine(L"WARNING: ", HiveNotReadLine(file, L"error=" + std::to_wstring(opened)));
        profile.from = FoldersFrom::DefaultLayout;
        profile.unsearched = true;
        return false;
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

// Every profile is known before any hive is read: a hive may name another
// user's folder.
void ReadHives(std::vector<MachineProfile>& profiles, const ProfilePlaces& places) {
    ProfilePlaces machine = places;
    for (const MachineProfile& profile : profiles)
        if (!profile.folder.empty()) machine.profileFolders.push_back(profile.folder);
    for (MachineProfile& profile : profiles) {
        // A profile found by the layout has no SID, but its own hive file.
        if (profile.running || (profile.sid.empty() && !IsOfflineRun())) continue;
        if (!ReadHive(profile, machine) || profile.roaming.empty())
            profile.roaming = DefaultRoamingFolder(profile.folder, places);
    }
}

// An offline Windows whose profile list this Windows cannot read: each
// folder where its version keeps the profiles, but the shared ones, is a
// profile (with no SID, so no redirect outside it counts as hers).
void ReadProfilesByLayout(std::vector<MachineProfile>& profiles, const ProfilePlaces& places,
                          const OfflineWindows& offline) {
    LogLine(L"WARNING: ", L"The profile list of the offline Windows cannot be read (" + offline.hiveUnread +
                              L"): its profiles are looked for in " + places.profilesFolder);
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(LongPath(places.profilesFolder + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        LogLine(L"WARNING: ", L"Its profiles folder cannot be listed (error=" + std::to_wstring(GetLastError()) +
                                  L"): " + places.profilesFolder);
        return;
    }
    static const wchar_t* const kShared[] = {L".", L"..", L"Public", L"Default", L"Default User", L"All Users",
                                             L"LocalService", L"NetworkService"};
    do {
        const std::wstring name = data.cFileName;
        bool shared = false;
        for (const wchar_t* other : kShared) shared = shared || SameName(name, other);
        // A link is some other folder's name for itself, never a profile.
        if (shared || !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        MachineProfile profile;
        profile.folder = places.profilesFolder + L"\\" + name;
        profiles.push_back(profile);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    ReadHives(profiles, places);
}

void ReadProfileList(std::vector<MachineProfile>& profiles, const ProfilePlaces& places) {
    HKEY list = nullptr;
    // The shipped 32-bit program reads the 64-bit view on 64-bit Windows;
    // Windows 2000 knows no view flag.
    const DWORD view = IsRunningUnderWow64() ? KEY_WOW64_64KEY : 0;
    // A Windows that is not running has its profile list in its SOFTWARE hive.
    HiveFile software;
    LSTATUS status = ERROR_SUCCESS;
    const OfflineWindows* offline = GetOfflineWindows();
    if (offline && !offline->hiveUnread.empty()) return ReadProfilesByLayout(profiles, places, *offline);
    if (offline) {
        std::wstring hive;
        status = OfflineToHost(offline->hostRoot, OfflineSoftwareHive(offline->systemRoot), &hive)
                     ? software.Open(hive)
                     : LSTATUS(ERROR_BADDB);
        const wchar_t* belowSoftware = kProfileListKey + 9;  // after "SOFTWARE\\"
        if (status == ERROR_SUCCESS) status = RegOpenKeyExW(software.Root(), belowSoftware, 0, KEY_READ, &list);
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
        // An offline Windows' profile as this program opens it; one on a
        // drive of it that is not given is not followed.
        bool given = true;
        if (usable && offline) {
            std::wstring host;
            given = OfflineToHost(offline->hostRoot, folder, &host) &&
                    GetDriveTypeW(host.substr(0, 3).c_str()) != DRIVE_NO_ROOT_DIR;
            if (given) folder = host;
        }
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
        // An offline Windows' other drives are only those the run was given.
        if (usable && !given) {
            LogLine(L"WARNING: ", L"Profile on a drive that is not given, not followed: " + sid + L" " + folder);
            continue;
        }
        if (usable) why = RefusedFolderReason(folder, places);
        if (!usable || !why.empty()) {
            LogLine(L"WARNING: ", L"Profile passed over (" + why + L"): " + sid + L" '" + raw + L"'");
            continue;
        }
        // A folder that cannot be looked at is not one that does not exist:
        // its profile is searched, and each look there that fails counts.
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (IsNotFoundError(error)) {
                LogLine(L"INFO: ", L"Profile folder does not exist, passed over: " + sid + L" " + folder);
                continue;
            }
            LogLine(L"WARNING: ", L"Profile folder could not be looked at (error=" + std::to_wstring(error) +
                                      L"), searched all the same: " + sid + L" " + folder);
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            LogLine(L"INFO: ", L"Profile folder does not exist, passed over: " + sid + L" " + folder);
            continue;
        }
        MachineProfile profile;
        profile.folder = folder;
        profile.sid = sid;
        profiles.push_back(profile);
    }
    RegCloseKey(list);
    ReadHives(profiles, places);
}

}  // namespace

namespace {

// "S-1-5-21-..." in the binary layout (revision, count, authority, subauthorities).
bool ParseSid(const std::wstring& text, std::vector<BYTE>& sid) {
    if (text.size() < 5 || !SameName(text.substr(0, 4), L"S-1-")) return false;
    std::vector<uint64_t> numbers;
    size_t at = 4;
    while (at <= text.size()) {
        size_t dash = text.find(L'-', at);
        if (dash == std::wstring::npos) dash = text.size();
        if (dash == at) return false;
        uint64_t value = 0;
        for (size_t i = at; i < dash; ++i) {
            if (text[i] < L'0' || text[i] > L'9') return false;
            value = value * 10 + uint64_t(text[i] - L'0');
            if (value > 0xFFFFFFFFFFFFull) return false;
        }
        numbers.push_back(value);
        at = dash + 1;
    }
    if (numbers.empty() || numbers.size() > 16) return false;
    sid.assign(8 + 4 * (numbers.size() - 1), 0);
    sid[0] = 1;
    sid[1] = BYTE(numbers.size() - 1);
    for (int i = 0; i < 6; ++i) sid[2 + i] = BYTE(numbers[0] >> (8 * (5 - i)));
    for (size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] > 0xFFFFFFFFull) return false;
        for (int b = 0; b < 4; ++b) sid[8 + 4 * (i - 1) + b] = BYTE(numbers[i] >> (8 * b));
    }
    return true;
}

// Whether the folder's owner is the SID; `why` says otherwise.
bool OwnedBy(const std::wstring& folder, const std::wstring& sidText, std::wstring& why) {
    std::vector<BYTE> sid;
    if (sidText.empty() || !ParseSid(sidText, sid)) {
        why = L"no SID to own it";
        return false;
    }
    DWORD needed = 0;
    GetFileSecurityW(folder.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed ? needed : 1);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!needed || !GetFileSecurityW(folder.c_str(), OWNER_SECURITY_INFORMATION, descriptor.data(), needed, &needed) ||
        !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) || !owner) {
        why = L"its owner cannot be read";
        return false;
    }
    if (!EqualSid(owner, sid.data())) {
        why = L"not owned by " + sidText;
        return false;
    }
    return true;
}


}  // namespace

// A step whose attributes cannot be read is returned as well: it may be a
// link. With `unreadError`, the caller learns that the step was unread, not seen.
std::wstring LinkOnTheWay(const std::wstring& folder, const std::wstring& from, DWORD* unreadError) {
    if (unreadError) *unreadError = 0;
    size_t at = from.size();
    for (;;) {
        size_t slash = folder.find(L'\\', at + 1);
        const std::wstring step = folder.substr(0, slash);
        if (step.size() > 3 && step.size() > from.size()) {
            const DWORD attributes = GetFileAttributesW(LongPath(step).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                const DWORD error = GetLastError();
                if (IsNotFoundError(error)) return std::wstring();
                if (unreadError) *unreadError = error ? error : ERROR_GEN_FAILURE;
                return step;
            }
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return step;
        }
        if (slash == std::wstring::npos) return std::wstring();
        at = slash;
    }
}

HiveFolder UserHiveFolder(const MachineProfile& profile, const std::wstring& value, bool expand,
                          const ProfilePlaces& places) {
    HiveFolder answer;
    std::wstring text = value;
    if (text.empty()) {
        answer.refused = L"empty";
        return answer;
    }
    // A user of an offline Windows names her folders in its letters: her
    // %USERPROFILE% is her folder there.
    const OfflineWindows* offline = GetOfflineWindows();
    const bool mapped = offline && !offline->hostRoot.empty();
    std::wstring ownFolder = profile.folder;
    if (mapped && !HostToOffline(offline->hostRoot, profile.folder, &ownFolder)) ownFolder.clear();
    if (expand && !ExpandForProfile(value, ownFolder, text)) {
        answer.refused = L"cannot be expanded";
        return answer;
    }
    if (text.size() > kLongestFolder) {
        answer.refused = L"too long";
        return answer;
    }
    const bool literal = text.compare(0, 4, L"\\\\?\\") == 0;
    if (!literal && text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\') {
        answer.refused = L"not on a local drive";
        return answer;
    }
    const std::wstring bare = literal ? text.substr(4) : text;
    if (bare.size() < 3 || !std::iswalpha(bare[0]) || bare[1] != L':' || (bare[2] != L'\\' && bare[2] != L'/')) {
        answer.refused = L"relative";
        return answer;
    }
    if (bare.find_first_of(L":*?\"<>|", 2) != std::wstring::npos) {
        answer.refused = L"not a folder name";
        return answer;
    }
    if (mapped) {
        // Made whole in its letters first (no ".." climbs out of its C:),
        // then as this program opens it; its other drives are not given.
        wchar_t full[MAX_PATH + 1] = {};
        const DWORD length = GetFullPathNameW(bare.c_str(), MAX_PATH, full, nullptr);
        std::wstring host;
        if (length == 0 || length >= MAX_PATH || !OfflineToHost(offline->hostRoot, std::wstring(full, length), &host)) {
            answer.refused = L"not on a local drive";
            return answer;
        }
        text = host;
    }
    const std::wstring whole = WholePath(text);
    const std::wstring own = WholePath(profile.folder);
    if (whole.empty()) {
        answer.refused = L"not a folder name";
        return answer;
    }
    // Inside the profile's own folder: its own, with no link on the way down.
    if (!own.empty() && own.size() > 3 && IsSameOrInside(whole, own)) {
        bool another = false;
        for (const std::wstring& other : places.profileFolders) {
            const std::wstring folder = WholePath(other);
            if (!SamePath(folder, own) && IsSameOrInside(folder, own) && IsSameOrInside(whole, folder)) another = true;
        }
        const std::wstring link = another ? std::wstring() : LinkOnTheWay(whole, own);
        if (another)
            answer.refused = L"another profile's folder";
        else if (!link.empty())
            answer.refused = L"a link on its way: " + link;
        else
            answer.folder = whole;
        return answer;
    }
    if (whole.size() <= 3) {
        answer.refused = L"a drive root";
        return answer;
    }
    // The machine's shared folders, and every other profile: neither one of
    // them nor a folder that holds one.
    struct Shared {
        const std::wstring* folder;
        const wchar_t* what;
    };
    std::vector<Shared> shared = {{&places.windir, L"the Windows folder"},
                                  {&places.programData, L"ProgramData"},
                                  {&places.publicProfile, L"the Public profile"}};
    for (const std::wstring& programs : places.programFiles) shared.push_back({&programs, L"Program Files"});
    for (const std::wstring& other : places.profileFolders) shared.push_back({&other, L"another profile's folder"});
    shared.push_back({&places.profilesFolder, L"the folder that holds the profiles"});
    for (bool holding : {false, true}) {
        for (const Shared& place : shared) {
            if (place.folder->empty()) continue;
            const std::wstring folder = WholePath(*place.folder);
            if (folder.empty()) continue;
            if (holding ? IsSameOrInside(folder, whole) : IsSameOrInside(whole, folder)) {
                answer.refused = place.what;
                return answer;
            }
        }
    }
    const UINT type = GetDriveTypeW(whole.substr(0, 3).c_str());
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
        answer.refused = L"not on a local drive";
        return answer;
    }
    // A redirect: a real folder, reached through no link, that the user owns.
    const DWORD attributes = GetFileAttributesW(LongPath(whole).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        answer.refused = L"a redirect that cannot be reached";
        return answer;
    }
    const std::wstring link = LinkOnTheWay(whole, whole.substr(0, 2));
    if (!link.empty()) {
        answer.refused = L"a link on its way: " + link;
        return answer;
    }
    std::wstring why;
    if (!OwnedBy(whole, profile.sid, why)) {
        answer.refused = why;
        return answer;
    }
    answer.folder = whole;
    answer.redirect = true;
    return answer;
}

ProfilePlaces ProfilePlaces::OfThisMachine() {
    ProfilePlaces places;
    // A Windows that is not running: its own folders, as this program opens them.
    if (const OfflineWindows* offline = GetOfflineWindows()) {
        auto host = [offline](const std::wstring& own) {
            std::wstring path;
            return !own.empty() && OfflineToHost(offline->hostRoot, own, &path) ? path : std::wstring();
        };
        places.osMajor = offline->osMajor;
        places.windir = host(offline->systemRoot);
        for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)"})
            places.programFiles.push_back(host(OfflineMachineVariable(*offline, name)));
        places.programData = host(OfflineMachineVariable(*offline, L"ProgramData"));
        places.profilesFolder = host(offline->profilesFolder);
        places.publicProfile = host(OfflineMachineVariable(*offline, L"PUBLIC"));
        if (places.publicProfile.empty()) places.publicProfile = places.profilesFolder + L"\\All Users";
        return places;
    }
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
    // A Windows that is not running has the layout of its own version.
    if (const OfflineWindows* offline = GetOfflineWindows()) places.osMajor = offline->osMajor;
    // The shared folders, from the machine's own variables, else where the
    // running Windows puts them.
    places.programData = GetEnvironmentVariableString(L"ProgramData");
    if (places.programData.empty()) places.programData = GetEnvironmentVariableString(L"ALLUSERSPROFILE");
    if (places.programData.empty() && !systemDrive.empty())
        places.programData = systemDrive + (places.osMajor >= 6 ? L"\\ProgramData"
                                                                : L"\\Documents and Settings\\All Users");
    places.publicProfile = GetEnvironmentVariableString(L"PUBLIC");
    if (!systemDrive.empty()) {
        places.profilesFolder = systemDrive + (places.osMajor >= 6 ? L"\\Users" : L"\\Documents and Settings");
        if (places.publicProfile.empty())
            places.publicProfile = places.profilesFolder + (places.osMajor >= 6 ? L"\\Public" : L"\\All Users");
    }
    HKEY list = nullptr;
    const DWORD view = IsRunningUnderWow64() ? KEY_WOW64_64KEY : 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_QUERY_VALUE | view, &list) == ERROR_SUCCESS) {
        DWORD type = 0;
        std::wstring text, why, expanded;
        if (ReadFolderValue(list, L"ProfilesDirectory", &type, text, why) &&
            (type != REG_EXPAND_SZ || ExpandForProfile(text, std::wstring(), expanded)))
            places.profilesFolder = type == REG_EXPAND_SZ ? expanded : text;
        RegCloseKey(list);
    }
    return places;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return SameName(Trimmed(a), Trimmed(b)); }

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
    // A Windows folder spelled "C:\\\\Windows" or "C:\\WINDOW~1" is the Windows folder.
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
            SameName(name, L"USERPROFILE") ? (profile.empty() ? std::wstring() : profile) : MachineVariable(name);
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
    // The runner of a rescue system is no user of the Windows cleaned.
    if (!IsOfflineRun() && (!running.folder.empty() || !running.roaming.empty())) profiles.push_back(running);
    ReadProfileList(profiles, places);
    return profiles;
}
