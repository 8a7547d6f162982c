#include "app/Watch.h"

#include <csignal>
#include <cstdio>
#include <map>

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#ifndef _WIN32
#include "app/FolderDrives.h"
#endif
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "platform/DriveVolume.h"
#include "platform/NativeProbe.h"
#include "platform/WinePolicies.h"

namespace {

#ifdef _WIN32
// The Linux front's mount source (app/FolderDrives.h): Windows has none.
bool StartMountWatch() { return false; }
bool RemapFoundSticks() { return true; }
void WaitForMounts(DWORD milliseconds) { Sleep(milliseconds); }
#endif

// Set by the console control handler, on a thread of the system's (or, on
// Linux, in a signal's context): read between drives.
volatile std::sig_atomic_t g_stopRequested = 0;

BOOL WINAPI OnControlEvent(DWORD event) {
    g_stopRequested = 1;
#ifdef _WIN32
    // After a close, log-off or shutdown event the system ends the process
    // once the handler returns: it never does, so the drive being cleaned is
    // finished and the run ends with its summary and "End" (or the system's
    // timeout ends it, which no step of a clean loses data to).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        for (;;) Sleep(1000);
#else
    (void)event;
#endif
    return TRUE;
}

// A stick still mounting answers "not ready" for a moment; after this many
// polls (a second apart) it is passed over until its volume shows up.
constexpr int kNotReadyPolls = 5;

std::wstring RootOf(wchar_t letter) { return std::wstring(1, letter) + L":\\"; }

// Floppy drives are A: and B:; asking them every second would spin them.
bool Watched(wchar_t letter) {
    UINT type = GetDriveTypeW(RootOf(letter).c_str());
    if (type == DRIVE_FIXED) return true;
    return type == DRIVE_REMOVABLE && letter != L'A' && letter != L'B';
}

std::wstring SerialText(DWORD serial) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%04X-%04X", unsigned(serial >> 16), unsigned(serial & 0xFFFF));
    return text;
}

std::wstring SizeText(const std::wstring& root) {
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr)) return L"size unknown";
    const double bytes = double(total.QuadPart);
    wchar_t text[32];
    if (bytes >= 1e9)
        std::swprintf(text, 32, L"%.1f GB", bytes / 1e9);
    else
        std::swprintf(text, 32, L"%.0f MB", bytes / 1e6);
    return text;
}

std::wstring Plural(int n, const wchar_t* one, const wchar_t* many) {
    return std::to_wstring(n) + L" " + (n == 1 ? one : many);
}

std::wstring WhatWasDone(const WatchedDriveSweep& sweep) {
    return Plural(sweep.itemsRestored, L"item", L"items") + L" restored, " +
           Plural(sweep.shortcutsDeleted, L"shortcut", L"shortcuts") + L" and " +
           Plural(sweep.scriptsDeleted, L"script", L"scripts") + L" removed";
}

void Say(uint16_t color, const std::wstring& text) {
    g_console << ConsoleColor(color) << text << ConsoleColor(7) << L"\r\n";
}

void Waiting() {
    g_console << L"\r\n";
    Say(11, L"Waiting for drives ... (Esc or q to stop)");
}

// Waits up to a second for a key; true when Esc or q was pressed. Without a
// console to read keys from, only the control events end the watch. On
// Linux a change of the mount table ends the wait early.
bool StopKeyWithin(DWORD milliseconds) {
    if (!g_console.inputIsConsole) {
        WaitForMounts(milliseconds);
        return false;
    }
    const DWORD waited = WaitForSingleObject(g_console.input, milliseconds);
    if (waited == WAIT_FAILED) Sleep(milliseconds);  // never a busy loop
    if (waited != WAIT_OBJECT_0) return false;
    bool stop = false;
    DWORD pending = 0;
    while (GetNumberOfConsoleInputEvents(g_console.input, &pending) && pending > 0) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(g_console.input, &record, 1, &read) || read == 0) break;
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        if (key.wVirtualKeyCode == VK_ESCAPE || key.uChar.UnicodeChar == L'q' || key.uChar.UnicodeChar == L'Q')
            stop = true;
    }
    return stop;
}

// The state of one drive letter between polls.
struct Letter {
    bool present = false;  // in GetLogicalDrives
    bool watched = false;  // removable or fixed media, not a floppy
    DriveVolume volume;    // the volume seen last (not ready: none)
    int notReadyPolls = 0;
};

// How each volume (letter, serial and label) stood after its last sweep.
enum class DriveState { Clean, LeftInfected, Unfinished };

class Watch {
public:
    Watch(IDriveWatchSweeper& sweeper, bool listOnly) : sweeper_(sweeper), listOnly_(listOnly) {}

    void Run() {
        // Linux sticks found mounted: the drives change only when the mount
        // table's monitor says so.
        const bool mounts = StartMountWatch();
        // Drives present now were swept by the run itself.
        Poll(false);
        Waiting();
        while (!g_stopRequested) {
            if (StopKeyWithin(1000)) break;
            if (g_stopRequested) break;
            if (mounts && !RemapFoundSticks()) continue;
            Poll(true);
        }
    }

    int drivesSwept = 0, cleaned = 0, notInfected = 0, pulled = 0, listedDrives = 0;
    int restored = 0, shortcuts = 0, scripts = 0;
    std::map<std::wstring, DriveState> states;

private:
    void Poll(bool sweep) {
        SetLastError(ERROR_SUCCESS);
        const DWORD mask = GetLogicalDrives();
        // A failed call is no PC without drives: every drive would come back
        // as new at the next poll and be swept again. (A Linux station's last
        // stick unmounted leaves no drive at all.)
        if (mask == 0 && GetLastError() != ERROR_SUCCESS) return;
        for (wchar_t letter = L'A'; letter <= L'Z' && !g_stopRequested; ++letter) {
            Letter& state = letters_[letter - L'A'];
            // The watch's Wine fallbacks (platform/WinePolicies.h).
            if (!DriveLetterInUse(mask, letter)) {
                if (sweep && state.volume.ready) Left(letter);
                state = Letter();
                continue;
            }
            if (!state.present) {
                state.present = true;
                state.watched = Watched(letter);
            }
            if (!state.watched) continue;
            const std::wstring root = RootOf(letter);
            DriveVolume volume = ReadDriveVolume(root);
            if (!volume.ready) {
                if (sweep && state.volume.ready) Left(letter);
                state.volume = DriveVolume();
                // One not ready when the watch begins was named by the run's own sweep.
                if (!sweep) state.notReadyPolls = kNotReadyPolls;
                if (sweep && ++state.notReadyPolls == kNotReadyPolls)
                    LogLine(L"WARNING: ", L"Drive not ready or not readable, passed over: " + root + L" (error " +
                                              std::to_wstring(volume.error) + L")");
                continue;
            }
            state.notReadyPolls = 0;
            if (state.volume == volume) continue;
            state.volume = volume;
            if (!sweep) continue;
            // As the clean, media that are neither removable nor fixed (a
            // floppy's) are not swept; a drive whose media cannot be asked
            // for is swept as the type of its root says.
            if (QueryDriveMediaType(root) == 0) continue;
            SweepDrive(root, volume);
            // A drive that left during its sweep is swept again when it is back.
            state.volume = ReadDriveVolume(root);
            if (!(state.volume == volume)) state.volume = DriveVolume();
            Waiting();
        }
    }

    static void Left(wchar_t letter) { LogLine(L"INFO: ", L"Drive left: " + RootOf(letter)); }

    void SweepDrive(const std::wstring& root, const DriveVolume& volume) {
        ++drivesSwept;
        const std::wstring key = root + L" " + SerialText(volume.serial) + L" " + std::to_wstring(volume.rootIndex) +
                                 L" " + volume.label;
        const std::wstring size = SizeText(root);
        const std::wstring label = volume.label.empty() ? L"(no label)" : volume.label;
        g_console << L"\r\n";
        Say(15, L"Drive " + root + L"  " + label + L"  " + size);
        LogLine(L"INFO: ", L"Drive plugged in: " + root + L" (label '" + volume.label + L"', serial " +
                               SerialText(volume.serial) + L", " + size + L")");
        LogLineStart(L"INFO: ") << L"Processing '" << root << L"'..." << L"\r\n";
        WatchedDriveSweep result = sweeper_.SweepWatchedDrive(
            root, listOnly_, [&root, &volume] { return ReadDriveVolume(root) == volume; });
        restored += result.itemsRestored;
        shortcuts += result.shortcutsDeleted;
        scripts += result.scriptsDeleted;
        std::wstring outcome;
        if (result.removed) {
            ++pulled;
            states[key] = DriveState::Unfinished;
            const std::wstring text = L"Drive removed while being cleaned: " + root + L" (" + WhatWasDone(result) +
                                      L" before it left; nothing is lost: plug it in again to finish)";
            Say(14, L"  " + text);
            LogLine(L"WARNING: ", text);
            outcome = L"removed";
        } else if (listOnly_) {
            states[key] = DriveState::Clean;
            if (result.listed > 0) ++listedDrives;
            Say(result.listed > 0 ? 14 : 10,
                result.listed > 0 ? L"  " + Plural(result.listed, L"item", L"items") +
                                        L" listed for cleaning. Nothing was changed."
                                  : L"  not infected. Nothing was changed.");
            outcome = std::to_wstring(result.listed) + L" listed";
        } else if (result.leftInfected) {
            states[key] = DriveState::LeftInfected;
            Say(12, L"  " + WhatWasDone(result) + L"; NOT fully disinfected (see the run log).");
            outcome = L"left infected: " + WhatWasDone(result);
        } else if (result.Touched()) {
            states[key] = DriveState::Clean;
            ++cleaned;
            Say(10, L"  " + WhatWasDone(result) + L". Disinfected.");
            outcome = L"disinfected: " + WhatWasDone(result);
        } else {
            states[key] = DriveState::Clean;
            ++notInfected;
            Say(10, L"  not infected.");
            outcome = L"not infected";
        }
        if (!result.removed) Say(7, L"  Safe to remove.");
        LogLine(L"INFO: ", L"Drive done: " + root + L" (" + outcome + L")");
    }

    IDriveWatchSweeper& sweeper_;
    bool listOnly_;
    Letter letters_[26];
};

}  // namespace

WatchResult WatchDrives(IUsermodeCleaner& cleaner, bool listOnly, WatchResult run) {
    auto* sweeper = dynamic_cast<IDriveWatchSweeper*>(&cleaner);
    if (!sweeper) return run;
    // No "There is no disk in the drive" box for an empty card reader.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
    if (g_console.inputIsConsole) FlushConsoleInputBuffer(g_console.input);
    LogLine(L"INFO: ", L"Watching for drives");

    Watch watch(*sweeper, listOnly);
    watch.Run();

    int leftInfected = 0, unfinished = 0;
    for (const auto& entry : watch.states) {
        if (entry.second == DriveState::LeftInfected) ++leftInfected;
        if (entry.second == DriveState::Unfinished) ++unfinished;
    }
    // A drive pulled mid-sweep that never came back keeps what was not done.
    sweeper->CountDrivesLeftUnfinished(unfinished);

    g_console << L"\r\n";
    const std::wstring summary =
        L"Watch ended: " + Plural(watch.drivesSwept, L"drive", L"drives") + L" swept, " +
        std::to_wstring(watch.cleaned) + L" cleaned, " + std::to_wstring(watch.notInfected) + L" not infected, " +
        std::to_wstring(watch.pulled) + L" pulled, " + std::to_wstring(leftInfected + unfinished) + L" left infected; " +
        Plural(watch.restored, L"item", L"items") + L" restored, " +
        Plural(watch.shortcuts, L"shortcut", L"shortcuts") + L" and " +
        Plural(watch.scripts, L"script", L"scripts") + L" removed.";
    Say(leftInfected + unfinished ? 12 : 10, summary);
    LogLine(L"INFO: ", summary);

    WatchResult result = run;
    if (listOnly) {
        if (watch.listedDrives > 0) result = {ExitNotCleaned, L"listed"};
    } else if (leftInfected + unfinished > 0) {
        result = {ExitNotCleaned, L"still_present"};
    } else if (run.exitCode == ExitNotInfected) {
        result.exitCode = ExitOk;
    }
    RunSummary& runSummary = GetRunSummary();
    runSummary.verdict = result.verdict;
    if (auto* counts = dynamic_cast<IRunSummary*>(&cleaner)) runSummary.fields = counts->SummaryFields();
    runSummary.fields += (runSummary.fields.empty() ? L"" : L" ") + std::wstring(L"watched_drives=") +
                         std::to_wstring(watch.drivesSwept);
    return result;
}
