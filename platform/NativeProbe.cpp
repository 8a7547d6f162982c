/*
 * Asks the disk driver for a drive's geometry through ntdll and turns the media type in the answer
 * into a small result code. QueryDriveMediaType checks the root, resolves the exports, opens the
 * volume, sends one request and picks the type out of the raw bytes. Resolve has to succeed first,
 * because NtFileHandle calls through the table's pointers without checking them. The table must
 * also outlive the handle object, which keeps only a reference to it.
 */
#include "platform/NativeProbe.h"

#include <cstring>
#include <cwctype>

namespace {

constexpr ULONG kGeometryOutputSize = 40;  // DISK_GEOMETRY, disk size, first data bytes
constexpr size_t kMediaTypeOffset = 8;     // within DISK_GEOMETRY
constexpr DWORD kRemovableMedia = 11;
constexpr DWORD kFixedMedia = 12;

// Warnings and errors both have the top bit set and so are negative; STATUS_PENDING is positive
// and passes as no failure, so the caller tests for it separately.
bool IsFailure(NTSTATUS status) { return status < 0; }

}  // namespace

bool NtFileApi::Resolve() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return false;
    createFile = reinterpret_cast<CreateFileFunction>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwCreateFile")));
    deviceIoControlFile = reinterpret_cast<DeviceIoControlFunction>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwDeviceIoControlFile")));
    close = reinterpret_cast<CloseFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwClose")));
    return createFile && deviceIoControlFile && close;
}

// The request's output is read as soon as the call returns, so the volume is
// opened for synchronous I/O: the call then returns only once it completed.
NTSTATUS NtFileHandle::Open(const std::wstring& devicePath) {
    Close();
    std::wstring name = devicePath;  // the counted string's buffer, NUL included
    UNICODE_STRING objectName;
    objectName.Length = USHORT(name.size() * sizeof(WCHAR));
    objectName.MaximumLength = USHORT(objectName.Length + sizeof(WCHAR));
    objectName.Buffer = &name[0];
    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = nullptr;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK ioStatus;
    std::memset(&ioStatus, 0, sizeof ioStatus);
    HANDLE handle = nullptr;
    // Synchronous I/O requires SYNCHRONIZE access. The geometry request needs no right to read
    // data, so none is asked for.
    NTSTATUS status = api_.createFile(&handle, READ_CONTROL | SYNCHRONIZE, &attributes, &ioStatus, nullptr,
                                      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    handle_ = IsFailure(status) ? nullptr : handle;
    return status;
}

NTSTATUS NtFileHandle::QueryGeometry(void* output, ULONG outputLength) {
    IO_STATUS_BLOCK ioStatus;
    std::memset(&ioStatus, 0, sizeof ioStatus);
    return api_.deviceIoControlFile(handle_, nullptr, nullptr, nullptr, &ioStatus, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                                    nullptr, 0, output, outputLength);
}

void NtFileHandle::Close() {
    if (!handle_) return;
    api_.close(handle_);
    handle_ = nullptr;
}

int QueryDriveMediaType(const std::wstring& root) {
    if (root.empty()) return -1;
    wchar_t letter = wchar_t(std::towupper(root[0]));
    if (letter < L'A' || letter > L'Z') return -1;
    // The rest must be exactly ":\", so both "E:" and "E:\dir" give -1.
    if (root.compare(1, std::wstring::npos, L":\\") != 0) return -1;

    NtFileApi api;
    if (!api.Resolve()) return -1;
    NtFileHandle volume(api);
    // No backslash follows the colon: with one, the name would mean the root directory instead of
    // the volume.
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
    // The bytes are copied out because the array need not be aligned for a DWORD.
    std::memcpy(&mediaType, geometry + kMediaTypeOffset, sizeof mediaType);
    if (mediaType == kRemovableMedia) return 2;
    if (mediaType == kFixedMedia) return 3;
    return 0;
}
