// The clean's side of the profile folders' decision: each action the
// decision hands on (ProfileCleaner::DecideFolder) carried out. Every file is
// kept in the quarantine before it goes, and goes by its own handle inside
// held folders; what cannot go now is marked for deletion at restart, or
// counted as left.
#include <algorithm>

#include "cleaner/HeldRemoval.h"
#include "cleaner/ProfileCleaner.h"
#include "cleaner/WormRules.h"
#include "log/LogFile.h"
#include "log/Logger.h"
#include "platform/DirWalker.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"

namespace {

// What the worm sets on its files; a delete clears them first.
constexpr DWORD kWormAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

}  // namespace

class ProfileFolderExecutor : public ProfileFolderActions {
public:
    explicit ProfileFolderExecutor(ProfileCleaner& cleaner) : cleaner_(cleaner), context_(cleaner.context_) {}

    bool KeepFolder(const std::wstring& directory, const ProfileFolderKept& kept) override;
    bool DeleteCopy(const std::wstring& path, bool inKnownFolder) override;
    bool DeleteScript(const std::wstring& path) override;
    bool DeleteFolder(const std::wstring& directory, const ProfileFolderContents& contents) override;

private:
    // The steps of DeleteFolder.
    bool DeleteEntryByEntry(const std::wstring& directory, const std::wstring& bare);
    bool KeepEveryFile(const ProfileFolderContents& contents, std::vector<std::wstring>& kept);
    bool RemoveEmptiedFolder(const std::wstring& bare);

    // Kept in the quarantine, then deleted (or marked for deletion at restart).
    bool DeleteProfileFile(const std::wstring& path, KeptKind kind);
    bool RemoveProfileFile(const std::wstring& path);  // already kept
    // Each by its handle (DeleteKeptFile); false, each counted as left, when one is not the file kept.
    bool DeleteKeptFiles(const std::vector<std::wstring>& kept);
    KeptKind ProfileFileKind(const std::wstring& path) const;
    bool DeleteOrMarkAtRestart(const std::wstring& path);
    // A delete's outcome settled: true when the path is gone or marked for
    // deletion at restart, false when it stays for good.
    bool GoneOrMarked(KeptDelete outcome, const std::wstring& path);
    bool MarkForDeletionAtRestart(const std::wstring& path);

    ProfileCleaner& cleaner_;
    CleanContext& context_;
};

bool ProfileFolderExecutor::KeepFolder(const std::wstring& directory, const ProfileFolderKept& kept) {
    switch (kept.why) {
    case ProfileFolderKept::Why::Link:
        LogLineStart(L"WARNING: ") << L"A link, not deleted: " << directory << L"\r\n";
        ++cleaner_.itemsLeft_;
        return false;
    case ProfileFolderKept::Why::Known:
        return true;
    case ProfileFolderKept::Why::Unlisted:
        // Unlisted, the folder may hold anything, the copy found in it
        // included: nothing in it is touched, and the next run decides.
        LogLineStart(L"ERROR: ") << L"KWTWOUL04: " << directory << L" (could not be listed, nothing in it deleted)"
                                 << L"\r\n";
        cleaner_.itemsLeft_ += int(std::max<size_t>(kept.recorded, 1));
        return false;
    case ProfileFolderKept::Why::Users:
        LogLineStart(L"WARNING: ") << L"Folder kept, it holds " << kept.holds << L": " << directory << L"\r\n";
        return true;
    }
    return false;
}

bool ProfileFolderExecutor::DeleteCopy(const std::wstring& path, bool inKnownFolder) {
    if (!DeleteProfileFile(path, KeptKind::ScriptHostCopy)) return false;
    if (inKnownFolder)
        LogLineStart(L"WARNING: ") << L"Known folder kept, only the script host copy deleted: " << path << L"\r\n";
    else
        LogLineStart(L"INFO: ") << L"Script host copy deleted: " << path << L"\r\n";
    return true;
}

bool ProfileFolderExecutor::DeleteScript(const std::wstring& path) {
    if (!DeleteProfileFile(path, KeptKind::WormScript)) return false;
    LogLineStart(L"INFO: ") << L"Worm script deleted: " << path << L"\r\n";
    return true;
}

bool ProfileFolderExecutor::DeleteFolder(const std::wstring& directory, const ProfileFolderContents& contents) {
    const std::wstring bare = WithoutTrailingBackslashes(directory, 3);
    if (!contents.links.empty()) return DeleteEntryByEntry(directory, bare);
    // The folder goes whole only once each of its files is kept; otherwise
    // the kept ones go one by one, and the folder stays with the rest.
    std::vector<std::wstring> kept;
    if (!KeepEveryFile(contents, kept)) return false;
    // Each file first by its own handle, as the bytes kept for it: the
    // folder swapped meanwhile would otherwise go with files never kept.
    if (!DeleteKeptFiles(kept)) return false;
    return RemoveEmptiedFolder(bare);
}

// Entry by entry, each link as the link itself, never its target.
bool ProfileFolderExecutor::DeleteEntryByEntry(const std::wstring& directory, const std::wstring& bare) {
    LogLineStart(L"INFO: ") << L"Worm directory holds a link, deleted entry by entry: " << directory << L"\r\n";
    if (!DeleteOrMarkAtRestart(bare)) ++cleaner_.itemsLeft_;
    return GetFileAttributesW(bare.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool ProfileFolderExecutor::KeepEveryFile(const ProfileFolderContents& contents, std::vector<std::wstring>& kept) {
    bool allKept = true;
    for (const auto* list : {&contents.copies, &contents.scripts})
        for (const std::wstring& path : *list)
            if (context_.KeepFile(path, list == &contents.copies ? KeptKind::ScriptHostCopy : KeptKind::WormScript))
                kept.push_back(path);
            else
                allKept = false;
    if (allKept) return true;
    for (const std::wstring& path : kept) RemoveProfileFile(path);
    cleaner_.itemsLeft_ += int(contents.copies.size() + contents.scripts.size() - kept.size());
    return false;
}

// Emptied, the folder goes by its own handle, opened as itself in its held
// parent: a link swapped in for it is never followed, and nothing that came
// in meanwhile goes with it unkept.
bool ProfileFolderExecutor::RemoveEmptiedFolder(const std::wstring& bare) {
    DWORD code = 0;
    switch (RemoveFolderByHandle(bare, &code)) {
    case KeptDelete::Deleted:
        return true;
    case KeptDelete::Refused:
        // Named by the removal; whatever stands there now stays.
        ++cleaner_.itemsLeft_;
        return false;
    case KeptDelete::Missing:
        code = ERROR_FILE_NOT_FOUND;
        break;
    case KeptDelete::Failed:
        break;
    }
    LogLineStart(L"ERROR: ") << L"KWTWOUL03: error=" << LogHex(4, uint64_t(code)) << L"\r\n";
    if (!DeleteOrMarkAtRestart(bare)) ++cleaner_.itemsLeft_;
    return false;
}

bool ProfileFolderExecutor::MarkForDeletionAtRestart(const std::wstring& path) {
    // No restart of this system deletes anything of a Windows that is not running.
    if (IsOfflineRun()) {
        LogLineStart(L"ERROR: ") << L"KWTMDR02: cannot be deleted, and a Windows that is not running marks nothing "
                                    L"for its restart: "
                                 << path << L"\r\n";
        return false;
    }
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        LogLineStart(L"INFO: ") << L"Marked for deletion at restart: " << path << L"\r\n";
        ++cleaner_.markedAtRestart_;
        return true;
    }
    DWORD code = GetLastError();
    LogLineStart(L"ERROR: ") << L"KWTMDR01: " << path << L" error=" << LogHex(4, uint64_t(code)) << L"\r\n";
    return false;
}

// What the folder's removal left: each file and directory that can go now
// goes, the rest is marked for deletion at the next restart, files before
// the directories that hold them. False when something stays for good.
bool ProfileFolderExecutor::DeleteOrMarkAtRestart(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (IsNotFoundError(code)) return true;
        // Nothing is marked that was not kept first.
        if (!context_.KeepFile(path, ProfileFileKind(path))) return false;
        return MarkForDeletionAtRestart(path);
    }
    bool complete = true;
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && !link) {
        // Listed by its held handle: a link swapped in for it is never
        // entered. One not listed is still tried below: only an empty
        // folder can be removed.
        std::vector<std::wstring> names;
        std::wstring why;
        const HeldListing listing =
            ListHeldDirectory(path, [&names](const DirWalkerEntry& entry) { names.push_back(entry.path); }, &why);
        if (listing == HeldListing::Refused) {
            LogLine(L"ERROR: ", L"Not deleted, " + why + L": " + path);
            return false;
        }
        for (const std::wstring& name : names)
            if (!DeleteOrMarkAtRestart(name)) complete = false;
    }
    // A file is kept before it goes or is marked; one that cannot be kept
    // stays. A link holds no bytes of its own: it goes as the link, never
    // its target, and nothing is kept of it.
    if (!directory && !link) {
        if (!context_.KeepFile(path, ProfileFileKind(path))) return false;
        return GoneOrMarked(DeleteKeptFile(context_.Keeper(), path, kWormAttributes), path) && complete;
    }
    // An emptied folder: its attributes cleared and itself removed through
    // its own handle, opened as itself in its held parent.
    if (directory && !link) return GoneOrMarked(RemoveFolderByHandle(path), path) && complete;
    // A link: as itself, opened in its held folder, never what it leads to.
    return GoneOrMarked(DeleteLinkItself(path, L"Link deleted, nothing of it to keep: "), path) && complete;
}

bool ProfileFolderExecutor::GoneOrMarked(KeptDelete outcome, const std::wstring& path) {
    switch (outcome) {
    case KeptDelete::Deleted:
    case KeptDelete::Missing:
        return true;
    case KeptDelete::Refused:
        return false;
    case KeptDelete::Failed:
        break;
    }
    return MarkForDeletionAtRestart(path);
}

// A copy or script of the worm: read-only, hidden and system are cleared
// first, as the worm sets them. False when it is not gone now; what cannot
// be deleted is marked for deletion at restart, or counted as left.
bool ProfileFolderExecutor::DeleteProfileFile(const std::wstring& path, KeptKind kind) {
    const bool missing = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
                         IsNotFoundError(GetLastError());
    if (!missing && !context_.KeepFile(path, kind)) {
        ++cleaner_.itemsLeft_;
        return false;
    }
    return RemoveProfileFile(path);
}

KeptKind ProfileFolderExecutor::ProfileFileKind(const std::wstring& path) const {
    for (const auto& folder : cleaner_.scriptHostCopies_)
        if (folder.second.count(path)) return KeptKind::ScriptHostCopy;
    return IsWormScriptName(GetFileNamePart(path)) ? KeptKind::WormScript : KeptKind::WormFolderFile;
}

bool ProfileFolderExecutor::RemoveProfileFile(const std::wstring& path) {
    // Through the kept file itself, inside held folders: a folder swapped
    // for a link since it was kept aims the delete nowhere else.
    const KeptDelete outcome = DeleteKeptFile(context_.Keeper(), path, kWormAttributes);
    if (!GoneOrMarked(outcome, path)) ++cleaner_.itemsLeft_;
    return outcome == KeptDelete::Deleted || outcome == KeptDelete::Missing;
}

bool ProfileFolderExecutor::DeleteKeptFiles(const std::vector<std::wstring>& kept) {
    int refused = 0;
    for (const std::wstring& path : kept)
        if (DeleteKeptFile(context_.Keeper(), path, kWormAttributes) == KeptDelete::Refused) ++refused;
    cleaner_.itemsLeft_ += refused;
    return refused == 0;
}

bool ProfileCleaner::RemoveMaliciousDirectories() {
    ScanOnce();
    if (!HasDirectories()) {
        LogLineStart(L"INFO: ") << L"No sign of malicious user profile directory." << L"\r\n";
        return true;
    }
    // Every directory is attempted: a failure with one must not leave the
    // worm in the next.
    ProfileFolderExecutor executor(*this);
    bool all = true;
    for (const std::wstring& directory : Directories())
        if (DecideFolder(directory, executor))
            ++dirsRemoved_;
        else
            all = false;
    if (all) LogLineStart(L"INFO: ") << L"Malicious directories had been cleaned." << L"\r\n";
    return all;
}
