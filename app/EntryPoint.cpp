#include "app/EntryPoint.h"

#include <cstdio>
#include <cwchar>

#include "app/ExitCodes.h"
#include "app/Instance.h"
#include "app/Options.h"
#include "app/FaultGuard.h"
#include "app/RunEvent.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"

std::wstring GetModuleFileBaseName() {
    wchar_t path[260] = {};
    GetModuleFileNameW(nullptr, path, 260);
    std::wstring full(path);
    size_t slash = full.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : full.substr(slash + 1);
}

std::wstring FormatRunTimestamp(const std::tm* t, DWORD processId) {
    std::tm zero{};
    if (!t) t = &zero;
    wchar_t buffer[256];
    swprintf(buffer, 256, L"%04d%02d%02d.%02d%02d%02d.%d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
             t->tm_hour, t->tm_min, t->tm_sec, int(processId));
    return buffer;
}

// Taken once: the run log's name and the run's quarantine folder carry the same.
std::wstring GetRunTimestamp() {
    static const std::wstring stamp = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
#ifdef _WIN32
        bool ok = localtime_s(&local, &now) == 0;
#else
        bool ok = localtime_r(&now, &local) != nullptr;
#endif
        return FormatRunTimestamp(ok ? &local : nullptr, GetCurrentProcessId());
    }();
    return stamp;
}

std::wstring GetComputerNameString() {
    wchar_t name[64] = {};
    DWORD size = 64;
    return GetComputerNameW(name, &size) ? std::wstring(name) : std::wstring();
}

// Creates each missing folder on the way; true when the folder is there.
bool MakeFolder(const std::wstring& folder) {
    for (size_t at = folder.find_first_of(L"\\/", 3); ; at = folder.find_first_of(L"\\/", at + 1)) {
        std::wstring part = folder.substr(0, at);
        if (!part.empty() && part.back() != L':' && !CreateDirectoryW(part.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            DWORD attributes = GetFileAttributesW(part.c_str());
            if (at == std::wstring::npos &&
                (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)))
                return false;
        }
        if (at == std::wstring::npos) break;
    }
    DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring RunLogPath(const std::wstring& folder) {
    if (folder.empty()) return GetModuleFileBaseName() + L"_" + GetRunTimestamp() + L".log";
    // One shared folder takes the logs of many PCs: each name says whose it is.
    std::wstring path = folder;
    if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path + GetModuleFileBaseName() + L"_" + GetComputerNameString() + L"_" + GetRunTimestamp() + L".log";
}

RunSummary& GetRunSummary() {
    static RunSummary summary;
    return summary;
}

std::wstring SummaryLine(const RunSummary& summary, int exitCode) {
    std::wstring line = L"Summary: verdict=" + (summary.verdict.empty() ? L"none" : summary.verdict) +
                        L" exit=" + std::to_wstring(exitCode);
    if (!summary.fields.empty()) line += L" " + summary.fields;
    return line;
}

// The run log's name as any program on the PC can open it: a name in the
// current directory gets that directory's path.
static std::wstring FullLogPath(const std::wstring& path) {
    const bool absolute = (path.size() > 1 && path[1] == L':') || path.rfind(L"\\\\", 0) == 0;
    if (absolute) return path;
    wchar_t current[MAX_PATH + 1] = {};
    DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, current);
    if (length < 2 || length > MAX_PATH) return path;
    std::wstring folder(current, length);
    // "\logs" is on the current directory's drive.
    if (path[0] == L'\\') return current[1] == L':' ? folder.substr(0, 2) + path : path;
    if (folder.back() != L'\\') folder += L'\\';
    return folder + path;
}

// The run log's full path, for the run's event also after a fault.
static std::wstring& RunLogFullPath() {
    static std::wstring path;
    return path;
}

void WriteFatalLines() {
    g_logFile.ReopenForAppend();
    g_console << ConsoleColor(12) << L"Fatal error occured, consult support." << ConsoleColor(7) << L"\r\n";
    LogLine(L"ERROR: ", L"Fatal error occured, consult support.");
    // A scan that ended in a fault is a PC whose state nobody knows: an error
    // event, "verdict=none exit=255". Its WARNING, if any, must not cost the
    // last line.
    if (GetRunSummary().scanned) {
        try {
            ReportRunEvent(L"", SummaryLine(RunSummary{L"", GetRunSummary().fields}, ExitFatal), RunLogFullPath());
        } catch (...) {
        }
    }
    LogLine(L"", L"End (crash)");
}

int RunEntryPoint(int argc, wchar_t** argv, RunFunction run) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring folder = LogFolderArgument(argc, argv);
    const std::wstring& logPath = RunLogFullPath() = FullLogPath(RunLogPath(folder));
    if ((!folder.empty() && !MakeFolder(folder)) || !g_logFile.Open(RunLogPath(folder))) {
        std::wprintf(L"Couldn't create log file!");
        if (!folder.empty()) std::wprintf(L"\nLog folder: %ls\n", folder.c_str());
        std::fflush(stdout);
        return ExitNoLog;
    }
    // The start and crash lines have no log to report a failure to: a refused
    // write there ends the run quietly with the fatal code.
    try {
        LogLine(L"", L"Begin");
    } catch (...) {
        return ExitFatal;
    }
    int exitCode = ExitFatal;
    bool crashed = false;
    {
        HardwareFaultGuard hardwareFaults;
        try {
            exitCode = run(argc, argv);
            if (exitCode == ExitRestart && !RestartSystem())
                g_console.ShowMessageBox(L"Restart Failed", L"Couldn't restart the system. Please restart manually.",
                                         MessageBoxButtons::Ok, MessageBoxSeverity::Error);
            const std::wstring summary = SummaryLine(GetRunSummary(), exitCode);
            // Before the summary line, which stays the last before "End".
            if (GetRunSummary().scanned) ReportRunEvent(GetRunSummary().verdict, summary, logPath);
            // One line a deployment tool can read, in the log and, when
            // output is redirected, on standard output.
            if (!GetRunSummary().verdict.empty() && DeploymentOptionsGiven(argc, argv)) {
                LogLine(L"INFO: ", summary);
                // On a line of its own: the progress row before it stays open.
                if (g_console.redirected) g_console << L"\r\n" << summary << L"\r\n";
            }
            LogLine(L"", L"End");
        } catch (...) {
            crashed = true;
        }
    }
    if (crashed) {
        try {
            WriteFatalLines();
        } catch (...) {
        }
        return ExitFatal;
    }
    return exitCode;
}
