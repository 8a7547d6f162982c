// Volume enumeration: one \\?\Volume{...}\ per mapped drive, in drive-letter
// order, a volume without a letter just before the drive declared after it.
// Path names follow Win32's sizing protocol: a list of NUL-terminated strings
// ended by an extra NUL, and ERROR_MORE_DATA with the needed length when the
// buffer is short.
#include <sys/stat.h>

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
    DWORD letters = 0;
    for (const auto& d : Drives())
        if (d.letter >= L'A' && d.letter <= L'Z') letters |= DWORD(1) << (d.letter - L'A');
    return letters;
}

// A mapped drive is fixed or removable media; any other root has no drive
// behind it here (there are no network drives).
UINT GetDriveTypeW(LPCWSTR root) {
    WINCOMPAT_FAULT("GetDriveTypeW", DRIVE_UNKNOWN);
    if (!root || !root[0] || root[1] != L':') return DRIVE_NO_ROOT_DIR;
    wchar_t letter = root[0] >= L'a' && root[0] <= L'z' ? wchar_t(root[0] - L'a' + L'A') : root[0];
    const Drive* drive = DriveByLetter(letter);
    if (!drive) return DRIVE_NO_ROOT_DIR;
    return drive->kind == DriveKind::Removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

// The serial number is the one a `.windows-serial` file in the drive's root
// names (hex), as Wine takes it for a drive that is a folder; otherwise one
// made from the root's device and inode, so another folder or another
// medium behind the same letter answers another serial. Of the rest, only
// the length of a name and an empty volume label are answered.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD flags, LPWSTR fileSystem, DWORD fileSystemSize) {
    WINCOMPAT_FAULT("GetVolumeInformationW", FALSE);
    HostPath hp = ToHostPath(root);
    if (!hp.ok) return Fail(hp.error);
    if (!hp.isDriveRoot) return Fail(ERROR_DIR_NOT_ROOT);
    struct stat st;
    if (stat(hp.path.c_str(), &st) != 0) return Fail(ErrnoToWin32(errno));
    DWORD number = 0;
    bool named = false;
    if (FILE* f = std::fopen((hp.path + "/.windows-serial").c_str(), "r")) {
        unsigned value = 0;
        named = std::fscanf(f, "%x", &value) == 1;
        number = DWORD(value);
        std::fclose(f);
    }
    if (!named) {
        uint64_t h = 1469598103934665603ull;
        for (uint64_t part : {uint64_t(st.st_dev), uint64_t(st.st_ino)}) {
            for (int i = 0; i < 8; ++i) {
                h ^= (part >> (8 * i)) & 0xFF;
                h *= 1099511628211ull;
            }
        }
        number = DWORD(h ^ (h >> 32));
    }
    if (serial) *serial = number;
    if (maxComponent) *maxComponent = 255;
    if (flags) *flags = 0;
    if (label && labelSize) label[0] = 0;
    if (fileSystem && fileSystemSize) fileSystem[0] = 0;
    return TRUE;
}
