#include "app/EntryPoint.h"

#include <cstdio>
#include <cwchar>

#include "app/ExitCodes.h"
#include "app/Instance.h"
#include "app/FaultGuard.h"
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

std::wstring GetRunTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    bool ok = localtime_s(&local, &now) == 0;
#else
    bool ok = localtime_r(&now, &local) != nullptr;
#endif
    return FormatRunTimestamp(ok ? &local : nullptr, GetCurrentProcessId());
}

void WriteFatalLines() {
    g_logFile.ReopenForAppend();
    g_console << ConsoleColor(12) << L"Fatal error occured, consult support." << ConsoleColor(7) << L"\r\n";
    LogLine(L"ERROR: ", L"Fatal error occured, consult support.");
    LogLine(L"", L"End (crash)");
}

int RunEntryPoint(int argc, wchar_t** argv, RunFunction run) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring logName = GetModuleFileBaseName() + L"_" + GetRunTimestamp() + L".log";
    if (!g_logFile.Open(logName)) {
        std::wprintf(L"Couldn't create log file!");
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
