// One drive at a time, for a run that watches for drives: the same sweep as
// the clean's, with what it did counted for that drive alone.
#include "cleaner/JsDrovikCleaner.h"

WatchedDriveSweep JsDrovikCleaner::SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                                     const std::function<bool()>& stillThere) {
    const Counts before = counts;
    const int leftBefore = drivesLeftInfected;
    const int listedBefore = listed_;
    const bool listOnlyBefore = listOnly_;
    listOnly_ = listOnly;
    bool pulled = false;
    {
        DriveGoneGate gate(*this, stillThere);
        ProcessDrive(root, false);
        pulled = gate.Pulled();
    }
    listOnly_ = listOnlyBefore;

    WatchedDriveSweep result;
    result.itemsRestored = counts.itemsRestored - before.itemsRestored;
    result.shortcutsDeleted = counts.shortcutsDeleted - before.shortcutsDeleted;
    result.scriptsDeleted = counts.scriptsDeleted - before.scriptsDeleted;
    result.listed = listed_ - listedBefore;
    result.leftInfected = drivesLeftInfected > leftBefore;
    if (pulled) {
        // Not judged: what failed, failed because the drive went. It is
        // judged when it comes back and is swept again.
        result.removed = true;
        result.leftInfected = false;
        drivesLeftInfected = leftBefore;
    }
    return result;
}
