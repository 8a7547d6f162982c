// A drive pulled out while it is swept, in a watch or in the run's own
// sweep: one test of whether it left, and one WARNING for it.
#include "cleaner/DriveSweeper.h"

#include <cwchar>

#include "log/LogFile.h"
#include "platform/DriveVolume.h"

// A stick pulled mid-sweep makes every later call on it fail, each with a
// line of its own (thousands on a big stick), and the code alone does not
// say why: Windows answers ERROR_NOT_READY, ERROR_DEVICE_NOT_CONNECTED or
// ERROR_FILE_INVALID through a handle it had, ERROR_PATH_NOT_FOUND for a
// path once its letter is gone (as for a file that is missing); the Linux
// layer ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND for its folder gone,
// ERROR_GEN_FAILURE for a device's I/O error. So the first warning or error
// asks the volume itself: gone, and the sweep stops there, that line and
// every later one of the sweep dropped; the caller names the drive once.
DriveSweeper::DriveGoneGate::DriveGoneGate(DriveSweeper& sweeper, std::function<bool()> stillThere)
    : sweeper_(sweeper), stillThere_(std::move(stillThere)) {
    sweeper_.drivePulled_ = false;
    if (!stillThere_) return;
    sweeper_.driveGone_ = [this] {
        return sweeper_.drivePulled_ || (sweeper_.drivePulled_ = !stillThere_());
    };
    SetLogLineGate([this](const wchar_t* level) {
        if (!sweeper_.drivePulled_ && (std::wcscmp(level, L"ERROR: ") == 0 || std::wcscmp(level, L"WARNING: ") == 0))
            sweeper_.driveGone_();
        return !sweeper_.drivePulled_;
    });
}

// Undone also when a refused log write unwinds the sweep: the crash lines still go out.
DriveSweeper::DriveGoneGate::~DriveGoneGate() {
    SetLogLineGate(nullptr);
    sweeper_.driveGone_ = nullptr;
    sweeper_.drivePulled_ = false;
}

bool DriveSweeper::DriveGoneGate::Pulled() const {
    return sweeper_.drivePulled_ || (stillThere_ && !stillThere_());
}

namespace {

std::wstring Plural(int n, const wchar_t* one, const wchar_t* many) {
    return std::to_wstring(n) + L" " + (n == 1 ? one : many);
}

}  // namespace

bool DriveSweeper::ProcessSweptDrive(const std::wstring& root, SweepMode mode) {
    // Gone and not back: nothing more is tried on it, and it said so once.
    if (pulledDrives_.count(root)) {
        if (!ReadDriveVolume(root).ready) return false;
        pulledDrives_.erase(root);
    }
    LogLineStart(L"INFO: ") << L"Processing '" << root << L"'..." << L"\r\n";
    const DriveVolume volume = ReadDriveVolume(root);
    drive_ = DriveResult();
    bool processed = false;
    bool pulled = false;
    {
        DriveGoneGate gate(*this, [&root, &volume] { return ReadDriveVolume(root) == volume; });
        processed = SweepDrive(root, mode);
        pulled = gate.Pulled();
    }
    if (!pulled) {
        Record(drive_);
        return processed;
    }
    pulledDrives_.insert(root);
    const std::wstring again = L"plug it in again and run the cleaner again)";
    if (mode != SweepMode::Clean) {
        Record(drive_);
        LogLine(L"WARNING: ", L"Drive removed while being " + std::wstring(mode == SweepMode::List ? L"listed" : L"checked") +
                                  L": " + root + L" (nothing was changed on it; " + again);
        return processed;
    }
    // A drive that left before its clean was over is not disinfected (once,
    // whatever the clean counted before it found the drive gone).
    drive_.leftInfected = true;
    Record(drive_);
    const std::wstring done = Plural(drive_.done.itemsRestored, L"item", L"items") + L" restored, " +
                              Plural(drive_.done.shortcutsDeleted, L"shortcut", L"shortcuts") + L" and " +
                              Plural(drive_.done.scriptsDeleted, L"script", L"scripts") + L" removed";
    LogLine(L"WARNING: ", L"Drive removed while being cleaned: " + root + L" (" + done +
                              L" before it left; nothing is lost: " + again);
    return true;
}
