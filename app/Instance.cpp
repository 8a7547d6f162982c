/*
 * Holds a named mutex as the single-instance lock and asks Windows for a planned restart, once the
 * process token has the shutdown privilege.
 */
#include "app/Instance.h"

#include "log/LogFile.h"
#include "platform/ScopedHandle.h"
#include "platform/SystemFunctions.h"

namespace {
constexpr wchar_t kLockSuffix[] = L"-1BAA765A-E44E-469e-B638-A16AFF961FF0";
// SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_OPERATINGSYSTEM | SHTDN_REASON_MINOR_SECURITYFIX
constexpr DWORD kRestartReason = 0x80020012u;
}  // namespace

bool IsAnotherInstanceRunning(const std::wstring& baseName) {
    std::wstring name = baseName + kLockSuffix;
    // The handle stays open for the life of the process: that is the lock.
    CreateMutexW(nullptr, FALSE, name.c_str());
    // Read at once, before another call can change it. Access denied also means the name exists: a
    // copy under another account may hold it.
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
}

bool EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    ScopedHandle owner(token);
    return SetTokenPrivilege(token, L"SeShutdownPrivilege", true);
}

bool RestartSystem() {
    if (!EnableShutdownPrivilege()) return false;
    using ShutdownExFunction = BOOL(WINAPI*)(LPWSTR, LPWSTR, DWORD, BOOL, BOOL, DWORD);
    auto shutdownEx = FindSystemFunction<ShutdownExFunction>(L"advapi32.dll", "InitiateSystemShutdownExW");
    BOOL requested;
    if (shutdownEx) {
        // No message, no waiting time, programs not forced to close, and TRUE for a restart
        // instead of a plain shutdown.
        requested = shutdownEx(nullptr, nullptr, 0, FALSE, TRUE, kRestartReason);
    } else {
        // Windows 2000: the same request without a reason code.
        LogLine(L"INFO: ", L"Not available on this Windows: InitiateSystemShutdownExW");
        requested = InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE);
    }
    // A shutdown already under way counts as success, since the system goes down anyway.
    return requested || GetLastError() == ERROR_SHUTDOWN_IN_PROGRESS;
}
