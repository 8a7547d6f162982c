#include "cleaner/JsDrovikCleaner.h"

#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"

JsDrovikCleaner::JsDrovikCleaner() {
    // Without checksums the cleaner still exists; Detect reports the problem.
    ComputeScriptHostChecksums();
}

int JsDrovikCleaner::Detect() {
    if (checksum1.empty() && checksum2.empty()) {
        g_console << ConsoleColor(12) << L"Couldn't initialize the cleaner!" << ConsoleColor(7) << L"\r\n";
        LogLineStart(L"ERROR: ") << L"Couldn't initialize the cleaner!" << L"\r\n";
        return CleanerStatus::Failure;
    }
    if (ProcessStartupEntries(true)) return CleanerStatus::Success;
    if (SweepVolumes(true)) return CleanerStatus::Success;
    uint32_t depth = 0;
    bool inProfile = FindScriptHostCopy(GetEnvironmentVariableString(L"USERPROFILE"), depth, 1);
    depth = 0;
    bool inAppData = FindScriptHostCopy(GetEnvironmentVariableString(L"APPDATA"), depth, 1);
    return inProfile || inAppData ? CleanerStatus::Success : CleanerStatus::NotFound;
}

int JsDrovikCleaner::Clean(ProgressIndicator&) {
    int failures = 0;
    if (!RemoveMaliciousDirectories()) {
        LogLineStart(L"ERROR: ") << L"KWTC01" << L"\r\n";
        ++failures;
    }
    if (!SweepVolumes(false)) {
        LogLineStart(L"ERROR: ") << L"KWTC02" << L"\r\n";
        ++failures;
    }
    if (!ProcessStartupEntries(false)) {
        LogLineStart(L"ERROR: ") << L"KWTC03" << L"\r\n";
        ++failures;
    }
    return failures == 3 ? CleanerStatus::Failure : CleanerStatus::Success;
}
