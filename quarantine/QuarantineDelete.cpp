#include "quarantine/QuarantineDelete.h"

#include <cwctype>
#include <memory>
#include <vector>

#include "hash/Sha1.h"
#include "log/LogFile.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/HeldFolders.h"

using namespace held;

namespace {

// What a file's own attributes may be set to by its handle.
constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | 0x100 /* temporary */ | 0x2000 /* not content indexed */;

bool IsMissingError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::wstring Folded(const std::wstring& path) { return FoldedName(path); }

bool HashOf(HANDLE file, uint64_t* size, std::wstring* sha1) {
    constexpr DWORD kChunk = 64 * 1024;
    hash::Sha1 sha;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    *size = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.get(), kChunk, &got, nullptr)) return false;
        if (got == 0) break;
        sha.Update(buffer.get(), got);
        *size += got;
    }
    uint8_t digest[hash::Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    *sha1 = DigestToHex(digest);
    return true;
}

KeptDelete Refuse(const std::wstring& why, const std::wstring& path) {
    LogLine(L"ERROR: ", L"Not deleted, " + why + L": " + path);
    SetLastError(ERROR_ACCESS_DENIED);
    return KeptDelete::Refused;
}

KeptDelete Fail(DWORD error) {
    SetLastError(error);
    return IsMissingError(error) ? KeptDelete::Missing : KeptDelete::Failed;
}

// A path that names no drive (a share): by its path, as it was kept.
KeptDelete DeleteByPath(const std::wstring& path, DWORD clear) {
    const std::wstring name = LongPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(GetLastError());
    if (attributes & clear) SetFileAttributesW(name.c_str(), attributes & ~clear);
    return DeleteFileW(name.c_str()) ? KeptDelete::Deleted : Fail(GetLastError());
}

}  // namespace

bool QuarantineKeeper::HoldsKept(const std::wstring& path, uint64_t size, const std::wstring& sha1) const {
    const auto found = index_.find(Folded(path));
    if (found == index_.end()) return false;
    for (const Entry& entry : found->second)
        if (entry.size == size && entry.sha1 == sha1) return true;
    return false;
}

bool QuarantineKeeper::KeptFromFolder(const std::wstring& folder, bool (*accept)(const std::wstring& path)) {
    if (!indexed_) LoadIndex();
    const std::wstring prefix = Folded(folder) + L"\\";
    for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        if (it->first.find(L'\\', prefix.size()) == std::wstring::npos && accept(it->first)) return true;
    return false;
}

KeptDelete DeleteKeptFile(const QuarantineKeeper& keeper, const std::wstring& path, DWORD clear) {
    std::wstring root;
    std::vector<std::wstring> names;
    if (!SplitDrivePath(path, &root, &names)) return DeleteByPath(path, clear);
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
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } file{opened};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.h, &info)) return Fail(GetLastError());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return Refuse(L"a link stands at its name", path);
    uint64_t size = 0;
    std::wstring sha1;
    if (!HashOf(file.h, &size, &sha1)) return Fail(GetLastError());
    // Nothing goes that the quarantine does not hold.
    if (!keeper.HoldsKept(path, size, sha1)) return Refuse(L"it is not the file kept in the quarantine", path);
    if (info.dwFileAttributes & clear) {
        const NTSTATUS set = SetAttributesOf(file.h, info.dwFileAttributes & kSettable & ~clear);
        if (set < 0) return Fail(ErrorOf(set));
    }
    const NTSTATUS deleted = DeleteByHandle(file.h);
    if (deleted < 0) {
        // Left as it was found.
        if (info.dwFileAttributes & clear) SetAttributesOf(file.h, info.dwFileAttributes & kSettable);
        return Fail(ErrorOf(deleted));
    }
    return KeptDelete::Deleted;
}
