// Volume enumeration: one \\?\Volume{...}\ per mapped drive, in drive-letter
// order, a volume without a letter just before the drive declared after it.
// Path names follow Win32's sizing protocol: a list of NUL-terminated strings
// ended by an extra NUL, and ERROR_MORE_DATA with the needed length when the
// buffer is short.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "compat/internal.h"

namespace {

struct VolumeSearch : wincompat::KernelObject {
    size_t next = 0;
    const char* Kind() const override { return "volume search"; }
};

bool CopyName(const std::wstring& name, LPWSTR out, DWORD size) {
    if (size <= name.size()) return wincompat::Fail(ERROR_FILENAME_EXCED_RANGE);
    std::wmemcpy(out, name.c_str(), name.size() + 1);
    return TRUE;
}

}  // namespace

using namespace wincompat;

HANDLE FindFirstVolumeW(LPWSTR name, DWORD size) {
    WINCOMPAT_FAULT("FindFirstVolumeW", INVALID_HANDLE_VALUE);
    ReloadDrivesFromFile();
    const auto& drives = Drives();
    if (drives.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    if (!CopyName(drives[0].volumeName, name, size)) return INVALID_HANDLE_VALUE;
    auto search = std::make_unique<VolumeSearch>();
    search->next = 1;
    return AddObject(std::move(search));
}

BOOL FindNextVolumeW(HANDLE h, LPWSTR name, DWORD size) {
    WINCOMPAT_FAULT("FindNextVolumeW", FALSE);
    auto* search = LookupAs<VolumeSearch>(h);
    if (!search) return Fail(ERROR_INVALID_HANDLE);
    const auto& drives = Drives();
    if (search->next >= drives.size()) return Fail(ERROR_NO_MORE_FILES);
    if (!CopyName(drives[search->next].volumeName, name, size)) return FALSE;
    ++search->next;
    return TRUE;
}

BOOL FindVolumeClose(HANDLE h) {
    WINCOMPAT_FAULT("FindVolumeClose", FALSE);
    if (!LookupAs<VolumeSearch>(h)) return Fail(ERROR_INVALID_HANDLE);
    RemoveObject(h);
    return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume, LPWSTR names, DWORD size, LPDWORD needed) {
    WINCOMPAT_FAULT("GetVolumePathNamesForVolumeNameW", FALSE);
    const Drive* drive = nullptr;
    for (const auto& d : Drives())
        if (volume && d.volumeName == volume) drive = &d;
    if (!drive) return Fail(ERROR_INVALID_NAME);
    std::wstring list;
    if (drive->letter) {
        list += drive->letter;
        list += L":\\";
        list += L'\0';
    }
    list += L'\0';
    if (needed) *needed = DWORD(list.size());
    if (!names || size < list.size()) return Fail(ERROR_MORE_DATA);
    std::wmemcpy(names, list.data(), list.size());
    return TRUE;
}

// Only a drive root ("E:\\", with its backslash) is a mount point here.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volume, DWORD size) {
    WINCOMPAT_FAULT("GetVolumeNameForVolumeMountPointW", FALSE);
    if (!mountPoint || !volume) return Fail(ERROR_INVALID_PARAMETER);
    size_t length = std::wcslen(mountPoint);
    if (length == 0 || mountPoint[length - 1] != L'\\') return Fail(ERROR_INVALID_PARAMETER);
    bool driveRoot = length == 3 && mountPoint[1] == L':';
    const Drive* drive = driveRoot ? DriveByLetter(mountPoint[0]) : nullptr;
    if (!drive) return Fail(driveRoot ? ERROR_FILE_NOT_FOUND : ERROR_NOT_A_REPARSE_POINT);
    return CopyName(drive->volumeName, volume, size);
}

DWORD GetLogicalDrives() {
    WINCOMPAT_FAULT("GetLogicalDrives", 0);
    ReloadDrivesFromFile();
    DWORD letters = 0;
    for (const auto& d : Drives())
        if (d.letter >= L'A' && d.letter <= L'Z') letters |= DWORD(1) << (d.letter - L'A');
    return letters;
}

namespace {

// A drive root "X:\\" of a mapped drive whose folder is there; otherwise the
// error Windows gives: no such drive, or a drive with no medium in it (a
// card reader without a card, a stick pulled out).
const Drive* ReadyRoot(LPCWSTR root, struct stat* st) {
    if (!root || std::wcslen(root) != 3 || root[1] != L':' || root[2] != L'\\') {
        wincompat::Fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    const Drive* drive = DriveByLetter(root[0]);
    if (!drive) {
        wincompat::Fail(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (stat(drive->root.c_str(), st) != 0 || !S_ISDIR(st->st_mode)) {
        wincompat::Fail(ERROR_NOT_READY);
        return nullptr;
    }
    return drive;
}

}  // namespace

// Differences: the serial number is the one a `.windows-serial` file in the
// drive's root names (hex), as Wine takes it for a drive that is a folder;
// otherwise one made from the folder's device and inode (another folder at
// the same letter is another volume). The label is the folder's name, and the
// file system's name is empty.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD flags, LPWSTR fileSystem, DWORD fileSystemSize) {
    WINCOMPAT_FAULT("GetVolumeInformationW", FALSE);
    struct stat st;
    const Drive* drive = ReadyRoot(root, &st);
    if (!drive) return FALSE;
    if (label) {
        size_t slash = drive->root.rfind('/');
        std::wstring name = FromUtf8(drive->root.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
        if (!CopyName(name, label, labelSize)) return FALSE;
    }
    if (serial) {
        unsigned named = 0;
        bool given = false;
        if (FILE* f = std::fopen((drive->root + "/.windows-serial").c_str(), "r")) {
            given = std::fscanf(f, "%x", &named) == 1;
            std::fclose(f);
        }
        uint64_t mixed = (uint64_t(st.st_dev) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(st.st_ino) * 0xC2B2AE3D27D4EB4Full);
        *serial = given ? DWORD(named) : DWORD(mixed ^ (mixed >> 32));
    }
    if (maxComponent) *maxComponent = 255;
    if (flags) *flags = 0;
    if (fileSystem && !CopyName(L"", fileSystem, fileSystemSize)) return FALSE;
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR root, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) {
    WINCOMPAT_FAULT("GetDiskFreeSpaceExW", FALSE);
    struct stat st;
    const Drive* drive = ReadyRoot(root, &st);
    if (!drive) return FALSE;
    struct statvfs vfs;
    if (statvfs(drive->root.c_str(), &vfs) != 0) return FailErrno();
    if (freeToCaller) freeToCaller->QuadPart = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    if (total) total->QuadPart = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    if (totalFree) totalFree->QuadPart = uint64_t(vfs.f_bfree) * vfs.f_frsize;
    return TRUE;
}

// Differences: a drive of another medium (":other") is DRIVE_UNKNOWN, and a
// root is given as "X:\\" only.
UINT GetDriveTypeW(LPCWSTR root) {
    if (wincompat::FaultPoint("GetDriveTypeW")) return DRIVE_UNKNOWN;
    if (!root || std::wcslen(root) != 3 || root[1] != L':' || root[2] != L'\\') return DRIVE_NO_ROOT_DIR;
    const Drive* drive = DriveByLetter(root[0]);
    if (!drive) return DRIVE_NO_ROOT_DIR;
    return drive->kind == DriveKind::Removable ? DRIVE_REMOVABLE
           : drive->kind == DriveKind::Fixed   ? DRIVE_FIXED
                                               : DRIVE_UNKNOWN;
}

// No critical-error boxes are ever shown here: the mode is only kept.
UINT SetErrorMode(UINT mode) {
    static UINT current = 0;
    UINT previous = current;
    current = mode;
    return previous;
}
