// Which volume a drive root holds now: a stick pulled out, or swapped for
// another under the same letter, no longer matches what was read before.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Win32.h"

struct DriveVolume {
    bool ready = false;
    DWORD error = 0;
    DWORD serial = 0;
    std::wstring label;
    uint64_t rootIndex = 0;  // only for a root that answers no volume information
    bool operator==(const DriveVolume& other) const {
        return ready == other.ready && serial == other.serial && label == other.label &&
               rootIndex == other.rootIndex;
    }
};

DriveVolume ReadDriveVolume(const std::wstring& root);
