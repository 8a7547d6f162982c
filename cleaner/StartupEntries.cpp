// The worm's fake "Windows Explorer.lnk" in a Startup folder: recognised by
// name and place alone.
#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"

std::vector<std::wstring> StartupEntryCandidates() {
    const std::wstring profile = GetEnvironmentVariableString(L"USERPROFILE");
    const std::wstring systemDrive = GetEnvironmentVariableString(L"SYSTEMDRIVE");
    const std::wstring name = L"Windows Explorer.lnk";
    return {
        systemDrive + L"\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name,
        profile + L"\\Start Menu\\Programs\\Startup\\" + name,
        profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name,
    };
}

bool JsDrovikCleaner::ProcessStartupEntries(bool detectOnly) {
    int deleted = 0;
    for (const std::wstring& candidate : StartupEntryCandidates()) {
        DWORD attributes = GetFileAttributesW(candidate.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (detectOnly) {
            LogLineStart(L"INFO: ") << L"Found fake Windows Explorer startup entry: " << candidate << L"\r\n";
            return true;
        }
        if (DeleteFileW(candidate.c_str())) {
            LogLineStart(L"INFO: ") << L"Fake Windows Explorer startup entry deleted: " << candidate << L"\r\n";
            ++deleted;
        } else {
            LogLineStart(L"INFO: ") << L"KWTCODEFL01: " << candidate << L"\r\n";
        }
    }
    return !detectOnly && deleted != 0;
}
