// The media type of a drive, asked of the disk driver through ntdll's native
// file interface rather than the Win32 drive-type query.
#pragma once

#include <string>

#include "platform/Win32.h"

// ntdll's native calls, looked up at run time.
struct NtFileApi {
    using CreateFileFunction = NTSTATUS(WINAPI*)(HANDLE*, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                                 PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using DeviceIoControlFunction = NTSTATUS(WINAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK,
                                                      ULONG, PVOID, ULONG, PVOID, ULONG);
    using CloseFunction = NTSTATUS(WINAPI*)(HANDLE);

    CreateFileFunction createFile = nullptr;
    DeviceIoControlFunction deviceIoControlFile = nullptr;
    CloseFunction close = nullptr;

    // False when ntdll or one of the three exports cannot be found.
    bool Resolve();
};

// The one native open: `name` inside the folder `folder` holds open (by that
// handle, never through what stands at its name), or a whole native path
// such as \??\E: when `folder` is null; letter case ignored as Win32 opens,
// synchronous I/O. `out` stays null on a failure; `information`, when given,
// gets what the call did (2: FILE_CREATED).
NTSTATUS OpenNative(NtFileApi::CreateFileFunction create, HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                    ULONG share, ULONG disposition, ULONG options, HANDLE* out, ULONG_PTR* information = nullptr);

// Owns one native file handle; closes it with ZwClose when it goes.
class NtFileHandle {
public:
    explicit NtFileHandle(const NtFileApi& api) : api_(api) {}
    ~NtFileHandle() { Close(); }
    NtFileHandle(const NtFileHandle&) = delete;
    NtFileHandle& operator=(const NtFileHandle&) = delete;

    // Opens a device path such as \??\E: for synchronous requests; the handle
    // stays null when the status is a failure.
    NTSTATUS Open(const std::wstring& devicePath);
    // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX into `output`.
    NTSTATUS QueryGeometry(void* output, ULONG outputLength);
    void Close();

    HANDLE get() const { return handle_; }

private:
    const NtFileApi& api_;
    HANDLE handle_ = nullptr;
};

// 2 (removable media) or 3 (fixed media), the values of DRIVE_REMOVABLE and
// DRIVE_FIXED; 0 for another media type; -1 when the path is not a drive
// root such as E:\ or the volume cannot be opened or asked.
int QueryDriveMediaType(const std::wstring& root);
