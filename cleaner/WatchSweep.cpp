// One drive at a time, for a run that watches for drives: the same sweep as
// the clean's, with what it did counted for that drive alone.
#include "cleaner/JsDrovikCleaner.h"

#include <cwchar>

#include "log/LogFile.h"

WatchedDriveSweep JsDrovikCleaner::SweepWatchedDrive(const std::wstring& root, bool listOnly,
                                                     const std::function<bool()>& stillThere) {
    const Counts before = counts;
    const int leftBefore = drivesLeftInfected;
    const int listedBefore = listed_;
    const bool listOnlyBefore = listOnly_;
    listOnly_ = listOnly;
    // A stick pulled mid-sweep makes every later call on it fail, each with
    // a line of its own (thousands on a big stick), and the code alone does
    // not say why: Windows answers ERROR_NOT_READY, ERROR_DEVICE_NOT_CONNECTED
    // or ERROR_FILE_INVALID through a handle it had, ERROR_PATH_NOT_FOUND for
    // a path once its letter is gone (as for a file that is missing); the
    // Linux layer ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND for its folder
    // gone, ERROR_GEN_FAILURE for a device's I/O error. So the first warning
    // or error asks the volume itself: gone, and the sweep stops there, that
    // line and every later one of the sweep dropped; the watch's own warning
    // names the drive once.
    drivePulled_ = false;
    // Undone also when a refused log write unwinds the sweep: the crash lines still go out.
    struct Ungate {
        JsDrovikCleaner& cleaner;
        ~Ungate() {
            SetLogLineGate(nullptr);
            cleaner.driveGone_ = nullptr;
        }
    } ungate{*this};
    if (stillThere) {
        driveGone_ = [this, &stillThere] { return drivePulled_ || (drivePulled_ = !stillThere()); };
        SetLogLineGate([this](const wchar_t* level) {
            if (!drivePulled_ && (std::wcscmp(level, L"ERROR: ") == 0 || std::wcscmp(level, L"WARNING: ") == 0))
                driveGone_();
            return !drivePulled_;
        });
    }
    ProcessDrive(root, false);
    listOnly_ = listOnlyBefore;

    WatchedDriveSweep result;
    result.itemsRestored = counts.itemsRestored - before.itemsRestored;
    result.shortcutsDeleted = counts.shortcutsDeleted - before.shortcutsDeleted;
    result.scriptsDeleted = counts.scriptsDeleted - before.scriptsDeleted;
    result.listed = listed_ - listedBefore;
    result.leftInfected = drivesLeftInfected > leftBefore;
    const bool pulled = drivePulled_ || (stillThere && !stillThere());
    drivePulled_ = false;
    if (pulled) {
        // Not judged: what failed, failed because the drive went. It is
        // judged when it comes back and is swept again.
        result.removed = true;
        result.leftInfected = false;
        drivesLeftInfected = leftBefore;
    }
    return result;
}
