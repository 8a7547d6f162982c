// The Windows version record the run reads once: the platform's extended
// version information and the run's own classification of it.
#pragma once

#include <cstdint>

#include "platform/Win32.h"

struct OsVersionInfo {
    OSVERSIONINFOEXW info;
    uint32_t versionCode;  // 0: a Windows the cleaner does not support
};

// Sets and returns `versionCode` from the major and minor version and the
// product type.
uint32_t ClassifyWindowsVersion(OsVersionInfo& version);
