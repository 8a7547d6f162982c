// The script host's reference checksums: a file of a profile whose bytes
// are the system's wscript.exe is the worm's copy of it.
#pragma once

#include <string>

class ScriptHostChecksums {
public:
    // From the running system's script hosts; false when WINDIR is not set.
    bool Compute();
    // Those of the offline Windows the Windows program cleans (the copies on
    // it were made from its own), beside the running system's.
    void ComputeOffline();
    // The SHA-1 of a file; a file too large to be the script host is read
    // not at all and leaves `checksum` as it was. False when it cannot be read.
    static bool ComputeFileChecksum(const std::wstring& path, std::wstring& checksum);

    // No reference at all: nothing can be recognised as a copy.
    bool None() const;
    // Any reference's bytes, the offline Windows' included.
    bool IsCopy(const std::wstring& checksum) const;
    // The running system's own hosts' bytes (a program running here).
    bool IsRunningHost(const std::wstring& checksum) const;

    std::wstring checksum1;  // WINDIR\SysWOW64\wscript.exe
    std::wstring checksum2;  // WINDIR\system32\wscript.exe
    std::wstring offlineChecksum1, offlineChecksum2;  // the same of an offline Windows the Windows program cleans
};
