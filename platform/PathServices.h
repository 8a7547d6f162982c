// WoW64 redirection and the small path and environment services the
// cleaner's checks share. None of them logs; each reports by its result.
#pragma once

#include <string>

#include "platform/Win32.h"
#include "platform/PathServices.h"

bool IsRunningUnderWow64();

// Switches WoW64 file-system redirection off for this thread while it lives.
// Guards nest: an inner guard restores exactly the state it found.
class Wow64RedirectionGuard {
public:
    using RevertFunction = BOOL(WINAPI*)(PVOID);

    Wow64RedirectionGuard();
    ~Wow64RedirectionGuard();
    Wow64RedirectionGuard(const Wow64RedirectionGuard&) = delete;
    Wow64RedirectionGuard& operator=(const Wow64RedirectionGuard&) = delete;

    bool isWow64 = false;
    bool disabled = false;
    PVOID oldValue = nullptr;
    RevertFunction revert = nullptr;
};

// The variable's value; empty when it is unset or cannot be read.
std::wstring GetEnvironmentVariableString(const wchar_t* name);
// Deletes a file, or a directory with all it holds, through the shell: no
// dialog, no Recycle Bin. A path longer than 259 characters is refused
// (false, code ERROR_FILENAME_EXCED_RANGE) rather than passed on cut short.
bool ShellDeletePath(const std::wstring& path, int* resultCode = nullptr);
// The path as Win32 takes it literally: "\\?\" before a full path such as
// E:\dir\name, so that a name written by another system (a trailing dot or
// space, a device name such as "aux" or "con.lnk", over 259 characters)
// reaches that file and never a device; any other path as it is. For the
// calls only: logs name the path as the user knows it.
std::wstring LongPath(const std::wstring& path);
// Whether a call's error says the file or a folder on its way is not
// there (and nothing worse: not denied, not unreadable).
bool IsNotFoundError(DWORD error);
// The path without its trailing backslashes, its first `keep` characters
// kept whatever they are (3 keeps a drive root's, "E:\").
std::wstring WithoutTrailingBackslashes(std::wstring path, size_t keep = 0);
// The drive root ("E:\\") among a volume's mount paths (a list of
// strings, each ended by a NUL, the list by another); empty when it has
// none. `firstFolder` gets the first other path (a folder it is mounted at).
std::wstring DriveRootAmong(const wchar_t* mountPaths, std::wstring* firstFolder);
// The text after the last backslash; the whole text when there is none.
std::wstring GetFileNamePart(const std::wstring& path);
// The folder a path lies in, with its trailing backslash; the whole text
// when there is no backslash past its first character.
std::wstring GetParentDirectory(const std::wstring& path);
// The Linux program with no drive C: mapped (a stick cleaned on a machine
// the worm cannot run on): no profile, Startup folder or script host to look
// at, only the drives it was given. Always false on Windows.
bool IsDrivesOnlyRun();
void SetDrivesOnlyRun(bool on);
