/*
 * Answers the Wine questions from an ntdll export, fixed rules and drive types.
 */
#include "platform/WinePolicies.h"

#include "platform/SystemFunctions.h"

bool RunningUnderWine() {
    return FindSystemFunction<FARPROC>(L"ntdll.dll", "wine_get_version") != nullptr;
}

bool WineTokenCountsAsAdministrators() { return false; }

bool DriveLetterInUse(DWORD listedDrives, wchar_t letter) {
    // Bit 0 stands for A, so E tests 0x10; the letter must be a capital.
    if (listedDrives & (DWORD(1) << (letter - L'A'))) return true;
    const std::wstring root = std::wstring(1, letter) + L":\\";
    const UINT type = GetDriveTypeW(root.c_str());
    return type != DRIVE_NO_ROOT_DIR && type != DRIVE_UNKNOWN;
}

bool VolumeToldByRootFolder(DWORD error) { return error == ERROR_INVALID_FUNCTION; }
