/*
 * Takes a run from the version check to its exit code: options, quarantine requests, detection,
 * the question to the user and the removal. RunSequence owns the cleaner and calls RunOnce, which
 * creates it, goes through the stages in order and returns at the first one that settles the run;
 * Removal is the last. Those endings pass through Outcome, which leaves the verdict word in the
 * shared run summary while the exit code travels back as the return value. After a run that
 * reached the scan, RunSequence may go on to the drive watch, which can replace the exit code.
 */
#include "app/RunSequence.h"

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#include "app/FolderDrives.h"
#include "app/Instance.h"
#include "app/Options.h"
#include "platform/OsVersion.h"
#include "app/Watch.h"
#include "app/QuarantineOptions.h"
#include "cleaner/JsDrovikCleaner.h"
#include "platform/OfflineWindows.h"
#include "log/Banner.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "log/ProgressIndicator.h"
#include "platform/PathServices.h"
#include "quarantine/Quarantine.h"

namespace {

void Info(const std::wstring& message) { LogLineStart(L"INFO: ") << message << L"\r\n"; }

void EmptyLine() {
    g_console << L"\r\n";
    LogLineStart() << L"\r\n";
}

// The console rule stays one character short of the buffer width, since filling the last column
// would wrap the line. The log has no such width and gets a fixed 80.
void Rule() {
    g_console << LogHorizontalLine(g_console.bufferSize.X - 1) << L"\r\n";
    LogLineStart() << LogHorizontalLine(80) << L"\r\n";
}

bool Box(const std::wstring& title, const std::wstring& text, int buttons, int severity) {
    return g_console.ShowMessageBox(title, text, buttons, severity);
}

// The run's outcome for the summary line: its verdict word, and what the
// cleaner did, read while the cleaner still exists.
int Outcome(int exitCode, const wchar_t* verdict, IUsermodeCleaner* cleaner = nullptr) {
    // The summary fields change only when the cleaner passed offers IRunSummary. The exit code is
    // handed straight through, so one return statement settles code and verdict together.
    RunSummary& summary = GetRunSummary();
    summary.verdict = verdict;
    if (auto* counts = dynamic_cast<IRunSummary*>(cleaner)) summary.fields = counts->SummaryFields();
    return exitCode;
}

// /norestart: whoever started the run (a deployment tool) restarts the PC
// when it suits; exit 3010 tells it one is needed.
int RestartLeftToCaller(IUsermodeCleaner& cleaner) {
    Info(L"Restart needed; left to the caller (/norestart).");
    return Outcome(ExitRestartLeftToCaller, L"restart_needed", &cleaner);
}

// Cleans, then turns the cleaner's status into an ending. Failure, RestartRequired and RestartNow
// have their own branches; any other status counts as success. The progress indicator is closed
// with Fail or Done before a box opens.
int Removal(IUsermodeCleaner& cleaner, const std::wstring& threat) {
    ProgressIndicator progress(g_console, L"Removing " + threat + L" ...");
    progress.SetPercent(0);
    int status = cleaner.Clean(progress);
    LogLineStart(L"INFO: ") << L"Cleaning status: " << int32_t(status) << L"\r\n";
    if (status == CleanerStatus::Failure) {
        progress.Fail();
        Info(L"Cleaning failed");
        Box(L"Threat Still Present", threat + L" was NOT removed and your system is still infected!",
            MessageBoxButtons::Ok, MessageBoxSeverity::Error);
        return Outcome(ExitNotCleaned, L"still_present", &cleaner);
    }
    progress.Done();
    const bool noRestart = (GetRunOptions().flags & NoRestartMode) != 0;
    if (status == CleanerStatus::RestartRequired) {
        if (noRestart) return RestartLeftToCaller(cleaner);
        // Nothing here restarts the PC; ExitRestart only reports the answer. Forced mode answers
        // yes and ends as restarting, silent mode answers no and ends as removed_restart_declined
        // with ExitOk.
        if (Box(L"System Restart Required", L"Do you want to Restart the PC now ?", MessageBoxButtons::YesNo,
                MessageBoxSeverity::Warning))
            return Outcome(ExitRestart, L"restarting", &cleaner);
        Box(L"System Restart Required", L"Please restart your manually PC to finish the cleaning process.",
            MessageBoxButtons::Ok, MessageBoxSeverity::Warning);
        Info(L"Reboot canceled by user.");
        return Outcome(ExitOk, L"removed_restart_declined", &cleaner);
    }
    if (status == CleanerStatus::RestartNow) {
        if (noRestart) return RestartLeftToCaller(cleaner);
        // The answer is not used: this status leaves no choice, so the run ends as restarting in
        // silent mode too.
        Box(L"System Restart Required", L"The system will be Restarted now.", MessageBoxButtons::Ok,
            MessageBoxSeverity::Warning);
        return Outcome(ExitRestart, L"restarting", &cleaner);
    }
    Box(L"Threat Removed", threat + L" was successfully removed from your system.", MessageBoxButtons::Ok,
        MessageBoxSeverity::Success);
    // A forced clean of a PC without the worm: the box stays, the verdict
    // a fleet reads does not claim a removal.
    auto* counts = dynamic_cast<IRunSummary*>(&cleaner);
    // A cleaner without IRunSummary cannot say whether it removed anything and is reported as
    // removed. The exit code is ExitOk either way.
    return Outcome(ExitOk, counts && !counts->RemovedAnything() ? L"not_found" : L"removed", &cleaner);
}

}  // namespace

// The run up to its verdict; `cleaner` outlives it, and `scanned` says
// whether it went as far as the scan.
static int RunOnce(int argc, wchar_t** argv, CleanerFactory makeCleaner, std::unique_ptr<IUsermodeCleaner>& cleaner,
                   bool& scanned) {
    // The size field must be set before GetVersionExW, which uses it to tell the EX structure from
    // the shorter one. The record starts zeroed, and a major version still 0 afterwards ends the
    // run before the banner.
    OsVersionInfo version{};
    version.info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version.info));
    ClassifyWindowsVersion(version);
    if (version.info.dwMajorVersion == 0) return Outcome(ExitUnsupportedWindows, L"unsupported");

    ShowBanner(L"JS/Drovik", L"1.0.0.0");
    EmptyLine();
    Rule();
    EmptyLine();
    ShowSystemReport(version);
    EmptyLine();

    if (version.versionCode == 0) {
        g_console << ConsoleColor(12) << L"Sorry but this Windows version is not supported!" << ConsoleColor(7)
                  << L"\r\n";
        LogLineStart(L"ERROR: ") << L"Sorry but this Windows version is not supported!" << L"\r\n";
        return Outcome(ExitUnsupportedWindows, L"unsupported");
    }

    cleaner = makeCleaner();
    auto* parser = dynamic_cast<ICustomArgumentParser*>(cleaner.get());

    RunOptions& options = GetRunOptions();
    // The cleaner sees the remaining names only when the common parse succeeded, because || stops
    // at the first true. The parse has to come before the lines below, which copy its flags to the
    // console for the boxes that follow.
    bool rejected = options.ParseCommandLine(argc, argv) || (parser && !parser->ParseCustomArguments(options.names));
    g_console.silent = (options.flags & SilentMode) != 0;
    g_console.forced = (options.flags & ForcedMode) != 0;
    if (options.flags & WatchMode) g_console.acknowledgeWait = kWatchBoxWait;
    if (rejected) {
        PrintUsage(parser);
        return Outcome(ExitUsage, L"usage");
    }

    // A Windows that is not running, named to the Windows program: checked,
    // then cleaned instead of the one this program runs on. (The Linux
    // program maps its drive C: before the run.)
    if (!options.windowsFolder.empty() && !IsOfflineRun()) {
#ifdef _WIN32
        // Static, because its address is handed on below and must stay valid after RunOnce
        // returns.
        static OfflineWindows windows;
        std::wstring why;
        if (!OpenOfflineWindows(options.windowsFolder, windows, &why)) {
            const std::wstring text = L"Not a Windows that can be cleaned: " + options.windowsFolder + L": " + why +
                                      L" (nothing was done).";
            g_console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
            LogLineStart(L"ERROR: ") << text << L"\r\n";
            return Outcome(ExitUsage, L"usage");
        }
        SetOfflineWindows(&windows);
        // The cleaner was built before the options were read, so it has to be told now, once the
        // offline Windows is set and before Detect.
        if (auto* offlineCleaner = dynamic_cast<IOfflineCleaner*>(cleaner.get())) offlineCleaner->UseOfflineWindows();
        g_console << OfflineWindowsLine(windows) << L"\r\n";
        Info(OfflineWindowsLine(windows));
        auto warn = [](const std::wstring& text) {
            g_console << ConsoleColor(14) << text << ConsoleColor(7) << L"\r\n";
            LogLineStart(L"WARNING: ") << text << L"\r\n";
        };
        if (!windows.hiveUnread.empty())
            warn(L"Its SOFTWARE hive cannot be read here (" + windows.hiveUnread +
                 L"): its profiles, and its all-users Startup folder, are searched where its version puts them");
        if (!windows.descriptors)
            warn(L"No NTFS security descriptor can be read or written at " + windows.folder +
                 L": what a clean removes is kept in the running Windows' own quarantine, " + QuarantineRoot());
        // A watch sweeps this PC's drives as they come: no part of that Windows.
        if (options.flags & WatchMode) {
            // This clears the bit in the process-wide record, which RunSequence reads again after
            // RunOnce; that is what keeps the watch from starting. The box wait set above for a
            // watch is undone with it.
            options.flags &= ~uint32_t(WatchMode);
            g_console.acknowledgeWait = INFINITE;
            warn(L"/watch sweeps the drives of the Windows running here: not used with /windows:");
        }
#else
        const std::wstring text = L"Cleaning a Windows that is not running (/windows:) is done from a Linux rescue "
                                  L"system: mount its disk there and run drovik-cleaner /windows:<mount point>.";
        g_console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
        LogLineStart(L"ERROR: ") << text << L"\r\n";
        return Outcome(ExitUsage, L"usage");
#endif
    }

    const std::wstring threat = cleaner->GetThreatName();

    // Checked after the parse, so usage can still be shown beside a running cleaner, and before
    // the quarantine and the scan, so a second run stops before it touches either.
    if (IsAnotherInstanceRunning(GetModuleFileBaseName())) {
        Box(L"Another Instance Running", L"Another instance of the cleaner is already running.",
            MessageBoxButtons::Ok, MessageBoxSeverity::Error);
        return Outcome(ExitAlreadyRunning, L"already_running");
    }

    Wow64RedirectionGuard redirection;

    // Listing the quarantine and giving back detect and clean nothing.
    if (options.listQuarantine || !options.giveBack.empty()) {
        // `scanned` is still false on this path, so /watch given together with /quarantine or
        // /giveback starts no watch.
        QuarantineRunResult result = RunQuarantineOptions(options);
        return Outcome(result.exitCode, result.verdict);
    }

#ifndef _WIN32
    // No stick named or found: nothing is cleaned, and the exit says so.
    if (!AnnounceFolderDrives((options.flags & WatchMode) != 0)) return Outcome(ExitUsage, L"no_drive");
#endif
    // From here on the watch may follow whatever the verdict, even a failed detection or a
    // declined removal. The cleaner exists by now, which RunSequence relies on when it
    // dereferences the pointer.
    scanned = true;
    g_console << ConsoleColor(11) << L"Scanning for system infection..." << ConsoleColor(7) << L"\r\n";
    Info(L"Scanning for system infection...");
    Rule();
    EmptyLine();

    // A read-only volume changes nothing: refused before anything is looked at.
    const OfflineWindows* offline = GetOfflineWindows();
    if (offline && offline->readOnly && !(options.flags & NoCleaningMode)) {
        GetRunSummary().scanned = true;
        const std::wstring text =
            L"Not cleaned: " + offline->folder +
            L" is mounted read-only (Windows was hibernated or shut down with Fast Startup). Start that Windows and "
            L"shut it down fully (or turn off Fast Startup), mount its disk again, and run the clean again; /n lists "
            L"what it would remove.";
        g_console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
        LogLineStart(L"ERROR: ") << text << L"\r\n";
        return Outcome(ExitNotCleaned, L"detection_failed", cleaner.get());
    }

    // Every branch that does not return goes on to the removal.
    GetRunSummary().scanned = true;
    // Runs in forced and list-only mode too: forced mode then ignores the result, and list-only
    // mode checks it only for failure.
    int detected = cleaner->Detect();
    // List-only: the user asked that nothing be cleaned, whatever else was asked.
    if (options.flags & NoCleaningMode) {
        auto* lister = dynamic_cast<IArtefactLister*>(cleaner.get());
        // Listing happens even after a failed detection, whose verdict then wins over the count.
        // Otherwise 3 artefacts end as listed with ExitNotCleaned, and 0 as not_found with
        // ExitNotInfected. A cleaner without IArtefactLister counts as 0.
        int listed = lister ? lister->ListArtefacts() : 0;
        // A failed detection is never "not infected", as in the plain run.
        if (detected == CleanerStatus::Failure) return Outcome(ExitNotCleaned, L"detection_failed", cleaner.get());
        return Outcome(listed > 0 ? ExitNotCleaned : ExitNotInfected, listed > 0 ? L"listed" : L"not_found",
                       cleaner.get());
    }
    // Tested ahead of the detection result, so a failed or empty detection still goes on to
    // Removal. List-only mode has already returned above and so wins over forced mode.
    if (options.flags & ForcedMode) {
        Info(threat + L" forced clean");
    } else if (detected == CleanerStatus::Failure) {
        Info(L"Detection failed");
        Box(L"Error Occured", threat + L" was NOT removed and your system is still infected!", MessageBoxButtons::Ok,
            MessageBoxSeverity::Error);
        return Outcome(ExitNotCleaned, L"detection_failed", cleaner.get());
    } else if (detected == CleanerStatus::NotFound) {
        Info(threat + L" not found");
        Box(L"Threat Not Found", L"You don't have " + threat + L" in your system.", MessageBoxButtons::Ok,
            MessageBoxSeverity::Information);
        return Outcome(ExitNotInfected, L"not_found", cleaner.get());
    } else if (detected == CleanerStatus::Success) {
        Info(threat + L" found");
        // Silent mode answers no here, so a silent run without forced mode ends as declined with
        // ExitNotCleaned and removes nothing.
        if (!Box(threat + L" found in your system.", L"Do you want to remove it ?", MessageBoxButtons::YesNo,
                 MessageBoxSeverity::Warning)) {
            Box(L"Threat Still Present", L"Your system is still infected!", MessageBoxButtons::Ok,
                MessageBoxSeverity::Warning);
            Info(L"Cleaning canceled by user");
            return Outcome(ExitNotCleaned, L"declined", cleaner.get());
        }
    } else if (detected == CleanerStatus::RestartRequired) {
        // Detection itself can call for a clean: this status goes on to Removal without a
        // question, although forced mode is off.
        Info(threat + L" forced clean");
    }
    return Removal(*cleaner, threat);
}

int RunSequence(int argc, wchar_t** argv, CleanerFactory makeCleaner) {
    std::unique_ptr<IUsermodeCleaner> cleaner;
    bool scanned = false;
    int exitCode = RunOnce(argc, argv, makeCleaner, cleaner, scanned);
    // A cleaning station: after the run, each drive plugged in is swept.
    const uint32_t flags = GetRunOptions().flags;
    // The watch gets the run's code and verdict as its starting point, and the code it returns
    // replaces the run's.
    if (scanned && (flags & WatchMode))
        exitCode = WatchDrives(*cleaner, (flags & NoCleaningMode) != 0, {exitCode, GetRunSummary().verdict}).exitCode;
#ifndef _WIN32
    // A Linux station that never had a stick cleaned none: no verdict of a clean.
    if (scanned && (flags & WatchMode) && !AnyStickMapped()) {
        // Overrides both the code and the verdict left by the run and the watch, so that the two
        // still agree.
        const std::wstring text = L"No stick was mounted while the watch ran: nothing was cleaned.";
        g_console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
        LogLine(L"ERROR: ", text);
        GetRunSummary().verdict = L"no_drive";
        exitCode = ExitUsage;
    }
#endif
    return exitCode;
}

// The one place that names the concrete cleaner; the stages above reach it through
// IUsermodeCleaner and optional side interfaces, so another factory can drive the same sequence.
int RunCleaner(int argc, wchar_t** argv) {
    return RunSequence(argc, argv, [] { return std::unique_ptr<IUsermodeCleaner>(new JsDrovikCleaner()); });
}
