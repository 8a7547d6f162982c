/*
 * Switches one privilege of a token, which the caller opens and keeps.
 */
#include "platform/TokenPrivilege.h"

bool SetTokenPrivilege(HANDLE token, const wchar_t* privilegeName, bool enable) {
    LUID luid;
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &luid)) return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    TOKEN_PRIVILEGES previous{};
    DWORD previousSize = sizeof previous;
    // Reporting the previous state also needs TOKEN_QUERY, so a refusal is retried without it.
    if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, &previous, &previousSize) &&
        !AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr))
        return false;
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege; only the last error
    // tells.
    return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}
