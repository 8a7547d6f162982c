// The list-only run: everything a clean would act on, named on the console
// and in the run log, with nothing changed on disk.
#include "cleaner/JsDrovikCleaner.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"

void JsDrovikCleaner::ListItem(const std::wstring& text) {
    g_console << text << L"\r\n";
    LogLineStart(L"INFO: ") << text << L"\r\n";
    ++listed_;
}

int JsDrovikCleaner::ListArtefacts() {
    listed_ = 0;
    for (const std::wstring& entry : StartupEntryCandidates()) {
        DWORD attributes = GetFileAttributesW(entry.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            ListItem(L"Startup entry to delete: " + entry);
    }
    if (maliciousDirectories.empty()) {
        uint32_t depth = 0;
        FindScriptHostCopy(GetEnvironmentVariableString(L"USERPROFILE"), depth, 1);
        depth = 0;
        FindScriptHostCopy(GetEnvironmentVariableString(L"APPDATA"), depth, 1);
    }
    for (const std::wstring& directory : maliciousDirectories) ListItem(L"Directory to delete: " + directory);
    for (const WormProcess& process : FindWormProcesses())
        ListItem(L"Process to stop: " + std::to_wstring(process.pid) + L" '" + process.image + L"'");
    // The sweep picks the drives a clean would walk; in list mode it hands
    // each one to ListDrive instead of cleaning it.
    listOnly_ = true;
    try {
        SweepVolumes(false);
    } catch (...) {
        listOnly_ = false;
        throw;
    }
    listOnly_ = false;
    g_console << L"Items listed for cleaning: " << int32_t(listed_) << L". Nothing was changed." << L"\r\n";
    LogLineStart(L"INFO: ") << L"Items listed for cleaning: " << int32_t(listed_) << L". Nothing was changed."
                            << L"\r\n";
    return listed_;
}

void JsDrovikCleaner::ListDrive(const std::wstring& root) {
    std::wstring scriptPath;
    ListWalk(root, scriptPath);
    if (!scriptPath.empty()) ListItem(L"Script directory to delete: " + GetParentDirectory(scriptPath));
    ListItem(L"Directory to remove when empty: " + root + L".Trashes");
}

void JsDrovikCleaner::ListWalk(const std::wstring& directory, std::wstring& scriptPath) {
    DirWalker walker;
    if (walker.Init(directory) != 0) return;
    DirWalkerIterator end = walker.end();
    for (DirWalkerIterator it = walker.begin(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) continue;
        if (entry.isDirectory) {
            std::wstring name = GetFileNamePart(entry.path);
            if (!(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && name != L"." && name != L"..")
                ListWalk(entry.path, scriptPath);
        } else if (IsMaliciousShortcut(entry)) {
            ListItem(L"Shortcut to delete: " + entry.path);
            std::wstring hidden, target;
            if (ShortcutItemPaths(entry.path, hidden, target) &&
                GetFileAttributesW(hidden.c_str()) != INVALID_FILE_ATTRIBUTES)
                ListItem(L"Item to restore: '" + hidden + L"' to '" + target + L"'");
        } else if (scriptPath.empty() && IsWormScript(entry.path)) {
            scriptPath = entry.path;
        }
    }
}
