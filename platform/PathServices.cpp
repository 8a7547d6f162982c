/*
 * Tells whether the process runs under WoW64, keeps file-system redirection off for a scope, and
 * offers small environment, deletion and path helpers. The guard's constructor asks
 * IsRunningUnderWow64 first, and its destructor undoes only what the constructor managed to
 * switch. The path helpers work on the text alone and never ask the disk.
 */
#include "platform/PathServices.h"

#include <cwchar>

#include <cstring>
#include <vector>

#include "platform/ScopedHandle.h"
#include "platform/SystemFunctions.h"

namespace {

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
using DisableFunction = BOOL(WINAPI*)(PVOID*);

}  // namespace

std::wstring WithoutTrailingBackslashes(std::wstring path, size_t keep) {
    while (path.size() > keep && path.back() == L'\\') path.pop_back();
    return path;
}

// Stops at the first drive root, so for "E:\mnt\" followed by "F:\" it returns "F:\" with
// firstFolder "E:\mnt\", while a folder listed after the root is not seen.
std::wstring DriveRootAmong(const wchar_t* mountPaths, std::wstring* firstFolder) {
    firstFolder->clear();
    for (const wchar_t* at = mountPaths; at && *at; at += std::wcslen(at) + 1) {
        const std::wstring path(at);
        // Setting bit 0x20 lowers an ASCII letter ('E' 0x45 becomes 'e' 0x65), so one range check
        // covers both cases.
        const wchar_t letter = wchar_t(path[0] | 0x20);
        if (path.size() == 3 && letter >= L'a' && letter <= L'z' && path[1] == L':' && path[2] == L'\\') return path;
        if (firstFolder->empty()) *firstFolder = path;
    }
    return {};
}

bool IsNotFoundError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool IsRunningUnderWow64() {
    auto isWow64Process = FindSystemFunction<IsWow64ProcessFunction>(L"kernel32.dll", "IsWow64Process");
    if (!isWow64Process) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
    if (!process) return false;
    ScopedHandle owner(process);
    BOOL flag = FALSE;
    return isWow64Process(process, &flag) && flag;
}

Wow64RedirectionGuard::Wow64RedirectionGuard() {
    isWow64 = IsRunningUnderWow64();
    if (!isWow64) return;
    auto disable = FindSystemFunction<DisableFunction>(L"kernel32.dll", "Wow64DisableWow64FsRedirection");
    revert = FindSystemFunction<RevertFunction>(L"kernel32.dll", "Wow64RevertWow64FsRedirection");
    // Redirection is switched off only when it can also be switched back; oldValue is what the
    // revert needs.
    if (disable && revert && disable(&oldValue)) disabled = true;
}

Wow64RedirectionGuard::~Wow64RedirectionGuard() {
    // Redirection belongs to the thread, so the guard must end on the thread that made it.
    if (isWow64 && revert && disabled && revert(oldValue)) disabled = false;
}

std::wstring GetEnvironmentVariableString(const wchar_t* name) {
    // The size asked for counts the closing NUL: a value of 4 characters needs 5, hence the needed
    // - 1 below.
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return {};
    std::vector<wchar_t> buffer(needed, 0);
    if (GetEnvironmentVariableW(name, buffer.data(), needed) == 0) return {};
    return std::wstring(buffer.data(), needed - 1);
}

bool ShellDeletePath(const std::wstring& path, int* resultCode) {
    constexpr size_t kBuffer = MAX_PATH + 1;
    // 261 places less two NULs leave 259 characters for the path.
    if (path.size() > kBuffer - 2) {
        if (resultCode) *resultCode = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    wchar_t from[kBuffer] = {};  // double-NUL-terminated list of one path
    std::memcpy(from, path.data(), path.size() * sizeof(wchar_t));
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from;
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    int code = SHFileOperationW(&op);
    if (resultCode) *resultCode = code;
    return code == 0;
}

std::wstring GetFileNamePart(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A path that already ends in a backslash comes back unchanged, so a caller climbing upwards must
// strip it first.
std::wstring GetParentDirectory(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash == 0) return path;
    return path.substr(0, slash + 1);
}

// A path that already has the prefix fails the colon test and is returned as it is, so a second
// call adds nothing.
std::wstring LongPath(const std::wstring& path) {
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') return path;
    const wchar_t letter = wchar_t(path[0] | 0x20);
    if (letter < L'a' || letter > L'z') return path;
    return L"\\\\?\\" + path;
}

namespace {
bool g_drivesOnly = false;
}  // namespace

// Decided once by the Linux program's front, from its drives: unit tests,
// which map drives of their own and seldom a C:, run as on a PC.
void SetDrivesOnlyRun(bool on) { g_drivesOnly = on; }

bool IsDrivesOnlyRun() {
#ifdef _WIN32
    // On Windows the flag is ignored, even when set.
    return false;
#else
    return g_drivesOnly;
#endif
}
