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
#include "log/PrintableText.h"

std::wstring GetComputerNameString() {
    wchar_t name[64] = {};
    DWORD size = 64;
    return GetComputerNameW(name, &size) ? std::wstring(name) : std::wstring();
}

namespace {

bool IsSeparator(const std::wstring& path, size_t at) {
    return at < path.size() && (path[at] == L'\\' || path[at] == L'/');
}

// Where the folders a run may make begin: past a drive ("E:", "E:\\"), a
// root separator, a "\\?\" prefix, or the server and share of a UNC path;
// 0 for a relative path.
size_t RootLength(const std::wstring& path) {
    size_t at = 0;
    bool unc = false;
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        at = 4;
        const wchar_t* prefix = L"unc\\";
        size_t i = 0;
        for (; prefix[i] && at + i < path.size(); ++i) {
            wchar_t c = path[at + i];
            if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
            if (c != prefix[i]) break;
        }
        if (!prefix[i]) {
            at += i;
            unc = true;
        }
    } else if (IsSeparator(path, 0) && IsSeparator(path, 1)) {
        at = 2;
        unc = true;
    }
    if (unc) {
        for (int part = 0; part < 2; ++part) {
            while (at < path.size() && !IsSeparator(path, at)) ++at;
            if (at < path.size()) ++at;
        }
        return at;
    }
    if (at + 1 < path.size() && path[at + 1] == L':') at += 2;
    while (IsSeparator(path, at)) ++at;
    return at;
}

bool IsFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Makes each missing folder on the way, relative or absolute. A step that
// fails is passed over (a share's folder may exist and refuse a query): only
// whether the whole folder stands at the end counts.
bool MakeFolder(const std::wstring& folder) {
    for (size_t at = RootLength(folder); at < folder.size();) {
        size_t end = folder.find_first_of(L"\\/", at);
        if (end == std::wstring::npos) end = folder.size();
        if (end > at) CreateDirectoryW(folder.substr(0, end).c_str(), nullptr);
        at = end + 1;
    }
    return IsFolder(folder);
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
    const std::wstring logPath = RunLogPath(folder);
    if ((!folder.empty() && !MakeFolder(folder)) || !g_logFile.OpenNew(logPath)) {
        // Redirected output takes its bytes as they are; a console, the
        // runtime's line ends.
        const wchar_t* end = g_console.redirected ? L"\r\n" : L"\n";
        std::wstring text = L"Couldn't create log file!";
        if (!folder.empty()) text += end + (L"Log folder: " + PrintableText(folder)) + end;
        if (g_console.redirected)
            WriteStandardOutput(text);
        else
            std::wprintf(L"%ls", text.c_str());
        std::fflush(stdout);
        return ExitNoLog;
    }
    // The event names the file the run really logs to, under its full path.
    RunLogFullPath() = FullLogPath(g_logFile.Name());
    // The start and crash lines have no log to report a failure to: a refused
    // write there ends the run quietly with the fatal code.
    try {
        LogLine(L"", L"Begin");
        // Two runs in one second with one process id (a clock reset at every
        // boot), or a name planted beforehand: the run logs beside it.
        if (g_logFile.Name() != logPath) {
            const std::wstring taken = L"Something already stands at the run log's name " + logPath +
                                       L", this run logs to: " + g_logFile.Name();
            g_console << taken << L"\r\n";
            LogLine(L"WARNING: ", taken);
        }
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
            if (GetRunSummary().scanned) ReportRunEvent(GetRunSummary().verdict, summary, RunLogFullPath());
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
