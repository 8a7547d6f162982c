// A Windows that is not running, cleaned from outside (/windows:<folder>):
// its drive C: is that folder, and what a live run asks the running system
// (profiles, script host, Startup folder) comes from its own files.
#pragma once

#include <string>

struct OfflineWindows {
    std::wstring folder;       // as named on the command line
    // The folder that is its C:\ to this program (F:\ for a disk from another
    // PC); empty where the Linux layer maps drive C: to it itself.
    std::wstring hostRoot;
    std::wstring systemRoot;   // its Windows folder, in its own letters (C:\Windows)
    std::wstring productName;  // from its SOFTWARE hive
    std::wstring currentBuild;
    std::wstring commonStartup;  // its all-users Startup folder, from its hive or by its version's layout
    std::wstring profilesFolder; // the folder of its profiles, from its hive or by its version's layout
    unsigned osMajor = 6;        // from its CurrentVersion: below 6, the 2000/XP layout
    bool readOnly = false;     // the volume is mounted read-only (hibernated, Fast Startup)
    bool descriptors = false;  // NTFS security descriptors can be read and written there
    // Why its SOFTWARE hive was not read, where this Windows cannot read a
    // hive file at all (no private hive load before Vista; Wine's hands back
    // a key that opens nothing): its profiles are then looked for at its
    // version's layout. Empty when the hive was read.
    std::wstring hiveUnread;
};

// The offline Windows of this run; null for a run on the PC's own Windows.
const OfflineWindows* GetOfflineWindows();
void SetOfflineWindows(const OfflineWindows* windows);
inline bool IsOfflineRun() { return GetOfflineWindows() != nullptr; }

// The one translation between its letters and this program's: its C:\...
// is hostRoot\..., a path on any other letter is not mapped (false: never
// followed). The identity where hostRoot is empty.
bool OfflineToHost(const std::wstring& hostRoot, const std::wstring& path, std::wstring* host);
// A path at or below hostRoot in its own letters (C:\...); false outside it.
bool HostToOffline(const std::wstring& hostRoot, const std::wstring& path, std::wstring* offline);

// A path of this run's offline Windows as this program opens it
// (OfflineToHost with its folder); false where it is none.
bool OfflineHostPath(const std::wstring& path, std::wstring* host);

// One of its machine-wide variables (SystemDrive, SystemRoot, windir,
// ProgramData, ALLUSERSPROFILE, PUBLIC, ProgramFiles, ProgramFiles(x86)), in
// its own letters; empty for any other name and one its version lacks.
std::wstring OfflineMachineVariable(const OfflineWindows& windows, const std::wstring& name);

// Its SOFTWARE hive, as a path on its drive C:.
std::wstring OfflineSoftwareHive(const std::wstring& systemRoot);

// Reads what the record needs from the SOFTWARE hive of the Windows on drive
// C: (its Windows folder found as C:\Windows or C:\WINNT, any letter case).
// False, with `why`, when no Windows is there or its hive cannot be read.
bool ReadOfflineWindows(OfflineWindows& windows, std::wstring* why);

#ifdef _WIN32
// The Windows at `folder` (a drive's root or a folder on a local drive) as
// the record of a run from the Windows that is running here: false, with
// `why`, for a folder that is not local, is this Windows' own, or holds no
// Windows whose SOFTWARE hive can be read.
bool OpenOfflineWindows(const std::wstring& folder, OfflineWindows& windows, std::wstring* why);
#endif

// "Offline Windows: <ProductName> build <CurrentBuild> at <folder>".
std::wstring OfflineWindowsLine(const OfflineWindows& windows);
