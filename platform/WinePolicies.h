// What the program does on purpose because it may run under Wine, each rule
// named and in one place. The Windows code path is the rule everywhere
// else; a Wine difference the program must allow for goes here.
#pragma once

#include <string>

#include "platform/Win32.h"

// Whether this process runs under Wine (ntdll exports wine_get_version).
bool RunningUnderWine();

// The Wine trust rule (used by quarantine/QuarantineTrust): under Wine this
// process never counts as an administrator's. Wine reports the session's one
// host user as the owner of everything it made, an elevated token's folders
// included, so the only folder it can trust is that user's own.
bool WineTokenCountsAsAdministrators();

// The watch's Wine fallbacks (used by app/Watch and platform/DriveVolume):
// - A drive letter is in use when the drive list names it, or when its root
//   answers a drive type: Wine lists only the drives it had when it started,
//   and a drive made since answers for its root all the same.
bool DriveLetterInUse(DWORD listedDrives, wchar_t letter);
// - A root whose volume information fails with `error` is told by its root
//   folder instead (the serial its handle reports and the folder's file
//   index) when the error is ERROR_INVALID_FUNCTION, as Wine's drives made
//   while it runs answer.
bool VolumeToldByRootFolder(DWORD error);
