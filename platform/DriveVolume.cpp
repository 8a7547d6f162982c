#include "platform/DriveVolume.h"

#include "platform/WinePolicies.h"

namespace {

// A root that answers no volume information is told by its root folder
// instead (one of the watch's Wine fallbacks, platform/WinePolicies.h): the
// serial its handle reports and the folder's file index.
DriveVolume ReadRootFolder(const std::wstring& root, DWORD error) {
    DriveVolume volume;
    volume.error = error;
    HANDLE handle = CreateFileW(root.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return volume;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!read) return volume;
    volume.ready = true;
    volume.serial = info.dwVolumeSerialNumber;
    volume.rootIndex = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return volume;
}

}  // namespace

DriveVolume ReadDriveVolume(const std::wstring& root) {
    DriveVolume volume;
    wchar_t label[MAX_PATH + 1] = {};
    DWORD serial = 0;
    if (!GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, &serial, nullptr, nullptr, nullptr, 0)) {
        const DWORD error = GetLastError();
        if (VolumeToldByRootFolder(error)) return ReadRootFolder(root, error);
        volume.error = error;
        return volume;
    }
    volume.ready = true;
    volume.serial = serial;
    volume.label = label;
    return volume;
}
