// The worm's shortcuts and script on a drive, and the restoration of the
// item a shortcut stands in for.
#include <cstring>
#include <memory>

#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "platform/HeldFolders.h"
#include "platform/PathServices.h"
#include "streams/RawFile.h"

namespace {

constexpr size_t kFirstRead = 4096;

// A name the drive cannot hold is no item of it either.
bool IsMissing(DWORD error) { return IsNotFoundError(error) || error == ERROR_INVALID_NAME; }

}  // namespace

HeldMove MoveHeldItem(const std::wstring& from, const std::wstring& to, bool makeVisible, DWORD* attributes) {
    // Opened as itself in its held folder, with that folder and every one
    // above it held: a link swapped in anywhere on the way refuses the
    // move, and what moves is what was opened.
    held::HeldItem item(from);
    std::wstring why;
    const held::HeldWay::Step step =
        item.Open(DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, 0, &why);
    if (step == held::HeldWay::Step::Missing) return HeldMove::Missing;
    if (step == held::HeldWay::Step::Refused) {
        LogLine(L"ERROR: ", L"Not moved, " + why);
        return item.Error() ? HeldMove::Failed : HeldMove::Refused;
    }
    std::wstring root;
    std::vector<std::wstring> names;
    if (!held::SplitDrivePath(to, &root, &names)) return HeldMove::Failed;
    const std::wstring leaf = names.back();
    names.pop_back();
    held::HeldWay destination(root, names);
    const held::HeldWay::Step place = destination.Hold(false, &why);
    if (place == held::HeldWay::Step::Missing) return HeldMove::Failed;
    if (place == held::HeldWay::Step::Refused) {
        LogLine(L"ERROR: ", L"Not moved, " + why);
        return destination.Error() ? HeldMove::Failed : HeldMove::Refused;
    }
    const DWORD was = item.Info().dwFileAttributes;
    if (attributes) *attributes = was;
    // A folder is made visible before it moves: once moved, nothing would
    // tell a later run to do it. On its handle: never on what a link leads to.
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | 0x2000 /* not content indexed */;
    const DWORD clear = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    if (makeVisible && (was & FILE_ATTRIBUTE_DIRECTORY) && (was & clear)) {
        if (held::SetAttributesOf(item.Handle(), was & kSettable & ~clear) < 0) return HeldMove::Failed;
    }
    const NTSTATUS renamed = held::RenameInto(item.Handle(), destination.Last(), leaf);
    if (renamed >= 0) return HeldMove::Moved;
    if (renamed == held::kNameCollision) return HeldMove::Taken;
    SetLastError(held::ErrorOf(renamed));
    return HeldMove::Failed;
}

bool IsMaliciousShortcut(const DirWalkerEntry& entry, bool* unread) {
    if (unread) *unread = false;
    // The extension is "lnk" exactly when the path ends in ".lnk"; read in
    // place, as this runs for every file of a drive.
    const std::wstring& path = entry.path;
    if (path.size() < 4 || path[path.size() - 4] != L'.') return false;
    for (size_t i = 0; i < 3; ++i) {
        wchar_t c = path[path.size() - 3 + i];
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
        if (c != L"lnk"[i]) return false;
    }

    // The search's own size spares the open of a file too short to pass
    // the header test.
    if (entry.size <= kShellLinkPrefixSize) return false;

    const std::wstring openPath = LongPath(entry.path);
    RawFile file(~uint64_t(0), FileOpenParams{openPath.c_str(), FileOpenMode::Read});
    if (file.GetError()) {
        LogLine(L"ERROR: ", L"KWTIIBLF01: " + entry.path);
        if (unread) *unread = true;
        return false;
    }
    // Nearly every link fits the first read, on the stack as the 768-byte
    // read was; only a longer link reads on into a heap buffer, so the sweep
    // pays nothing per link for the larger limit.
    unsigned char first[kFirstRead];
    uint32_t got = file.Read(first, uint32_t(kFirstRead));
    if (got == streams::kFailed) {
        // Unread, a worm shortcut would pass for a user's file and the drive for clean.
        LogLine(L"ERROR: ", L"KWTIIBLF01: " + entry.path);
        if (unread) *unread = true;
        return false;
    }
    if (!StartsAsShellLink(first, got)) return false;
    const unsigned char* head = first;
    std::unique_ptr<unsigned char[]> whole;
    if (got == kFirstRead) {
        whole.reset(new unsigned char[kWormShortcutHeadLimit]);
        std::memcpy(whole.get(), first, got);
        uint32_t more = file.Read(whole.get() + got, uint32_t(kWormShortcutHeadLimit - got));
        if (more == streams::kFailed) {
            LogLine(L"ERROR: ", L"KWTIIBLF01: " + entry.path);
            if (unread) *unread = true;
            return false;
        }
        got += more;
        head = whole.get();
    }
    return IsWormShortcutHead(head, got);
}

bool RestoreShortcutTarget(const std::wstring& lnkPath, RestoreOutcome* outcome, DWORD* movedAttributes,
                           const std::function<bool(const std::wstring&)>& keep,
                           const std::function<bool(const std::wstring&)>& remove) {
    RestoreOutcome ignored;
    RestoreOutcome& result = outcome ? *outcome : ignored;
    result = RestoreOutcome::Left;
    LogLine(L"INFO: ", L"Processing file: '" + lnkPath + L"'");
    std::wstring hiddenPath, targetPath;
    if (!ShortcutItemPaths(lnkPath, hiddenPath, targetPath)) {
        LogLine(L"ERROR: ", L"KWTDBF01: " + lnkPath);
        return false;
    }

    DWORD hiddenAttributes = GetFileAttributesW(LongPath(hiddenPath).c_str());
    DWORD hiddenError = hiddenAttributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    // A shortcut named only ".lnk" would name .Trashes itself or its own
    // directory: there is no item of the user's to bring back.
    bool named = targetPath.back() != L'\\';
    const std::wstring moveFailed = L"KWTDBF02: a='" + hiddenPath + L"', b='" + targetPath + L"'";
    // The shortcut is the only record of where a hidden item belongs: it goes
    // only once the item is back or missing, so that a run that fails here
    // can be finished by the next one.
    if (named && hiddenAttributes == INVALID_FILE_ATTRIBUTES && !IsMissing(hiddenError)) {
        LogLine(L"ERROR: ", moveFailed);
        return false;
    }
    // The item itself a junction or link: the worm moves real files and
    // folders, and a move or attribute change would act on what it leads to.
    // Nothing is touched, and the shortcut stays to name it.
    if (named && hiddenAttributes != INVALID_FILE_ATTRIBUTES && (hiddenAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        LogLine(L"ERROR: ", moveFailed);
        return true;
    }
    if (named && hiddenAttributes != INVALID_FILE_ATTRIBUTES) {
        bool wasDirectory = (hiddenAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        LogLine(L"INFO: ", L"Cleaning: '" + hiddenPath + L"' with the: '" + targetPath + L"'");
        DWORD opened = hiddenAttributes;
        const HeldMove move = MoveHeldItem(hiddenPath, targetPath, wasDirectory, &opened);
        if (move != HeldMove::Moved) {
            LogLine(L"ERROR: ", moveFailed);
            // Kept out by what stands in its place, or by a link on the way,
            // the item stays in .Trashes; its shortcut stays too and keeps
            // claiming it, or a later run would take a numbered folder of the
            // user's for the worm's script directory. A move that failed
            // otherwise ends the drive's walk.
            if (move == HeldMove::Taken || move == HeldMove::Refused) return true;
            return GetFileAttributesW(LongPath(targetPath).c_str()) != INVALID_FILE_ATTRIBUTES;
        }
        result = RestoreOutcome::Moved;
        if (movedAttributes) *movedAttributes = opened;
    } else {
        result = RestoreOutcome::Missing;
    }
    // Not kept, not deleted: the shortcut stays, and the walk goes on.
    if (keep && !keep(lnkPath)) return true;
    if (remove ? !remove(lnkPath) : !DeleteFileW(LongPath(lnkPath).c_str())) {
        LogLine(L"ERROR: ", L"KWTDBF03: " + lnkPath);
        return false;
    }
    return true;
}
