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
    return listed_ + int(pulledDrives_.size());
}

// The machine's side: the Startup entries, the profile folders and the
// processes, each named as its part decided it for the clean.
namespace {

class StartupLister : public StartupActions {
public:
    explicit StartupLister(CleanContext& list) : list_(list) {}
    bool DeleteEntry(const StartupPlace& place, DWORD) override {
        list_.ListItem(L"Startup entry to delete: " + place.entry);
        list_.CountWouldKeep(1);
        return true;
    }
    // What stays unread or behind a link is the clean's to name.
    bool KeepEntry(const StartupPlace& place, const StartupKept& kept) override {
        if (kept.why == StartupKept::Why::Users || kept.why == StartupKept::Why::Unreadable)
            list_.ListKept(L"Startup entry kept, not the worm's: " + place.entry);
        return true;
    }

private:
    CleanContext& list_;
};

// A folder that stays is named once its files are.
class ProfileFolderLister : public ProfileFolderActions {
public:
    explicit ProfileFolderLister(CleanContext& list) : list_(list) {}
    bool KeepFolder(const std::wstring& directory, const ProfileFolderKept&) override {
        kept_ = directory;
        return true;
    }
    bool DeleteCopy(const std::wstring& path, bool) override {
        list_.ListItem(L"Script host copy to delete: " + path);
        list_.CountWouldKeep(1);
        return true;
    }
    bool DeleteScript(const std::wstring& path) override {
        list_.ListItem(L"Script to delete: " + path);
        list_.CountWouldKeep(1);
        return true;
    }
    bool DeleteFolder(const std::wstring& directory, const ProfileFolderContents& contents) override {
        list_.ListItem(L"Directory to delete: " + directory);
        list_.CountWouldKeep(int(contents.copies.size() + contents.scripts.size()));
        return true;
    }
    void FolderDone(const std::wstring&) override {
        if (!kept_.empty()) list_.ListKept(L"Folder kept: " + kept_);
        kept_.clear();
    }

private:
    CleanContext& list_;
    std::wstring kept_;
};

class ProcessLister : public ProcessActions {
public:
    explicit ProcessLister(CleanContext& list) : list_(list) {}
    void StopProcess(const WormProcess& process) override {
        list_.ListItem(L"Process to stop: " + ProcessText(process));
    }

private:
    CleanContext& list_;
};

}  // namespace

void JsDrovikCleaner::ListMachineArtefacts() {
    StartupLister startup(*this);
    startup_.Decide(startup);
    if (!profiles_.HasDirectories()) profiles_.Scan();
    ProfileFolderLister folders(*this);
    for (const std::wstring& directory : profiles_.Directories()) profiles_.DecideFolder(directory, folders);
    ProcessLister processes(*this);
    processes_.Decide(processes);
}

void JsDrovikCleaner::ListDrives() {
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
    // Every file a clean deletes is kept first.
    const std::wstring keeping =
        L"A clean would keep " + std::to_wstring(wouldKeep_) + L" files in the quarantine.";
    g_console << keeping << L"\r\n";
    LogLineStart(L"INFO: ") << keeping << L"\r\n";
    g_console << L"Items listed for cleaning: " << int32_t(listed_) << L". Nothing was changed." << L"\r\n";
    LogLineStart(L"INFO: ") << L"Items listed for cleaning: " << int32_t(listed_) << L". Nothing was changed."
                            << L"\r\n";
}

void JsDrovikCleaner::ListDrive(const std::wstring& root) {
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
            ListItem(L"Script directory to delete: " + directory);
        } else {
            if (contents.scripts.empty()) contents.scripts.push_back(scriptPath);
            for (const std::wstring& script : contents.scripts) ListItem(L"Script to delete: " + script);
        }
        wouldKeep_ += int(contents.scripts.size());
    }
    ListItem(L"Directory to remove when empty: " + TrashesOf(root));
}
