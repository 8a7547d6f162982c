// The list-only run: everything a clean would act on, named on the console
// and in the run log, with nothing changed on disk.
#include "cleaner/DriveActions.h"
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

// The drive sweep's actions, named (DriveActions: the walk decides them).
void DriveLister::List(const std::wstring& text) {
    context_.ListItem(text);
    ++listed_;
}

// As the clean takes the chain, named and not changed: an item that is
// itself a worm shortcut is read where it lies now, in .Trashes.
DriveActions::Restored DriveLister::RestoreItem(Shortcut& shortcut) {
    Restored restored;
    restored.attributes =
        shortcut.named ? GetFileAttributesW(LongPath(shortcut.hidden).c_str()) : INVALID_FILE_ATTRIBUTES;
    // A link is not moved, nor an item where something stands in its place:
    // the clean leaves it hidden, and its shortcut with it to name it.
    if (restored.attributes != INVALID_FILE_ATTRIBUTES &&
        ((restored.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
         GetFileAttributesW(LongPath(shortcut.target).c_str()) != INVALID_FILE_ATTRIBUTES)) {
        context_.ListKept(L"Shortcut kept, its item stays in .Trashes: " + shortcut.lnk + L" ('" + shortcut.hidden +
                          L"' cannot go to '" + shortcut.target + L"')");
        restored.outcome = RestoreOutcome::Left;
        return restored;
    }
    List(L"Shortcut to delete: " + shortcut.lnk);
    context_.CountWouldKeep(1);
    if (restored.attributes == INVALID_FILE_ATTRIBUTES) return restored;
    List(L"Item to restore: '" + shortcut.hidden + L"' to '" + shortcut.target + L"'");
    restored.outcome = RestoreOutcome::Moved;
    restored.wormShortcut = IsWormShortcutFile(shortcut.hidden);
    restored.now = shortcut.hidden;
    return restored;
}

bool DriveLister::RestoreHiddenShortcut(const std::wstring& hidden, const std::wstring& place, bool taken) {
    if (taken) {
        context_.ListKept(L"Item stays in .Trashes: '" + hidden + L"' cannot go to '" + place + L"'");
        return false;
    }
    List(L"Item to restore: '" + hidden + L"' to '" + place + L"'");
    return true;
}

bool DriveLister::DeleteScripts(const std::wstring& script, const ScriptFolderPlan& plan) {
    std::vector<std::wstring> scripts = plan.contents.scripts;
    if (plan.whole) {
        List(L"Script directory to delete: " + plan.directory);
    } else {
        if (scripts.empty()) scripts.push_back(script);
        for (const std::wstring& each : scripts) List(L"Script to delete: " + each);
    }
    context_.CountWouldKeep(int(scripts.size()));
    return true;
}

void DriveLister::RemoveTrashesWhenEmpty(const std::wstring& trashes) {
    List(L"Directory to remove when empty: " + trashes);
}
