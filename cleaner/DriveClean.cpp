// The clean's actions on a drive, as the walk hands them over
// (DriveActions): each item restored by handles, each worm file kept in the
// quarantine before it is deleted, and what stayed recorded for the verdict.
#include <set>

#include "cleaner/DriveActions.h"
#include "log/LogFile.h"
#include "platform/HeldFolders.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "quarantine/QuarantineDelete.h"

namespace {

// The folders between .Trashes and a hidden item, such as E:\.Trashes\a and
// E:\.Trashes\a\b for E:\.Trashes\a\b\c.
void AddFoldersOnTheWay(const std::wstring& hidden, std::set<std::wstring>& folders) {
    const size_t first = TrashesPathOf(DriveRootOf(hidden), std::wstring()).size();
    for (size_t slash = hidden.find(L'\\', first); slash != std::wstring::npos; slash = hidden.find(L'\\', slash + 1))
        folders.insert(hidden.substr(0, slash));
}

// Its read-only and hidden attributes cleared on its handle, its other
// attributes kept.
bool MakeHeldFolderVisible(const std::wstring& path) {
    held::HeldItem folder(path);
    std::wstring why;
    const held::HeldWay::Step step =
        folder.Open(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, held::kDirectoryFile, &why);
    if (step == held::HeldWay::Step::Refused && !folder.Error()) LogLine(L"ERROR: ", L"Not changed, " + why);
    if (step != held::HeldWay::Step::Held) return false;
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | 0x2000 /* not content indexed */;
    const DWORD was = folder.Info().dwFileAttributes;
    if (!(was & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN))) return true;
    return held::SetAttributesOf(folder.Handle(),
                                 was & kSettable & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) >= 0;
}

}  // namespace

DriveActions::Restored DriveExecutor::RestoreItem(Shortcut& shortcut) {
    DriveSweeper::DriveWalkRecord& record = sweeper_.walkRecord_;
    Restored restored;
    RestoreOutcome outcome = RestoreOutcome::Missing;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;  // the moved item's: a move keeps them
    bool notKept = false;
    std::unique_ptr<OpenedFile> held = std::move(shortcut.opened);
    // Kept from the bytes the walk read through its handle, and deleted
    // through that handle once its batch is durable.
    bool done = RestoreHeldShortcutTarget(
        shortcut.lnk, shortcut.folder, *sweeper_.heldWays_, &outcome, &attributes,
        [this, &notKept, &held](const std::wstring& path) {
            notKept = !sweeper_.shortcutBatch_->Keep(path, KeptKind::WormShortcut, held.get());
            return !notKept;
        },
        // Deleted once its batch is durable; only a shortcut whose item
        // came back, or was missing, gets here.
        [this, &held](const std::wstring& path) {
            sweeper_.shortcutBatch_->Delete(
                path, 0,
                [this](const std::wstring& shortcutPath, bool kept, KeptDelete outcome) {
                    if (!kept) {
                        sweeper_.walkRecord_.notKept = true;
                    } else if (outcome == KeptDelete::Deleted) {
                        ++sweeper_.drive_.done.shortcutsDeleted;
                    } else {
                        LogLine(L"ERROR: ", L"KWTDBF03: " + shortcutPath);
                        sweeper_.walkRecord_.deleteFailed = true;
                    }
                },
                std::move(held));
            return true;
        });
    held.reset();
    if (notKept) record.notKept = true;
    if (outcome == RestoreOutcome::Moved) ++sweeper_.drive_.done.itemsRestored;
    if (outcome == RestoreOutcome::Left) {
        record.itemLeft = true;
        record.left.insert(FoldedName(shortcut.hidden));
    } else if (shortcut.named) {
        AddFoldersOnTheWay(shortcut.hidden, record.emptied);
    }
    // A batch's delete failed (this shortcut's or an earlier one's): the walk stops.
    if (record.deleteFailed) done = false;
    restored.goOn = done;
    restored.outcome = outcome;
    restored.attributes = attributes;
    if (!done || outcome != RestoreOutcome::Moved) return restored;
    // The item came back into the shortcut's own held folder: judged
    // there, opened once for its own keep and delete.
    const std::wstring& target = shortcut.target;
    restored.wormShortcut =
        shortcut.folder
            ? IsShortcutName(target) && attributes != INVALID_FILE_ATTRIBUTES &&
                  !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                  IsMaliciousShortcut(DirWalkerEntry{target, false, true, attributes, ~uint64_t(0), shortcut.folder},
                                      nullptr, &restored.opened)
            : IsWormShortcutFile(target);
    restored.now = target;
    return restored;
}

bool DriveExecutor::RestoreHiddenShortcut(const std::wstring& hidden, const std::wstring& place, bool taken) {
    DriveSweeper::DriveWalkRecord& record = sweeper_.walkRecord_;
    if (GetFileAttributesW(LongPath(hidden).c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    LogLine(L"INFO: ", L"Cleaning: '" + hidden + L"' with the: '" + place + L"'");
    const HeldMove move = taken ? HeldMove::Taken : MoveHeldItem(hidden, place, false, nullptr);
    if (move != HeldMove::Moved) {
        LogLine(L"ERROR: ", L"KWTDBF02: a='" + hidden + L"', b='" + place + L"'");
        if (move == HeldMove::Refused) record.refused = true;
        record.itemLeft = true;
        record.left.insert(FoldedName(hidden));
        return false;
    }
    AddFoldersOnTheWay(hidden, record.emptied);
    return true;
}

// Moved with an item, it is read again where it came to.
bool DriveExecutor::StillWormShortcut(const std::wstring& now) { return IsWormShortcutFile(now); }

// A file that went back with the user's item is not the worm's; one that
// only could not be asked about still is.
bool DriveExecutor::ScriptStays(const std::wstring& script) {
    return !(GetFileAttributesW(LongPath(script).c_str()) == INVALID_FILE_ATTRIBUTES &&
             IsNotFoundError(GetLastError()));
}

void DriveExecutor::ScriptFound(const std::wstring& script) {
    LogLine(L"INFO: ", L"Malware's infectious file: " + script);
}

// Only the files the worm-script pattern names are deleted; the folder goes
// only when nothing else is left in it. False when a worm script, or the
// worm's emptied folder, stays.
bool DriveExecutor::DeleteScripts(const std::wstring& scriptPath, const ScriptFolderPlan& plan) {
    const std::wstring& directory = plan.directory;
    const ScriptDirectoryContents& contents = plan.contents;
    // Not seen whole, the folder may hold anything: left as it is, its
    // script still tells the next run whose it is.
    if (!contents.listed) {
        LogLine(L"INFO: ", L"Couldn't clean drovik's script directory: " + scriptPath);
        return false;
    }
    // Every script is kept first; one that cannot be kept stays, and with it
    // the directory.
    std::set<std::wstring> notKept;
    for (const std::wstring& script : contents.scripts)
        if (!sweeper_.context_.KeepFile(script, KeptKind::WormScript)) notKept.insert(script);
    // Holding worm scripts alone (no link, no folder), the directory goes
    // whole. Each script first by its own handle, as the bytes kept for it:
    // the folder swapped for a link meanwhile would otherwise take files
    // never kept. (A clean cut short just after leaves the empty folder.)
    if (plan.whole && notKept.empty()) {
        bool refused = false;
        for (const std::wstring& script : contents.scripts)
            if (DeleteKeptFile(sweeper_.context_.Keeper(), script, FILE_ATTRIBUTE_READONLY) == KeptDelete::Refused)
                refused = true;
        // Emptied so, the folder goes by its handle, opened as itself in its
        // held folder: never what a link swapped in for it leads to.
        const std::wstring folder = WithoutTrailingBackslashes(directory, 3);
        if (!refused && RemoveHeldFolder(folder) == FolderRemoval::Removed) {
            sweeper_.drive_.done.scriptsDeleted += int(contents.scripts.size());
            LogLine(L"INFO: ", L"Drovik's script directory cleaned.");
            return true;
        }
        LogLine(L"INFO: ", L"Couldn't clean drovik's script directory: " + scriptPath);
        return false;
    }
    bool deleted = contents.listed && notKept.empty();
    for (const std::wstring& script : contents.scripts) {
        if (notKept.count(script)) continue;
        if (DeleteKeptFile(sweeper_.context_.Keeper(), script, FILE_ATTRIBUTE_READONLY) == KeptDelete::Deleted)
            ++sweeper_.drive_.done.scriptsDeleted;
        else
            deleted = false;
    }
    if (deleted) {
        LogLine(L"WARNING: ", L"Drovik's script directory kept, it holds files that are not the worm's: " + directory);
        return true;
    }
    LogLine(L"INFO: ", L"Couldn't clean drovik's script directory: " + scriptPath);
    return false;
}

void DriveExecutor::RemoveTrashesWhenEmpty(const std::wstring& trashes) {
    if (sweeper_.walkRecord_.notKept) {
        // A worm shortcut that stays, its item back, is found again only on a
        // drive that still has .Trashes: left as it is, emptied or not, the
        // next run finishes the job.
        LogLine(L"WARNING: ", L"Trashes directory kept, a worm shortcut stays: " + trashes);
    } else {
        const FolderRemoval removal = RemoveHeldFolder(trashes);
        if (removal == FolderRemoval::Removed) {
            LogLine(L"INFO: ", L"Directory removed: '" + trashes + L"'");
        } else if (removal == FolderRemoval::Refused) {
            sweeper_.walkRecord_.refused = true;
        } else {
            // Refused for another reason than what it holds: named as a failure.
            if (removal == FolderRemoval::Failed) LogLine(L"ERROR: ", L"KWTREF01: " + trashes);
            if (removal != FolderRemoval::Missing) MakeHeldFolderVisible(trashes);
            LogLine(L"WARNING: ", L"Trashes directory not empty. Most likely the user had got such dir before infection");
        }
    }
}
