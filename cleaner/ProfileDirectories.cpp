// User-profile malicious directories: the worm keeps its script host copy in
// a directory of its own directly below the profile or the roaming
// application-data directory.
#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"

bool JsDrovikCleaner::FindScriptHostCopy(const std::wstring& directory, uint32_t& depth, uint32_t maxDepth) {
    if (directory.empty()) return false;
    DirWalker walker;
    if (walker.Init(directory) != 0) return false;
    DirWalkerIterator end = walker.end();
    for (DirWalkerIterator it = walker.begin(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) continue;
        if (entry.isDirectory) {
            std::wstring name = GetFileNamePart(entry.path);
            if (name == L"." || name == L"..") continue;
            if (maxDepth != 0 && depth < maxDepth) {
                ++depth;
                bool found = FindScriptHostCopy(entry.path, depth, maxDepth);
                --depth;
                if (found) return true;
            }
        } else if (depth > 0 && IsScriptHostCopy(entry)) {
            return true;
        }
    }
    return false;
}

bool JsDrovikCleaner::RemoveMaliciousDirectories() {
    if (maliciousDirectories.empty()) {
        uint32_t depth = 0;
        FindScriptHostCopy(GetEnvironmentVariableString(L"USERPROFILE"), depth, 1);
        depth = 0;
        FindScriptHostCopy(GetEnvironmentVariableString(L"APPDATA"), depth, 1);
        if (maliciousDirectories.empty()) {
            LogLineStart(L"INFO: ")
                      << L"No sign of malicious user profile directory." << L"\r\n";
            return true;
        }
    }
    for (const std::wstring& directory : maliciousDirectories) {
        int code = 0;
        if (!ShellDeletePath(directory, &code)) {
            LogLineStart(L"ERROR: ") << L"KWTWOUL03: error="
                      << LogHex(4, uint64_t(int64_t(code))) << L"\r\n";
            return false;
        }
    }
    LogLineStart(L"INFO: ") << L"Malicious directories had been cleaned." << L"\r\n";
    return true;
}
