// What the program does differently on Windows and on Linux, each host's in
// a file of its own: HostWindows.cpp, HostLinux.cpp (and the fault guard's,
// FaultGuardWindows.cpp and FaultGuardLinux.cpp). A new difference between
// the hosts goes here, never as a branch inside a room above.
#pragma once

#include <string>

// The folder the host keeps the running user's own data in, as a Win32 path
// (Linux: the XDG data folder; empty when it cannot be named). False on
// Windows, whose quarantine is always in the machine's application data.
bool HostUsersDataFolder(std::wstring* folder);
// Makes that folder and every missing one on its way; true at once on
// Windows.
bool HostMakeUsersDataFolder();

// Whether a path names a real folder (no link) the running user owns; on
// Windows the question is never asked (NotThisHost).
enum class HostOwnFolder { Yes, Missing, No, NotThisHost };
HostOwnFolder HostUsersOwnFolder(const std::wstring& path, std::wstring* why);

// Whether a file's first four bytes are those of a program the host runs:
// a PE file ("MZ"), and on Linux an ELF one too (its machines run Linux
// programs, their script host's stand-in included).
bool IsHostProgramHead(const char head[4]);
