#include "quarantine/QuarantineDelete.h"

#include <cwctype>
#include <memory>
#include <vector>

#include "hash/HandleSha1.h"
#include "log/LogFile.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/ScopedHandle.h"
#include "platform/HeldFolders.h"

using namespace held;

namespace {

// What a file's own attributes may be set to by its handle.
constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | 0x100 /* temporary */ | 0x2000 /* not content indexed */;

KeptDelete Refuse(const std::wstring& why, const std::wstring& path) {
    LogLine(L"ERROR: ", L"Not deleted, " + why + L": " + path);
    SetLastError(ERROR_ACCESS_DENIED);
    return KeptDelete::Refused;
}

KeptDelete Fail(DWORD error) {
    SetLastError(error);
    return IsNotFoundError(error) ? KeptDelete::Missing : KeptDelete::Failed;
}

// Attributes are the file's, not its name's: a file with more names (a hard
// link the worm made to a system file) keeps them on every other name. What
// was cleared for the delete is set back on the handle before it is closed;
// the name goes with the close.
KeptDelete DeleteOpened(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info, DWORD clear, const std::wstring& path) {
    const bool clearing = (info.dwFileAttributes & clear) != 0;
    const DWORD own = info.dwFileAttributes & kSettable;
    if (clearing) {
        const NTSTATUS set = SetAttributesOf(file, own & ~clear);
        if (set < 0) return Fail(ErrorOf(set));
    }
    const NTSTATUS deleted = DeleteByHandle(file);
    const NTSTATUS back = clearing ? SetAttributesOf(file, own) : 0;
    if (deleted < 0) return Fail(ErrorOf(deleted));  // left as it was found
    if (back < 0 && info.nNumberOfLinks > 1)
        LogLine(L"WARNING: ", L"Deleted, but its other names keep the file with attributes " +
                                  LogHex(8, own & ~clear).GetText() + L" instead of " + LogHex(8, own).GetText() +
                                  L" (error " + std::to_wstring(ErrorOf(back)) + L"): " + path);
    return KeptDelete::Deleted;
}

// The opened name's own information, when it is a plain file; otherwise
// false, with the failure or the refusal in `result`.
bool OpenedPlainFile(HANDLE file, const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info, KeptDelete* result) {
    if (!GetFileInformationByHandle(file, info)) {
        *result = Fail(GetLastError());
        return false;
    }
    if (info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        *result = Refuse(L"a link stands at its name", path);
        return false;
    }
    return true;
}

// A path that names no drive (a share): by its path, as it was kept, then
// by the handle opened there.
// Shared for reading alone by the caller's open: no one writes it, renames
// it or deletes it between the check of its bytes and its delete.
KeptDelete DeleteIfKept(QuarantineKeeper& keeper, HANDLE file, const std::wstring& path, DWORD clear) {
    BY_HANDLE_FILE_INFORMATION info;
    KeptDelete refused;
    if (!OpenedPlainFile(file, path, &info, &refused)) return refused;
    uint64_t size = 0;
    std::wstring sha1;
    if (!hash::Sha1OfHandle(file, &size, &sha1)) return Fail(GetLastError());
    // Nothing goes that the quarantine does not hold.
    if (!keeper.HoldsKept(path, size, sha1)) return Refuse(L"it is not the file kept in the quarantine", path);
    const KeptDelete result = DeleteOpened(file, info, clear, path);
    if (result == KeptDelete::Deleted) keeper.ForgetDeleted(path, size, sha1);
    return result;
}

// A path with no drive to hold folders from (a share): opened by its path,
// and still only the bytes kept for it go.
KeptDelete DeleteByPath(QuarantineKeeper& keeper, const std::wstring& path, DWORD clear) {
    HANDLE opened = CreateFileW(LongPath(path).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return Fail(GetLastError());
    const ScopedHandle file(opened);
    return DeleteIfKept(keeper, file.get(), path, clear);
}

}  // namespace

KeptDelete DeleteOpenedFile(HANDLE file, DWORD clear, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return Fail(GetLastError());
    return DeleteOpened(file, info, clear, path);
}

KeptDelete DeleteKeptOpened(QuarantineKeeper& keeper, const OpenedFile& opened, const std::wstring& path,
                            DWORD clear) {
    // Nothing goes before its copy and its line are durable.
    if (keeper.HasUnflushed()) keeper.Flush();
    // Read again from its start, each read saying where (no seek first).
    uint64_t size = 0;
    std::wstring sha1;
    if (!hash::Sha1OfWholeFile(opened.handle, &size, &sha1)) return Fail(GetLastError());
    // Nothing goes that the quarantine does not hold.
    if (!keeper.HoldsKept(path, size, sha1)) return Refuse(L"it is not the file kept in the quarantine", path);
    const KeptDelete result = DeleteOpened(opened.handle, opened.info, clear, path);
    if (result == KeptDelete::Deleted) keeper.ForgetDeleted(path, size, sha1);
    return result;
}

KeptDelete DeleteKeptFile(QuarantineKeeper& keeper, const std::wstring& path, DWORD clear) {
    // Nothing goes before its copy and its line are durable.
    if (keeper.HasUnflushed()) keeper.Flush();
    std::wstring root;
    std::vector<std::wstring> names;
    if (!SplitDrivePath(path, &root, &names)) return DeleteByPath(keeper, path, clear);
    const std::wstring leaf = names.back();
    names.pop_back();
    HeldWay way(root, names);
    std::wstring why;
    const HeldWay::Step step = way.Hold(false, &why);
    if (step == HeldWay::Step::Missing) return Fail(ERROR_PATH_NOT_FOUND);
    // A folder that cannot be held now (held by another program) is no sign
    // of a swap: the caller may still mark the file for restart.
    if (step == HeldWay::Step::Refused && way.Error()) return Fail(way.Error());
    if (step == HeldWay::Step::Refused) return Refuse(why, path);
    // Shared for reading alone: no one writes it, renames it or deletes it
    // between the check of its bytes and its delete.
    HANDLE opened = nullptr;
    const NTSTATUS status = OpenIn(way.Last(), leaf, GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                   kOpen, kNonDirectoryFile | kOpenReparsePoint, &opened);
    if (status == kIsADirectory) return Refuse(L"a folder stands at its name", path);
    if (status < 0) return Fail(ErrorOf(status));
    const ScopedHandle file(opened);
    return DeleteIfKept(keeper, file.get(), path, clear);
}
