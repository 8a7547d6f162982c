// What every part of the clean shares with the others: the quarantine that
// keeps each file before it is deleted, and the list-only run's lines and
// counts. The parts (the drive sweep, the profiles, the Startup entries, the
// worm's processes) are handed one; JsDrovikCleaner is the one they share.
#pragma once

#include <string>

#include "quarantine/Quarantine.h"

class CleanContext {
public:
    virtual ~CleanContext() = default;

    // The run's keeper, made on first use.
    virtual QuarantineKeeper& Keeper() = 0;
    // Keeps the file before it is deleted; false (with an ERROR line) when
    // it could not be kept, and the file must then stay.
    virtual bool KeepFile(const std::wstring& path, KeptKind kind) = 0;

    // A list-only run's line for something a clean would do, counted.
    virtual void ListItem(const std::wstring& text) = 0;
    // A list-only run's line for something the clean leaves: named, not counted.
    virtual void ListKept(const std::wstring& text) = 0;
    // Files a clean would keep in the quarantine, for the list's last lines.
    virtual void CountWouldKeep(int files) = 0;
};
