#include "platform/OfflineWindows.h"

#include "platform/HiveFile.h"

namespace {

const OfflineWindows* g_offline = nullptr;
const wchar_t kCurrentVersion[] = L"Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kShellFolders[] = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::wstring StringValue(HKEY key, const wchar_t* name) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    buffer[MAX_PATH] = 0;
    return buffer;
}

}  // namespace

const OfflineWindows* GetOfflineWindows() { return g_offline; }
void SetOfflineWindows(const OfflineWindows* windows) { g_offline = windows; }

std::wstring OfflineSoftwareHive(const std::wstring& systemRoot) {
    return systemRoot + L"\\System32\\config\\SOFTWARE";
}

bool ReadOfflineWindows(OfflineWindows& windows, std::wstring* why) {
    std::wstring systemRoot;
    for (const wchar_t* candidate : {L"C:\\Windows", L"C:\\WINNT"}) {
        const DWORD attributes = GetFileAttributesW(OfflineSoftwareHive(candidate).c_str());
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
    const LSTATUS status = software.Open(OfflineSoftwareHive(systemRoot));
    if (status != ERROR_SUCCESS) {
        *why = L"its SOFTWARE hive cannot be read (" + HiveFileError(status) + L")";
        return false;
    }
    HKEY version = nullptr;
    const LSTATUS opened = RegOpenKeyExW(software.Root(), kCurrentVersion, 0, KEY_QUERY_VALUE, &version);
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
    for (size_t i = 0; i < release.size() && i < 3 && release[i] >= L'0' && release[i] <= L'9'; ++i)
        major = major * 10 + unsigned(release[i] - L'0');
    if (major > 0) windows.osMajor = major;
    RegCloseKey(version);
    // Its shell's own word for the all-users Startup folder, where it names
    // a folder of its drive C:; else where its version puts it.
    HKEY shell = nullptr;
    if (RegOpenKeyExW(software.Root(), kShellFolders, 0, KEY_QUERY_VALUE, &shell) == ERROR_SUCCESS) {
        const std::wstring common = StringValue(shell, L"Common Startup");
        if (common.size() > 3 && (common[0] | 0x20) == L'c' && common[1] == L':' && common[2] == L'\\' &&
            common.find(L"..") == std::wstring::npos)
            windows.commonStartup = common;
        RegCloseKey(shell);
    }
    if (windows.commonStartup.empty())
        windows.commonStartup = windows.osMajor >= 6
                                    ? L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"
                                    : L"C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup";
    // Its own word for its folder, where that is the folder found on C:.
    windows.systemRoot = systemRoot;
    if (named.size() > 3 && (named[0] | 0x20) == L'c' && named[1] == L':' && named[2] == L'\\') {
        const DWORD attributes = GetFileAttributesW(named.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            windows.systemRoot = named;
    }
    return true;
}

std::wstring OfflineWindowsLine(const OfflineWindows& windows) {
    return L"Offline Windows: " + (windows.productName.empty() ? L"(no product name)" : windows.productName) +
           L" build " + (windows.currentBuild.empty() ? L"(unknown)" : windows.currentBuild) + L" at " +
           windows.folder + L", its drive C:";
}
