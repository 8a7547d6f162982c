// One drive at a time, for a run that watches for drives: the same sweep as
// the clean's, with that drive's own result.
#include "cleaner/DriveSweeper.h"
#include "cleaner/JsDrovikCleaner.h"

DriveSweeper::DriveResult DriveSweeper::SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                                          const std::function<bool()>& stillThere) {
    drive_ = DriveResult();
    bool pulled = false;
    {
        DriveGoneGate gate(*this, stillThere);
        SweepDrive(root, listOnly ? SweepMode::List : SweepMode::Clean);
        pulled = gate.Pulled();
    }
    DriveResult result = drive_;
    if (pulled) {
        // Not judged: what failed, failed because the drive went. It is
        // judged when it comes back and is swept again.
        result.removed = true;
        result.leftInfected = false;
    }
    Record(result);
    return result;
}

WatchedDriveSweep JsDrovikCleaner::SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                                     const std::function<bool()>& stillThere) {
    const DriveSweeper::DriveResult drive = drives_.SweepWatchedDrive(root, listOnly, stillThere);
    WatchedDriveSweep result;
    result.removed = drive.removed;
    result.leftInfected = drive.leftInfected;
    result.itemsRestored = drive.done.itemsRestored;
    result.shortcutsDeleted = drive.done.shortcutsDeleted;
    result.scriptsDeleted = drive.done.scriptsDeleted;
    result.listed = drive.listed;
    return result;
}
