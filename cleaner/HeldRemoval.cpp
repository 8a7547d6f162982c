// What the clean removes without keeping it, each by its own handle inside
// held folders: a link as itself (a link holds no bytes of its own), and an
// emptied folder.
#include "cleaner/HeldRemoval.h"

#include "log/LogFile.h"
#include "platform/DirWalker.h"
#include "platform/HeldFolders.h"
#include "platform/PathServices.h"

// A link as itself, opened in its held folder: never what it leads to.
KeptDelete DeleteLinkItself(const std::wstring& path, const wchar_t* deleted) {
    std::wstring root;
    std::vector<std::wstring> names;
    if (!held::SplitDrivePath(path, &root, &names)) {
        LogLine(L"ERROR: ", L"Not deleted, a link on no drive letter: " + path);
        return KeptDelete::Refused;
    }
    const std::wstring leaf = names.back();
    names.pop_back();
    held::HeldWay way(root, names);
    std::wstring why;
    if (way.Hold(false, &why) != held::HeldWay::Step::Held) {
        LogLine(L"ERROR: ", L"Not deleted, " + (why.empty() ? std::wstring(L"its folder is gone") : why) + L": " + path);
        return KeptDelete::Refused;
    }
    // By name in the held folder, first: Wine opens a Linux link as its
    // target, whatever the open asks.
    const DWORD byName = GetFileAttributesW(LongPath(way.Folder() + leaf).c_str());
    if (byName == INVALID_FILE_ATTRIBUTES) return KeptDelete::Missing;
    if (!(byName & FILE_ATTRIBUTE_REPARSE_POINT)) {
        LogLine(L"ERROR: ", L"Not deleted, it is no longer a link: " + path);
        return KeptDelete::Refused;
    }
    HANDLE opened = nullptr;
    const NTSTATUS status = held::OpenIn(way.Last(), leaf, DELETE | FILE_READ_ATTRIBUTES, 0, held::kOpen,
                                         held::kOpenReparsePoint, &opened);
    if (status < 0) return KeptDelete::Failed;
    BY_HANDLE_FILE_INFORMATION info;
    const bool isLink = GetFileInformationByHandle(opened, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // A handle that is not the link's (Wine opens a Linux link as its
    // target) would delete the target: nothing is deleted through it.
    const NTSTATUS gone = isLink ? held::DeleteByHandle(opened) : NTSTATUS(-1);
    CloseHandle(opened);
    if (!isLink) {
        LogLine(L"ERROR: ", L"Not deleted, the link cannot be opened as itself: " + path);
        return KeptDelete::Refused;
    }
    if (gone < 0) return KeptDelete::Failed;
    LogLine(L"INFO: ", deleted + path);
    return KeptDelete::Deleted;
}

KeptDelete RemoveFolderByHandle(const std::wstring& path, DWORD* error) {
    DWORD ignored = 0;
    DWORD& why = error ? *error : ignored;
    why = 0;
    std::wstring root;
    std::vector<std::wstring> names;
    const std::wstring bare = WithoutTrailingBackslashes(path, 3);
    if (!held::SplitDrivePath(bare, &root, &names)) {
        if (RemoveDirectoryW(bare.c_str())) return KeptDelete::Deleted;
        why = GetLastError();
        return KeptDelete::Failed;
    }
    const std::wstring leaf = names.back();
    names.pop_back();
    held::HeldWay way(root, names);
    std::wstring refused;
    const held::HeldWay::Step step = way.Hold(false, &refused);
    if (step == held::HeldWay::Step::Missing) return KeptDelete::Missing;
    if (step == held::HeldWay::Step::Refused) {
        if ((why = way.Error()) != 0) return KeptDelete::Failed;
        LogLine(L"ERROR: ", L"Not deleted, " + refused + L": " + path);
        return KeptDelete::Refused;
    }
    // By name first: Wine opens a Linux link as its target.
    const DWORD byName = GetFileAttributesW(LongPath(way.Folder() + leaf).c_str());
    if (byName == INVALID_FILE_ATTRIBUTES) {
        why = GetLastError();
        if (IsNotFoundError(why)) return KeptDelete::Missing;
        if (why == 0) why = ERROR_GEN_FAILURE;
        return KeptDelete::Failed;
    }
    if ((byName & FILE_ATTRIBUTE_REPARSE_POINT) || !(byName & FILE_ATTRIBUTE_DIRECTORY)) {
        LogLine(L"ERROR: ", L"Not deleted, a link stands at its name: " + path);
        return KeptDelete::Refused;
    }
    HANDLE opened = nullptr;
    const NTSTATUS status = held::OpenIn(way.Last(), leaf, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, held::kOpen,
                                         held::kDirectoryFile | held::kOpenReparsePoint | held::kBackupIntent, &opened);
    if (status == held::kNameNotFound || status == held::kPathNotFound) return KeptDelete::Missing;
    if (status == held::kNotADirectory) {
        LogLine(L"ERROR: ", L"Not deleted, a file stands at its name: " + path);
        return KeptDelete::Refused;
    }
    if (status < 0) {
        why = held::ErrorOf(status);
        return KeptDelete::Failed;
    }
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } folder{opened};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder.h, &info)) {
        why = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        return KeptDelete::Failed;
    }
    // Wine opens a Linux link as its target: a folder that lies elsewhere
    // than its name is that target, never removed.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !HeldFolderIsAt(folder.h, way.Folder() + leaf)) {
        LogLine(L"ERROR: ", L"Not deleted, a link stands at its name: " + path);
        return KeptDelete::Refused;
    }
    const DWORD clear = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (info.dwFileAttributes & clear) held::SetAttributesOf(folder.h, info.dwFileAttributes & ~clear & ~DWORD(FILE_ATTRIBUTE_DIRECTORY));
    const NTSTATUS gone = held::DeleteByHandle(folder.h);
    if (gone < 0) {
        if (info.dwFileAttributes & clear) held::SetAttributesOf(folder.h, info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_DIRECTORY));
        why = held::ErrorOf(gone);
        return KeptDelete::Failed;
    }
    return KeptDelete::Deleted;
}
