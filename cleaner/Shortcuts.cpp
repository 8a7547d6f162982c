// The worm's shortcuts and script on a drive, and the restoration of the
// item a shortcut stands in for.
#include <cstring>
#include <memory>

#include "cleaner/Shortcuts.h"
#include "cleaner/ShellLink.h"
#include "cleaner/WormRules.h"
#include "log/LogFile.h"
#include "platform/HeldFolders.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "streams/RawFile.h"

namespace {

constexpr size_t kFirstRead = 4096;

}  // namespace

namespace {

// The item opened (`was` its attributes) renamed by its handle into the
// held `destination` as `leaf`, never over anything; a folder made visible
// first on its handle (once moved, nothing would tell a later run to do it).
HeldMove RenameOpenedItem(HANDLE item, DWORD was, HANDLE destination, const std::wstring& leaf, bool makeVisible) {
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | 0x2000 /* not content indexed */;
    const DWORD clear = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    if (makeVisible && (was & FILE_ATTRIBUTE_DIRECTORY) && (was & clear)) {
        if (held::SetAttributesOf(item, was & kSettable & ~clear) < 0) return HeldMove::Failed;
    }
    const NTSTATUS renamed = held::RenameInto(item, destination, leaf);
    if (renamed >= 0) return HeldMove::Moved;
    if (renamed == held::kNameCollision) return HeldMove::Taken;
    SetLastError(held::ErrorOf(renamed));
    return HeldMove::Failed;
}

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
    return RenameOpenedItem(item.Handle(), was, destination.Last(), leaf, makeVisible);
}

namespace {

bool HasLnkExtension(const std::wstring& path) {
    if (path.size() < 4 || path[path.size() - 4] != L'.') return false;
    for (size_t i = 0; i < 3; ++i) {
        wchar_t c = path[path.size() - 3 + i];
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
        if (c != L"lnk"[i]) return false;
    }
    return true;
}

bool Unread(const std::wstring& path, bool* unread) {
    LogLine(L"ERROR: ", L"KWTIIBLF01: " + path);
    if (unread) *unread = true;
    return false;
}

// Opened by its name in the folder the walk holds, the size the search
// reported telling how much to read: one open, one read, no look at the
// file's status (a file that grew since reads on). With `opened`, it is
// opened to be deleted later through the same handle and read whole.
bool JudgeInFolder(const DirWalkerEntry& entry, bool* unread, std::unique_ptr<OpenedFile>* opened) {
    const std::wstring name = GetFileNamePart(entry.path);
    HANDLE file = nullptr;
    NTSTATUS status = -1;
    bool deletable = false;
    if (opened) {
        // Shared for reading alone: no one writes, renames or deletes it
        // between its copy and its delete. One a user's program holds for
        // writing is judged all the same, and kept by its path.
        status = held::OpenIn(entry.folder, name, GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                              held::kOpen, held::kNonDirectoryFile | held::kOpenReparsePoint, &file);
        deletable = status >= 0;
    }
    if (!deletable)
        status = held::OpenIn(entry.folder, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              held::kOpen, held::kNonDirectoryFile | held::kOpenReparsePoint, &file);
    if (status < 0) return Unread(entry.path, unread);
    struct Closer {
        HANDLE h;
        ~Closer() {
            if (h) CloseHandle(h);
        }
    } closer{file};
    // Wine opens a Linux link as what it leads to: its name tells.
    if (!held::OpensLinksAsThemselves()) {
        const DWORD named = GetFileAttributesW(LongPath(entry.path).c_str());
        if (named == INVALID_FILE_ATTRIBUTES || (named & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return false;
    }
    // The search's size and one more byte: a read that comes back short is
    // the whole file, without a read at its end.
    const size_t want = entry.size < kWormShortcutHeadLimit ? size_t(entry.size) + 1 : kWormShortcutHeadLimit;
    unsigned char first[kFirstRead];
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* buffer = first;
    if (want > kFirstRead) {
        heap.reset(new unsigned char[kWormShortcutHeadLimit]);
        buffer = heap.get();
    }
    DWORD got = 0;
    if (!ReadFile(file, buffer, DWORD(want), &got, nullptr)) return Unread(entry.path, unread);
    bool whole = got < want;
    if (!whole && want < kWormShortcutHeadLimit) {
        // Grown since it was listed: the head reads on to its limit.
        if (!heap) {
            heap.reset(new unsigned char[kWormShortcutHeadLimit]);
            std::memcpy(heap.get(), first, got);
            buffer = heap.get();
        }
        DWORD more = 0;
        if (!ReadFile(file, buffer + got, DWORD(kWormShortcutHeadLimit - got), &more, nullptr)) return Unread(entry.path, unread);
        whole = more < kWormShortcutHeadLimit - got;
        got += more;
    }
    if (!IsWormShortcutHead(buffer, got)) return false;
    if (opened && deletable && whole) {
        auto held = std::make_unique<OpenedFile>();
        // What the kept record says of it (attributes, times) is the
        // search's, as listed just before the open; the bytes are the handle's.
        bool known = false;
        if (entry.record) {
            held->info.dwFileAttributes = entry.record->dwFileAttributes;
            held->info.ftCreationTime = entry.record->ftCreationTime;
            held->info.ftLastAccessTime = entry.record->ftLastAccessTime;
            held->info.ftLastWriteTime = entry.record->ftLastWriteTime;
            held->info.nFileSizeHigh = DWORD(uint64_t(got) >> 32);
            held->info.nFileSizeLow = DWORD(got);
            held->info.nNumberOfLinks = 0;  // not known from a search: nothing here asks
            known = true;
        } else {
            known = GetFileInformationByHandle(file, &held->info) != 0;
        }
        if (known && !(held->info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
            held->bytes.assign(buffer, buffer + got);
            held->handle = file;
            closer.h = nullptr;
            *opened = std::move(held);
        }
    }
    return true;
}

}  // namespace

bool IsMaliciousShortcut(const DirWalkerEntry& entry, bool* unread, std::unique_ptr<OpenedFile>* opened) {
    if (unread) *unread = false;
    if (opened) opened->reset();
    // The extension is "lnk" exactly when the path ends in ".lnk"; read in
    // place, as this runs for every file of a drive.
    if (!HasLnkExtension(entry.path)) return false;

    // The search's own size spares the open of a file too short to pass
    // the header test.
    if (entry.size <= kShellLinkPrefixSize) return false;
    if (entry.folder) return JudgeInFolder(entry, unread, opened);

    const std::wstring openPath = LongPath(entry.path);
    RawFile file(~uint64_t(0), FileOpenParams{openPath.c_str(), FileOpenMode::Read});
    if (file.GetError()) return Unread(entry.path, unread);
    // Nearly every link fits the first read, on the stack as the 768-byte
    // read was; only a longer link reads on into a heap buffer, so the sweep
    // pays nothing per link for the larger limit.
    unsigned char first[kFirstRead];
    uint32_t got = file.Read(first, uint32_t(kFirstRead));
    // Unread, a worm shortcut would pass for a user's file and the drive for clean.
    if (got == streams::kFailed) return Unread(entry.path, unread);
    if (!StartsAsShellLink(first, got)) return false;
    const unsigned char* head = first;
    std::unique_ptr<unsigned char[]> whole;
    if (got == kFirstRead) {
        whole.reset(new unsigned char[kWormShortcutHeadLimit]);
        std::memcpy(whole.get(), first, got);
        uint32_t more = file.Read(whole.get() + got, uint32_t(kWormShortcutHeadLimit - got));
        if (more == streams::kFailed) return Unread(entry.path, unread);
        got += more;
        head = whole.get();
    }
    return IsWormShortcutHead(head, got);
}

namespace {

// The hidden item of a shortcut the walk holds, looked at and moved by
// handles: its folder held once for many (`ways`), the item opened as
// itself in it, renamed into the shortcut's own held folder. Missing when
// it is not there; what HeldMove says otherwise. `attributes` gets the
// item's as it was opened.
enum class HeldLook { Missing, Link, Failed, Refused, Opened };

HeldLook OpenHiddenItem(held::HeldWayCache& ways, const std::wstring& hiddenPath, HANDLE* item, DWORD* attributes) {
    *item = nullptr;
    std::wstring why;
    DWORD error = 0;
    HANDLE folder = nullptr;
    const held::HeldWay::Step step = ways.Hold(GetParentDirectory(hiddenPath), &folder, &why, &error);
    if (step == held::HeldWay::Step::Missing) return HeldLook::Missing;
    if (step == held::HeldWay::Step::Refused) {
        if (error) {
            SetLastError(error);
            return HeldLook::Failed;
        }
        LogLine(L"ERROR: ", L"Not moved, " + why);
        return HeldLook::Refused;
    }
    auto open = [&] {
        return held::OpenIn(folder, GetFileNamePart(hiddenPath),
                            DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, held::kOpen,
                            held::kOpenReparsePoint | held::kBackupIntent, item);
    };
    NTSTATUS status = open();
    // A folder kept held inside the item (for an item of an earlier shortcut)
    // keeps it from moving: let go, and asked again.
    if (status == held::kSharingViolation) {
        ways.Forget(hiddenPath);
        if (ways.Hold(GetParentDirectory(hiddenPath), &folder, &why, &error) != held::HeldWay::Step::Held) {
            SetLastError(error ? error : DWORD(ERROR_SHARING_VIOLATION));
            return HeldLook::Failed;
        }
        status = open();
    }
    if (status == held::kNameNotFound || status == held::kPathNotFound) return HeldLook::Missing;
    if (status < 0) {
        SetLastError(held::ErrorOf(status));
        return HeldLook::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(*item, &info)) {
        const DWORD failed = GetLastError();
        CloseHandle(*item);
        *item = nullptr;
        SetLastError(failed);
        return HeldLook::Failed;
    }
    *attributes = info.dwFileAttributes;
    // Wine opens a Linux link as its target: the name shows it.
    if (!held::OpensLinksAsThemselves()) {
        const DWORD named = GetFileAttributesW(LongPath(hiddenPath).c_str());
        if (named != INVALID_FILE_ATTRIBUTES) *attributes |= named & FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? HeldLook::Link : HeldLook::Opened;
}

}  // namespace

bool RestoreHeldShortcutTarget(const std::wstring& lnkPath, HANDLE lnkFolder, held::HeldWayCache& ways,
                               RestoreOutcome* outcome, DWORD* movedAttributes,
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
    const bool named = targetPath.back() != L'\\';
    const std::wstring moveFailed = L"KWTDBF02: a='" + hiddenPath + L"', b='" + targetPath + L"'";
    HANDLE item = nullptr;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    const HeldLook look = named ? OpenHiddenItem(ways, hiddenPath, &item, &attributes) : HeldLook::Missing;
    struct Closer {
        HANDLE h;
        ~Closer() {
            if (h) CloseHandle(h);
        }
    } closer{item};
    // The shortcut is the only record of where a hidden item belongs: it
    // goes only once the item is back or missing. The item a link: nothing
    // is touched, and the shortcut stays to name it. One that cannot be
    // looked at ends the drive's walk; one a link on its way keeps out
    // stays, with its shortcut.
    if (look == HeldLook::Failed) {
        LogLine(L"ERROR: ", moveFailed);
        return false;
    }
    if (look == HeldLook::Link || look == HeldLook::Refused) {
        LogLine(L"ERROR: ", moveFailed);
        return true;
    }
    if (look == HeldLook::Opened) {
        const bool wasDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        LogLine(L"INFO: ", L"Cleaning: '" + hiddenPath + L"' with the: '" + targetPath + L"'");
        HANDLE destination = lnkFolder;
        HeldMove move = HeldMove::Failed;
        if (!destination) {
            std::wstring why;
            DWORD error = 0;
            const held::HeldWay::Step step = ways.Hold(GetParentDirectory(targetPath), &destination, &why, &error);
            if (step == held::HeldWay::Step::Refused && !error) {
                LogLine(L"ERROR: ", L"Not moved, " + why);
                move = HeldMove::Refused;
            }
            if (step != held::HeldWay::Step::Held) destination = nullptr;
        }
        if (destination) move = RenameOpenedItem(item, attributes, destination, GetFileNamePart(targetPath), wasDirectory);
        if (move != HeldMove::Moved) {
            LogLine(L"ERROR: ", moveFailed);
            if (move == HeldMove::Taken || move == HeldMove::Refused) return true;
            return GetFileAttributesW(LongPath(targetPath).c_str()) != INVALID_FILE_ATTRIBUTES;
        }
        // A folder moved takes every folder inside it along: none of them is
        // where a kept way says any more.
        if (wasDirectory) ways.Forget(hiddenPath);
        result = RestoreOutcome::Moved;
        if (movedAttributes) *movedAttributes = attributes;
    } else {
        result = RestoreOutcome::Missing;
    }
    if (keep && !keep(lnkPath)) return true;
    if (remove ? !remove(lnkPath) : !DeleteFileW(LongPath(lnkPath).c_str())) {
        LogLine(L"ERROR: ", L"KWTDBF03: " + lnkPath);
        return false;
    }
    return true;
}

// The shortcut's folder and the item's held through a cache of its own, for
// this one shortcut: the held restore, without a walk around it.
bool RestoreShortcutTarget(const std::wstring& lnkPath, RestoreOutcome* outcome, DWORD* movedAttributes,
                           const std::function<bool(const std::wstring&)>& keep,
                           const std::function<bool(const std::wstring&)>& remove) {
    held::HeldWayCache ways;
    return RestoreHeldShortcutTarget(lnkPath, nullptr, ways, outcome, movedAttributes, keep, remove);
}

bool IsShortcutName(const std::wstring& path) {
    return path.size() >= 4 && SameName(path.substr(path.size() - 4), L".lnk");
}

bool IsShortcutFile(const std::wstring& path) {
    if (!IsShortcutName(path)) return false;
    DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool IsWormShortcutFile(const std::wstring& path) {
    return IsShortcutFile(path) && IsMaliciousShortcut(DirWalkerEntry{path, false, true});
}
