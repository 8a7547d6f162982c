// Working inside folders that cannot move: each folder from a drive's root
// down opened as itself and held open without delete sharing, and what is
// opened, made, renamed or deleted in them named by one name in the held
// folder's handle (ntdll's calls, looked up at run time). No path that a
// link swapped in meanwhile could redirect is ever followed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Win32.h"

namespace held {

constexpr ULONG kOpen = 1, kCreate = 2, kOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1, kSynchronous = 0x20, kNonDirectoryFile = 0x40, kBackupIntent = 0x4000,
                kOpenReparsePoint = 0x200000;
constexpr NTSTATUS kNameNotFound = NTSTATUS(0xC0000034u), kPathNotFound = NTSTATUS(0xC000003Au),
                   kNameCollision = NTSTATUS(0xC0000035u), kIsADirectory = NTSTATUS(0xC00000BAu),
                   kNotADirectory = NTSTATUS(0xC0000103u), kSharingViolation = NTSTATUS(0xC0000043u);

// "X:\a\b" or "\\?\X:\a\b", every name in it a real one: the drive's root
// ("X:\") and the names below it.
bool SplitDrivePath(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names);

// The Win32 error a status stands for, as the run log names errors.
DWORD ErrorOf(NTSTATUS status);

// Opens or makes `name` in `folder` (ZwCreateFile relative to its handle).
NTSTATUS OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, HANDLE* out, bool* created = nullptr);
// Renamed to `name` in `folder`, never over anything.
NTSTATUS RenameInto(HANDLE file, HANDLE folder, const std::wstring& name);
// The file's attributes by its handle (opened with FILE_WRITE_ATTRIBUTES);
// its times stay.
NTSTATUS SetAttributesOf(HANDLE file, DWORD attributes);
// Deletes the file or empty folder the handle (opened with DELETE) is.
NTSTATUS DeleteByHandle(HANDLE file);
// A file this process made, opened with delete access: gone, and closed.
void DeleteAndClose(HANDLE file);
// The folder's next entries (FileDirectoryInformation) into `buffer`, by
// its handle (opened with FILE_LIST_DIRECTORY): what is listed is the folder
// held, whatever stands at its name now. kNoMoreFiles at the end.
NTSTATUS ListIn(HANDLE folder, void* buffer, ULONG length, bool restart);
constexpr NTSTATUS kNoMoreFiles = NTSTATUS(0x80000006u), kNoSuchFile = NTSTATUS(0xC000000Fu),
                   kDirectoryNotEmpty = NTSTATUS(0xC0000101u);

// The folders from a drive's root down to a place, each opened as itself
// (never through a link) by its name in the folder held before it, and held
// open without delete sharing: while held, none of them can be renamed or
// replaced. (The Linux layer resolves a name in a held folder from its
// descriptor, to the same end.)
class HeldWay {
public:
    HeldWay(std::wstring driveRoot, std::vector<std::wstring> names)
        : folder_(std::move(driveRoot)), names_(std::move(names)) {}
    ~HeldWay();
    HeldWay(const HeldWay&) = delete;
    HeldWay& operator=(const HeldWay&) = delete;

    enum class Step { Held, Missing, Refused };

    // Holds the folders as far as they stand (`make`: made again where
    // missing, each told to `onMade`). Missing: the deepest held is Folder(),
    // and the next does not exist. Refused: `why` says what stands on the way.
    Step Hold(bool make, std::wstring* why);

    // The deepest folder held, with its trailing backslash, and its handle.
    const std::wstring& Folder() const { return folder_; }
    HANDLE Last() const { return held_.back(); }
    // Refused for an error (a folder that could not be opened or checked),
    // not for what stands on the way: that error; else 0.
    DWORD Error() const { return error_; }

    std::function<void(const std::wstring&)> onMade;

private:
    static std::wstring LinkOrFile(DWORD attributes);

    std::wstring folder_;
    std::vector<std::wstring> names_;  // the folders below the root
    std::vector<HANDLE> held_;
    DWORD error_ = 0;
};

// One item of a drive (a file or folder) opened as itself by its name in
// its held folder, the folders from the drive's root down held with it.
// Never a link: one at its name, or on the way, refuses the open.
class HeldItem {
public:
    explicit HeldItem(const std::wstring& path) : path_(path) {}
    ~HeldItem();
    HeldItem(const HeldItem&) = delete;
    HeldItem& operator=(const HeldItem&) = delete;

    // Held: Handle() is the item, Info() what it is. Missing: it, or a
    // folder on its way, is not there. Refused: `why` names the link or the
    // file that stands where a folder or the item was, or the error that
    // kept it from being opened (then Error() is that error).
    HeldWay::Step Open(ACCESS_MASK access, ULONG options, std::wstring* why);

    HANDLE Handle() const { return handle_; }
    HANDLE Folder() const { return way_ ? way_->Last() : nullptr; }
    const BY_HANDLE_FILE_INFORMATION& Info() const { return info_; }
    DWORD Error() const { return error_; }

private:
    std::wstring path_;
    std::unique_ptr<HeldWay> way_;
    HANDLE handle_ = nullptr;
    BY_HANDLE_FILE_INFORMATION info_{};
    DWORD error_ = 0;
};

// Whether an open with the reparse option opens a link as itself (Windows,
// the Linux layer). Wine opens a Linux link as its target all the same: there
// a name is asked for what it is as well.
bool OpensLinksAsThemselves();

// Folders held for a while, from the drive's root down, and handed out again
// for each file in them: a clean of N files in a few folders holds each
// folder once, not once per file. A way that could not be held is not kept.
// What moves or removes a kept folder (or one above it) forgets it first.
class HeldWayCache {
public:
    HeldWayCache() = default;
    HeldWayCache(const HeldWayCache&) = delete;
    HeldWayCache& operator=(const HeldWayCache&) = delete;

    // The folder (a drive path, no trailing backslash, or a drive root) held:
    // Held with `*folder` its handle; Missing or Refused as HeldWay::Hold
    // says, `*error` the error of a refusal for one (else 0).
    HeldWay::Step Hold(const std::wstring& path, HANDLE* folder, std::wstring* why, DWORD* error);
    // Lets go of the ways to `path` and to every folder inside it.
    void Forget(const std::wstring& path);
    void Clear() { ways_.clear(); }

private:
    struct Kept {
        std::wstring folded;
        std::unique_ptr<HeldWay> way;
        uint64_t lastUse;
    };
    static constexpr size_t kWays = 4;
    std::vector<Kept> ways_;
    uint64_t clock_ = 0;
};

// The same as SplitDrivePath, a bare drive root ("X:\" or "X:") included
// (no names below it).
bool SplitDriveFolder(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names);

}  // namespace held
