#include "app/RunEvent.h"

#include "log/LogFile.h"
#include "log/PrintableText.h"
#include "platform/PathServices.h"

const wchar_t kRunEventSource[] = L"DrovikCleaner";
const wchar_t kRunEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\DrovikCleaner";

namespace {

// The message file Windows' own eventcreate registers for the sources of
// scripts: each ID from 1 to 1000 shows its one string as it is. The exe is
// no place for one: it is run from shares and copies that are gone later,
// and the viewer would then show no text at all.
const wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

void Warn(const std::wstring& message) { LogLine(L"WARNING: ", message); }

bool SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size, LSTATUS* status) {
    *status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    return *status == ERROR_SUCCESS;
}

void RegisterSourceWhereMissing() {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunEventSourceKey, 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_SUCCESS) {
        RegCloseKey(key);
        return;
    }
    if (status != ERROR_FILE_NOT_FOUND) {
        Warn(L"Event source not checked: " + std::wstring(kRunEventSource) + L" (error " + std::to_wstring(status) +
             L")");
        return;
    }
    // Windows 2000 has no eventcreate: the event then goes without a message
    // file, and the viewer shows its string after a note that none is found.
    // Nothing to say in the log: every run there would say it.
    const std::wstring windir = GetEnvironmentVariableString(L"WINDIR");
    if (windir.empty() || GetFileAttributesW((windir + L"\\System32\\EventCreate.exe").c_str()) ==
                              INVALID_FILE_ATTRIBUTES)
        return;
    DWORD disposition = 0;
    status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS) {
        Warn(L"Event source not registered: " + std::wstring(kRunEventSource) + L" (error " +
             std::to_wstring(status) + L")");
        return;
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    const DWORD custom = 1;
    bool ok = SetValue(key, L"EventMessageFile", REG_EXPAND_SZ, kMessageFile, DWORD(sizeof(kMessageFile)), &status) &&
              SetValue(key, L"TypesSupported", REG_DWORD, &types, DWORD(sizeof(types)), &status) &&
              SetValue(key, L"CustomSource", REG_DWORD, &custom, DWORD(sizeof(custom)), &status);
    RegCloseKey(key);
    if (!ok) {
        Warn(L"Event source not fully registered: " + std::wstring(kRunEventSource) + L" (error " +
             std::to_wstring(status) + L")");
        return;
    }
    LogLine(L"INFO: ", L"Event source registered: " + std::wstring(kRunEventSource) + L" (message file " +
                           kMessageFile + L")");
}

}  // namespace

WORD RunEventType(const std::wstring& verdict) {
    if (verdict == L"removed" || verdict == L"not_found") return EVENTLOG_INFORMATION_TYPE;
    if (verdict == L"removed_restart_declined" || verdict == L"restart_needed" || verdict == L"restarting" ||
        verdict == L"declined" || verdict == L"listed")
        return EVENTLOG_WARNING_TYPE;
    return EVENTLOG_ERROR_TYPE;
}

DWORD RunEventId(WORD type) {
    return type == EVENTLOG_INFORMATION_TYPE ? 1 : type == EVENTLOG_WARNING_TYPE ? 2 : 3;
}

std::wstring RunEventText(const std::wstring& summaryLine, const std::wstring& logPath) {
    // The viewer and every tool that forwards events show the text as lines.
    return PrintableText(summaryLine) + L"\r\nRun log: " + PrintableText(logPath);
}

void ReportRunEvent(const std::wstring& verdict, const std::wstring& summaryLine, const std::wstring& logPath) {
    RegisterSourceWhereMissing();
    WORD type = RunEventType(verdict);
    // A profile left unsearched is no clean bill of health.
    if (type == EVENTLOG_INFORMATION_TYPE && summaryLine.find(L" unsearched=") != std::wstring::npos)
        type = EVENTLOG_WARNING_TYPE;
    const std::wstring text = RunEventText(summaryLine, logPath);
    LPCWSTR strings[1] = {text.c_str()};
    bool written = false;
    DWORD error = 0;
    HANDLE source = RegisterEventSourceW(nullptr, kRunEventSource);
    if (!source) {
        error = GetLastError();
    } else {
        written = ReportEventW(source, type, 0, RunEventId(type), nullptr, 1, 0, strings, nullptr) != FALSE;
        if (!written) error = GetLastError();
        DeregisterEventSource(source);
    }
    if (!written) Warn(L"Event not written to the Application event log (error " + std::to_wstring(error) + L")");
}
