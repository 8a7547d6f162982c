// A registry hive file (a user's NTUSER.DAT, an offline Windows' SOFTWARE)
// loaded privately and read-only, then read with the usual registry calls.
#pragma once

#include <string>

#include "platform/Win32.h"

class HiveFile {
public:
    HiveFile() = default;
    ~HiveFile();
    HiveFile(const HiveFile&) = delete;
    HiveFile& operator=(const HiveFile&) = delete;

    // ERROR_SUCCESS, or why the file was not read: ERROR_PROC_NOT_FOUND
    // where Windows cannot load a hive privately (2000, XP), ERROR_FILE_NOT_FOUND
    // for a missing file, ERROR_BADDB for an empty one or one that is not a hive,
    // ERROR_SHARING_VIOLATION for one the system holds. A missing or empty file
    // is never loaded: Windows would make a new hive of it.
    LSTATUS Open(const std::wstring& path);
    HKEY Root() const { return root_; }

private:
    HKEY root_ = nullptr;
};

// The reason for a status of HiveFile::Open, as a log line says it.
std::wstring HiveFileError(LSTATUS status);
