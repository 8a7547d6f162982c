#include "quarantine/Quarantine.h"

#include "platform/Host.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"

#ifdef _WIN32
#include <shlobj.h>
#endif

std::wstring QuarantineRoot() {
    // A Linux machine with no Windows around the sticks keeps it where Linux
    // keeps the user's own data.
    std::wstring data;
    if (QuarantineIsUsersOwn() && HostUsersDataFolder(&data)) {
        if (data.empty()) return {};
        if (data.back() != L'\\') data += L'\\';
        return data + L"DrovikCleaner\\Quarantine\\";
    }
    // A Windows that is not running keeps what is removed from it in its own
    // common application data, where it trusts the folders.
    std::wstring root;
    const OfflineWindows* offline = GetOfflineWindows();
    if (offline && offline->descriptors) {
        if (!OfflineToHost(offline->hostRoot, OfflineMachineVariable(*offline, L"ProgramData"), &root)) return {};
    } else {
        wchar_t path[MAX_PATH + 1] = {};
        if (SHGetFolderPathW(nullptr, 0x0023 /* CSIDL_COMMON_APPDATA */, nullptr, 0, path) != S_OK || !path[0])
            return {};
        root = path;
    }
    if (root.back() != L'\\') root += L'\\';
    return root + L"DrovikCleaner\\Quarantine\\";
}

// An offline Windows on a file system without NTFS descriptors cannot be
// given folders that Windows would trust: the user's own rule holds there.
bool QuarantineIsUsersOwn() {
#ifdef _WIN32
    // The Windows program keeps it then in the running Windows' own.
    return false;
#else
    const OfflineWindows* offline = GetOfflineWindows();
    return IsDrivesOnlyRun() || (offline && !offline->descriptors);
#endif
}

bool KeptPathOf(const std::wstring& path, std::wstring* kept) {
    const OfflineWindows* offline = GetOfflineWindows();
    if (!offline || !offline->descriptors) {
        *kept = path;
        return true;
    }
    // The literal form names the same file.
    const bool literal = path.compare(0, 4, L"\\\\?\\") == 0 && path.size() > 6 && path[5] == L':';
    return HostToOffline(offline->hostRoot, literal ? path.substr(4) : path, kept);
}

bool PathOfKept(const std::wstring& kept, std::wstring* path) {
    const OfflineWindows* offline = GetOfflineWindows();
    if (!offline || !offline->descriptors) {
        *path = kept;
        return true;
    }
    return OfflineToHost(offline->hostRoot, kept, path);
}

bool VolumeSerialOf(const std::wstring& path, DWORD* serial) {
    const std::wstring rest = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
    if (rest.size() < 3 || rest[1] != L':' || rest[2] != L'\\') return false;
    const wchar_t letter = wchar_t(rest[0] | 0x20);
    if (letter < L'a' || letter > L'z') return false;
    const std::wstring root = rest.substr(0, 3);
    DWORD number = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &number, nullptr, nullptr, nullptr, 0)) return false;
    *serial = number;
    return true;
}
