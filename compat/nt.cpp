// The native calls of the drive probe: opening a volume as \??\X: and the
// drive geometry request, answered with the media type WINCOMPAT_DRIVES gives
// the drive (":removable" RemovableMedia, fixed FixedMedia, ":other" a medium
// that is neither).
//
// Differences from Windows: only volume opens (\??\X:) and one name relative
// to an open folder (a RootDirectory, CreateRelative) are supported; other
// object names give STATUS_OBJECT_NAME_NOT_FOUND. Requests complete at once.
// As on Windows, a synchronous-I/O option without SYNCHRONIZE access is
// refused, so a caller that forgets it fails here as it would there.
#include <cstring>

#include "compat/internal.h"

namespace {

constexpr DWORD kOtherMedia = 0;  // Unknown: neither removable nor fixed media

struct VolumeObject : wincompat::KernelObject {
    const wincompat::Drive* drive = nullptr;
    const char* Kind() const override { return "volume"; }
};

}  // namespace

using namespace wincompat;

NTSTATUS ZwCreateFile(HANDLE* handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                      PLARGE_INTEGER, ULONG, ULONG share, ULONG disposition, ULONG options, PVOID, ULONG) {
    if (!handle) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    if (FaultPoint("ZwCreateFile")) return NTSTATUS(0xC0000022u);  // STATUS_ACCESS_DENIED
    if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer)
        return STATUS_INVALID_PARAMETER;
    constexpr ULONG kSynchronousIo = 0x10u | FILE_SYNCHRONOUS_IO_NONALERT;  // ALERT | NONALERT
    if ((options & kSynchronousIo) && !(access & SYNCHRONIZE)) return STATUS_INVALID_PARAMETER;
    const UNICODE_STRING& name = *attributes->ObjectName;
    std::wstring path(name.Buffer, name.Length / sizeof(WCHAR));
    if (attributes->RootDirectory) {
        ULONG_PTR information = 0;
        NTSTATUS result = CreateRelative(attributes->RootDirectory, path, access, share, disposition, options, handle,
                                         &information);
        if (status) {
            status->Status = result;
            status->Information = information;
        }
        return result;
    }
    // Only a letter names a drive; a volume without one has no \??\ name.
    bool volume = path.size() == 6 && path.compare(0, 4, L"\\??\\") == 0 && path[5] == L':' &&
                  ((path[4] >= L'A' && path[4] <= L'Z') || (path[4] >= L'a' && path[4] <= L'z'));
    const Drive* drive = volume ? DriveByLetter(path[4]) : nullptr;
    if (!drive) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto object = std::make_unique<VolumeObject>();
    object->drive = drive;
    *handle = AddObject(std::move(object));
    if (status) {
        status->Status = STATUS_SUCCESS;
        status->Information = 1;  // FILE_OPENED
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK status, ULONG code,
                               PVOID, ULONG, PVOID output, ULONG outputLength) {
    if (FaultPoint("ZwDeviceIoControlFile")) return STATUS_INVALID_DEVICE_REQUEST;
    auto* volume = LookupAs<VolumeObject>(handle);
    if (!volume) return NTSTATUS(0xC0000008u);  // STATUS_INVALID_HANDLE
    if (code != IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) return STATUS_INVALID_DEVICE_REQUEST;
    if (!output || outputLength < sizeof(DISK_GEOMETRY) + sizeof(LARGE_INTEGER)) return STATUS_BUFFER_TOO_SMALL;
    DISK_GEOMETRY_EX geometry{};
    geometry.Geometry.BytesPerSector = 512;
    geometry.Geometry.SectorsPerTrack = 63;
    geometry.Geometry.TracksPerCylinder = 255;
    geometry.Geometry.Cylinders.QuadPart = 1024;
    geometry.Geometry.MediaType = volume->drive->kind == DriveKind::Removable ? DWORD(RemovableMedia)
                                  : volume->drive->kind == DriveKind::Fixed   ? DWORD(FixedMedia)
                                                                              : kOtherMedia;
    geometry.DiskSize.QuadPart = 1024LL * 255 * 63 * 512;
    std::memcpy(output, &geometry, sizeof(DISK_GEOMETRY) + sizeof(LARGE_INTEGER));
    if (status) {
        status->Status = STATUS_SUCCESS;
        status->Information = sizeof(DISK_GEOMETRY) + sizeof(LARGE_INTEGER);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    if (FaultPoint("ZwClose")) return NTSTATUS(0xC0000008u);
    auto* volume = LookupAs<VolumeObject>(handle);
    if (!volume) return NTSTATUS(0xC0000008u);
    RemoveObject(handle);
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK status, PVOID info, ULONG length, ULONG infoClass) {
    if (FaultPoint("ZwSetInformationFile")) return NTSTATUS(0xC0000022u);  // STATUS_ACCESS_DENIED
    NTSTATUS result = SetInformationRelative(handle, info, length, infoClass);
    if (status) {
        status->Status = result;
        status->Information = 0;
    }
    return result;
}

NTSTATUS ZwQueryDirectoryFile(HANDLE handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK status, PVOID info,
                              ULONG length, ULONG infoClass, BOOLEAN, PUNICODE_STRING pattern, BOOLEAN restart) {
    if (FaultPoint("ZwQueryDirectoryFile")) return NTSTATUS(0xC0000022u);  // STATUS_ACCESS_DENIED
    if (infoClass != 1 /* FileDirectoryInformation */ || pattern) return NTSTATUS(0xC0000003u);  // INVALID_INFO_CLASS
    ULONG_PTR information = 0;
    NTSTATUS result = QueryDirectoryRelative(handle, info, length, restart != 0, &information);
    if (status) {
        status->Status = result;
        status->Information = information;
    }
    return result;
}
