// RegLoadAppKeyW is found at run time: Windows 2000 and XP lack it, and the
// exe must still load there.
#include "platform/HiveFile.h"
#include "platform/SystemFunctions.h"

namespace {

using LoadAppKey = LSTATUS(WINAPI*)(LPCWSTR, HKEY*, DWORD, DWORD, DWORD);
constexpr DWORD kProcessAppKey = 0x1;     // no other process may load the same file
constexpr DWORD kAppHiveReadOnly = 0x2000; // Windows 8 and later; 7 refuses it

LoadAppKey FindLoadAppKey() {
    // advapi32 is linked in, so it is loaded.
    return FindSystemFunction<LoadAppKey>(L"advapi32.dll", "RegLoadAppKeyW");
}

}  // namespace

// Closing the root key is also what unloads the hive, so keys opened below it should be closed by
// then.
HiveFile::~HiveFile() {
    if (root_) RegCloseKey(root_);
}

// Looks at the file first, so that a missing, empty or folder path gets a clear status before any
// load is tried.
LSTATUS HiveFile::Open(const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    {
        HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A missing folder counts as a missing file, so HiveFileError says "missing" for both.
            return error == ERROR_PATH_NOT_FOUND ? LSTATUS(ERROR_FILE_NOT_FOUND) : LSTATUS(error);
        }
        const BOOL known = GetFileInformationByHandle(file, &info);
        // Read before CloseHandle, which may change the last error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (!known) return LSTATUS(error);
    }
    // Backup semantics let a folder be opened above, so it has to be turned away here.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_BADDB;
    if (info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) return ERROR_BADDB;
    const LoadAppKey load = FindLoadAppKey();
    if (!load) return ERROR_PROC_NOT_FOUND;
    LSTATUS status = load(path.c_str(), &root_, KEY_READ, kProcessAppKey | kAppHiveReadOnly, 0);
    // Retries without the read-only bit, flags 0x2001 becoming 0x1, for systems that refuse it;
    // any other failure stands.
    if (status == ERROR_INVALID_PARAMETER) status = load(path.c_str(), &root_, KEY_READ, kProcessAppKey, 0);
    // Keeps the destructor from closing a key that was not opened.
    if (status != ERROR_SUCCESS) root_ = nullptr;
    return status;
}

std::wstring HiveFileError(LSTATUS status) {
    switch (status) {
        case ERROR_PROC_NOT_FOUND: return L"this Windows cannot read a hive file";
        case ERROR_FILE_NOT_FOUND: return L"missing";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return L"held by the system";
        case ERROR_ACCESS_DENIED: return L"access denied";
        case ERROR_BADDB:
        case 1015:  // ERROR_REGISTRY_CORRUPT
        case 1017:  // ERROR_NOT_REGISTRY_FILE
            return L"not a hive";
        // Other codes are shown in decimal, so 87 gives "error=87".
        default: return L"error=" + std::to_wstring(status);
    }
}
