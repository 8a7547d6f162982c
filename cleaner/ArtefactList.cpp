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

void JsDrovikCleaner::ListKept(const std::wstring& text) {
    g_console << text << L"\r\n";
    LogLineStart(L"INFO: ") << text << L"\r\n";
}

int JsDrovikCleaner::ListArtefacts() {
    listed_ = 0;
    wouldKeep_ = 0;
    // A drives-only run (Detect said so) has only its drives to list.
    if (!IsDrivesOnlyRun()) ListMachineArtefacts();
    ListDrives();
    // A drive that left before it was listed to the end may hold more: the
    // run is then no "not found".
    return listed_ + drives_.Result().drivesPulled;
}

void JsDrovikCleaner::ListMachineArtefacts() {
    for (const std::wstring& entry : StartupCandidates()) {
        DWORD attributes = GetFileAttributesW(entry.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (IsWormStartupEntry(entry, nullptr, &Profiles())) {
            ListItem(L"Startup entry to delete: " + entry);
            ++wouldKeep_;
        } else
            ListKept(L"Startup entry kept, not the worm's: " + entry);
    }
    if (maliciousDirectories.empty()) ScanProfiles();
    for (const std::wstring& directory : maliciousDirectories) ListProfileFolder(directory);
    for (const WormProcess& process : FindWormProcesses())
        ListItem(L"Process to stop: " + std::to_wstring(process.pid) + L" '" + process.image + L"'");
}

void JsDrovikCleaner::ListDrives() {
    drives_.ListVolumes();
    // Every file a clean deletes is kept first.
    const std::wstring keeping =
        L"A clean would keep " + std::to_wstring(wouldKeep_) + L" files in the quarantine.";
    g_console << keeping << L"\r\n";
    LogLineStart(L"INFO: ") << keeping << L"\r\n";
    g_console << L"Items listed for cleaning: " << int32_t(listed_) << L". Nothing was changed." << L"\r\n";
    LogLineStart(L"INFO: ") << L"Items listed for cleaning: " << int32_t(listed_) << L". Nothing was changed."
                            << L"\r\n";
}

void DriveSweeper::ListVolumes() {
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
}

void DriveSweeper::List(const std::wstring& text) {
    context_.ListItem(text);
    ++drive_.listed;
}

void DriveSweeper::ListDrive(const std::wstring& root) {
    // The cleaning walk in list mode: it names each shortcut and item, and
    // picks the script directory as a clean would.
    std::vector<std::wstring> scriptPaths;
    WalkDrive(root, scriptPaths, nullptr);
    for (const std::wstring& scriptPath : scriptPaths) {
        // As the clean will: the directory goes whole only when it holds the
        // worm's scripts alone; otherwise only the scripts go.
        const std::wstring directory = GetParentDirectory(scriptPath);
        ScriptDirectoryContents contents = ReadScriptDirectory(directory);
        if (contents.listed && !contents.others) {
            List(L"Script directory to delete: " + directory);
        } else {
            if (contents.scripts.empty()) contents.scripts.push_back(scriptPath);
            for (const std::wstring& script : contents.scripts) List(L"Script to delete: " + script);
        }
        context_.CountWouldKeep(int(contents.scripts.size()));
    }
    List(L"Directory to remove when empty: " + TrashesOf(root));
}
