// Working inside folders that cannot move: each folder from a drive's root
// down opened as itself and held open without delete sharing, and what is
// opened, made, renamed or deleted in them named by one name in the held
// folder's handle (ntdll's calls, looked up at run time). No path that a
// link swapped in meanwhile could redirect is ever followed.
#pragma once

#include <functional>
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

}  // namespace held
