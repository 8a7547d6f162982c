/*
 * Asks the disk driver which kind of media a drive holds and turns the answer into a small number.
 * QueryDriveMediaType checks the form of the root, resolves the ntdll calls, opens the volume
 * through NtFileHandle and picks the media type out of the raw reply. NtFileHandle keeps only a
 * reference to its NtFileApi, so that table must be resolved before Open and outlive the handle.
 */
#include "platform/NativeProbe.h"

#include <cstring>
#include <cwctype>

#include "platform/SystemFunctions.h"

namespace {

// 24 bytes of DISK_GEOMETRY, 8 of disk size and 8 that hold the first data byte with its padding.
constexpr ULONG kGeometryOutputSize = 40;  // DISK_GEOMETRY, disk size, first data bytes
// The 64-bit cylinder count fills the bytes before it.
constexpr size_t kMediaTypeOffset = 8;     // within DISK_GEOMETRY
constexpr DWORD kRemovableMedia = 11;
constexpr DWORD kFixedMedia = 12;

// Warnings are negative too and count as failures; STATUS_PENDING is positive, so
// QueryDriveMediaType has to test for it separately.
bool IsFailure(NTSTATUS status) { return status < 0; }

}  // namespace

bool NtFileApi::Resolve() {
    createFile = FindSystemFunction<CreateFileFunction>(L"ntdll.dll", "ZwCreateFile");
    deviceIoControlFile = FindSystemFunction<DeviceIoControlFunction>(L"ntdll.dll", "ZwDeviceIoControlFile");
    close = FindSystemFunction<CloseFunction>(L"ntdll.dll", "ZwClose");
    return createFile && deviceIoControlFile && close;
}

NTSTATUS OpenNative(NtFileApi::CreateFileFunction create, HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                    ULONG share, ULONG disposition, ULONG options, HANDLE* out, ULONG_PTR* information) {
    *out = nullptr;
    std::wstring buffer = name;  // the counted string's buffer, NUL included
    UNICODE_STRING objectName;
    objectName.Length = USHORT(buffer.size() * sizeof(WCHAR));
    objectName.MaximumLength = USHORT(objectName.Length + sizeof(WCHAR));
    objectName.Buffer = &buffer[0];
    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = folder;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    HANDLE handle = nullptr;
    // Synchronous I/O needs SYNCHRONIZE access as well as the option; without it the call is
    // refused.
    const NTSTATUS status = create(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (IsFailure(status)) return status;
    *out = handle;
    if (information) *information = io.Information;
    return status;
}

// The request's output is read as soon as the call returns, so the volume is
// opened for synchronous I/O: the call then returns only once it completed.
NTSTATUS NtFileHandle::Open(const std::wstring& devicePath) {
    // Lets one object be opened again without leaking its earlier handle.
    Close();
    return OpenNative(api_.createFile, nullptr, devicePath, READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF, 0, &handle_);
}

NTSTATUS NtFileHandle::QueryGeometry(void* output, ULONG outputLength) {
    IO_STATUS_BLOCK ioStatus;
    std::memset(&ioStatus, 0, sizeof ioStatus);
    return api_.deviceIoControlFile(handle_, nullptr, nullptr, nullptr, &ioStatus, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                                    nullptr, 0, output, outputLength);
}

void NtFileHandle::Close() {
    if (!handle_) return;
    // The handle is cleared after closing, so the destructor does nothing after an explicit Close.
    api_.close(handle_);
    handle_ = nullptr;
}

int QueryDriveMediaType(const std::wstring& root) {
    if (root.empty()) return -1;
    wchar_t letter = wchar_t(std::towupper(root[0]));
    if (letter < L'A' || letter > L'Z') return -1;
    if (root.compare(1, std::wstring::npos, L":\\") != 0) return -1;

    NtFileApi api;
    if (!api.Resolve()) return -1;
    NtFileHandle volume(api);
    // No backslash follows the colon: with one, the name would mean the root folder of the file
    // system and not the volume.
    std::wstring device = L"\\??\\";
    device += letter;
    device += L':';
    if (IsFailure(volume.Open(device))) return -1;

    unsigned char geometry[kGeometryOutputSize] = {};
    NTSTATUS status = volume.QueryGeometry(geometry, kGeometryOutputSize);
    // A synchronous handle never leaves the request pending; should it still
    // happen, the output is not ready to be read.
    if (IsFailure(status) || status == NTSTATUS(STATUS_PENDING)) return -1;
    volume.Close();

    DWORD mediaType;
    std::memcpy(&mediaType, geometry + kMediaTypeOffset, sizeof mediaType);
    if (mediaType == kRemovableMedia) return 2;
    if (mediaType == kFixedMedia) return 3;
    return 0;
}
