/*
 * Turns the major and minor version and the product type into a code with a single bit set, stores
 * it and returns it. The caller fills `info` first; a pair not listed, such as 10.0, gives 0.
 */
#include "platform/OsVersion.h"

uint32_t ClassifyWindowsVersion(OsVersionInfo& version) {
    const DWORD major = version.info.dwMajorVersion;
    const DWORD minor = version.info.dwMinorVersion;
    // Domain controllers count as servers.
    const bool workstation = version.info.wProductType == VER_NT_WORKSTATION;
    uint32_t code = 0;
    if (major == 5 && minor == 0) code = 1;       // Windows 2000
    else if (major == 5 && minor == 1) code = 2;  // XP
    else if (major == 5 && minor == 2) code = 4;  // Server 2003, XP x64
    else if (major == 6 && minor == 0) code = workstation ? 16 : 32;   // Vista, Server 2008
    else if (major == 6 && minor == 1) code = workstation ? 128 : 64;  // 7, Server 2008 R2
    else if (major == 6 && minor == 2) code = workstation ? 512 : 256; // 8 and later, Server 2012
    version.versionCode = code;
    return code;
}
