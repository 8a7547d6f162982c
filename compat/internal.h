// Shared plumbing of the Linux Win32 layer: kernel object table, path
// translation, errno mapping and text conversion.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <typeinfo>
#include <string>
#include <vector>

#include "compat/fault.h"
#include "compat/win32.h"

namespace wincompat {

// ---- errors ----
DWORD ErrnoToWin32(int err);
// Sets the last error from errno and returns FALSE, for the common failure tail.
BOOL FailErrno();
BOOL Fail(DWORD error);

// ---- text ----
std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(LPCWSTR text);
std::wstring FromUtf8(const std::string& text);
// FromUtf8 into a caller's buffer, for loops that must not allocate: at most
// `capacity` units are written (no terminator); returns how many.
size_t FromUtf8Into(const char* text, size_t length, wchar_t* out, size_t capacity);
std::wstring ToLowerW(std::wstring text);
wchar_t FoldCase(wchar_t c);  // one unit of ToLowerW

// ---- version ----
// Whether the Windows version this layer reports is at least major.minor.
bool VersionAtLeast(uint32_t major, uint32_t minor);

// ---- kernel objects ----
struct KernelObject {
    virtual ~KernelObject() = default;
    virtual const char* Kind() const = 0;
};

HANDLE AddObject(std::unique_ptr<KernelObject> object);
KernelObject* LookupObject(HANDLE h);
template <class T>
T* LookupAs(HANDLE h) {
    // Every kind of object is a final type: comparing types is enough, and
    // far cheaper than a cast on the path of every FindNextFileW.
    KernelObject* object = LookupObject(h);
    return object && typeid(*object) == typeid(T) ? static_cast<T*>(object) : nullptr;
}
bool RemoveObject(HANDLE h);

// ---- NTFS security descriptors (security.cpp) ----
bool KeepsNtfsDescriptors(const std::string& hostPath);
// Writes the descriptor of `sa` on the file, in self-relative form; true
// when there is none to write.
bool WriteNtfsDescriptor(const std::string& hostPath, const SECURITY_ATTRIBUTES* sa);

// ---- drives and paths ----
enum class DriveKind { Fixed, Removable, Other };

struct Drive {
    wchar_t letter;       // 0 for a volume without a drive letter
    std::string root;     // Linux directory that backs it (no trailing '/')
    DriveKind kind;
    std::wstring volumeName;  // \\?\Volume{...}\ .
};

// The mapped drives in letter order (a volume without a letter just before
// the drive declared after it, or last),
// from WINCOMPAT_DRIVES, read once per process unless reloaded by a test.
const std::vector<Drive>& Drives();
void ReloadDrives();
// Again from WINCOMPAT_DRIVES_FILE when it is set; otherwise nothing changes.
void ReloadDrivesFromFile();
// WaitForSingleObject on the console's input handle.
bool IsConsoleInput(HANDLE h);
DWORD WaitConsoleInput(DWORD milliseconds);
// Moves a drive's folder aside (to <folder>.pulled), as a stick pulled out.
void PullDrive(wchar_t letter);
// Whether a drive pulled out (PullDrive) is still gone: what was opened on it
// then fails, as a pulled stick's handles do on Windows, held folders included.
bool DriveGone(wchar_t letter);
const Drive* DriveByLetter(wchar_t letter);

struct HostPath {
    bool ok = false;
    DWORD error = ERROR_PATH_NOT_FOUND;  // when !ok
    std::string path;                    // Linux path, existing components case-corrected
    const Drive* drive = nullptr;        // the mapped drive it lies on, if any
    bool isDriveRoot = false;
    // The lstat the resolution itself made of `path`, when it made one: the
    // caller's own would ask the kernel to walk the same path again.
    bool statKnown = false;
    struct stat st {};
    // The Win32 absolute form: drive letter and components.
    wchar_t letter = 0;
    std::vector<std::wstring> parts;
    // Resolved from a folder this process holds open (HeldFolderOnWay):
    // `path` then starts at the held descriptor, not at the drive's root.
    bool viaHeld = false;
    // Found by its exact name in that folder: the descriptor, and the
    // name's place in `path` (one component, or none), so the name can be
    // asked of the descriptor rather than walked through /proc again.
    int heldFd = -1;
    size_t heldName = 0;
};

// lstat of a resolved path, from the resolution when it has it.
inline int LstatOf(const HostPath& hp, struct stat* st) {
    if (hp.statKnown) {
        *st = hp.st;
        return 0;
    }
    return lstat(hp.path.c_str(), st);
}

// Translates a Win32 path (drive letter, rooted, relative; '\' or '/') to the
// Linux path it names. Missing components keep their spelling.
HostPath ToHostPath(LPCWSTR path);
// The Win32 spelling of an absolute Linux path (mapped drive letter, else Z:).
std::wstring ToWindowsPath(const std::string& hostPath);

struct OpenFileRecord;
// The entry of `name` in the directory `dirFd`: `name` itself when it is
// there, else the one whose name matches it but for case; empty when none.
// `exact`, when given, gets the status of `name` itself when it is there
// (`*statted` true), so the caller need not ask again; `folder`, the
// directory's own device and inode when the caller knows them. `fresh`: a
// name about to be made, most likely not there, is first asked of the
// folder's kept names (then `*statted` stays false when they answer).
std::string LookupComponent(int dirFd, const std::string& name, struct stat* exact = nullptr,
                            bool* statted = nullptr, const OpenFileRecord* folder = nullptr, bool fresh = false);

// ---- files opened relative to an open folder (files.cpp, for nt.cpp) ----
// ZwCreateFile with a RootDirectory: `name` is one component in the folder
// `root` is open on, never a path, and never resolved through what stands at
// the folder's name now.
NTSTATUS CreateRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, HANDLE* out, ULONG_PTR* information);
// ZwSetInformationFile: a rename into a folder given by its handle
// (FileRenameInformation) and deleting (FileDispositionInformation), of a
// file opened by CreateRelative.
NTSTATUS SetInformationRelative(HANDLE h, const void* info, ULONG length, ULONG infoClass);
// ZwQueryDirectoryFile: the next entry of the folder a handle is open on.
NTSTATUS QueryDirectoryRelative(HANDLE h, void* buffer, ULONG length, bool restart, ULONG_PTR* information);
// Whether a test made the folder at this Linux path refuse listing (find.cpp).
bool ListingDenied(const std::string& hostPath);
// Whether any folder is denied at all (a test's doing): else none is asked.
bool AnyListingDenied();

// ---- folders held open without delete sharing (files.cpp) ----
// Windows lets no one rename or replace a folder that is open without
// FILE_SHARE_DELETE, so a path through it keeps naming that folder. Linux
// cannot stop another process renaming it: instead a path through a held
// folder is resolved from its descriptor (through /proc/self/fd/<fd>, the
// kernel's link to the open folder itself, so every call that takes a path
// works from it), so it reaches the held folder wherever it went and never
// what stands at its name now. Returns the held folder deepest on the way of
// `letter:\parts` (any case), its descriptor and how many components it is.
bool HeldFolderOnWay(wchar_t letter, const std::vector<std::wstring>& parts, int* fd, size_t* count);

// ---- attributes (attributes.cpp) ----
// Win32 attributes of an existing Linux path, read without following a final
// symbolic link (a link reports FILE_ATTRIBUTE_REPARSE_POINT), from where the
// file system on `st.st_dev` keeps them.
// With a directory descriptor and the entry's name, the attributes are read
// relative to that directory (searches); otherwise by the full path.
DWORD AttributesOf(const std::string& hostPath, const struct stat& st, int dirFd = -1, const char* name = nullptr);
// The same for an entry of a directory search: `name` in `dirFd`, whose path
// is `prefix` and the name, made in `path` only when it is needed.
DWORD AttributesOfEntry(const std::string& prefix, const char* name, size_t length, const struct stat& st, int dirFd,
                        std::string* path);
// Writes hidden, system, read-only and archive where the file system keeps
// them, changing no other attribute bit; `st` is the file's status. With
// `setModeBits`, read-only also goes to a file's write bits where the file
// system keeps no native attributes. Sets the last error on failure.
// With `fd` (the file opened as itself), everything is read and written on
// that descriptor, never through a name: the file may have no name left (a
// delete by handle), or other names that a path would not tell apart.
BOOL StoreAttributes(const std::string& hostPath, const struct stat& st, DWORD attributes, bool setModeBits,
                     int fd = -1);
// Hands notices met by the call so far to the program (notices.h).
void FlushNotices();

// ---- the directory read last (files.cpp, find.cpp) ----
// GetFileAttributesW remembers the last directory it read by a drive-letter
// path that needed no case correction; a search of that directory right after
// (the walker's order) opens it without resolving the name again. Empty when
// the name is not the remembered one or the drive is mapped elsewhere now.
void RememberDirectory(LPCWSTR name, const HostPath& hp);
std::string RecallDirectory(const std::wstring& name, bool* isDriveRoot);

// ---- security (security.cpp) ----
// Whether the attributes carry a DACL that admits only Administrators and
// SYSTEM: such a folder is made with mode 0700.
bool AdministratorsOnly(const SECURITY_ATTRIBUTES* sa);
// Whether the token may be the owner the attributes ask for (none asked: yes).
bool OwnerAllowed(const SECURITY_ATTRIBUTES* sa);

// ---- files open in this process (share modes) ----
struct OpenFileRecord {
    dev_t dev;
    ino_t ino;
    DWORD access;
    DWORD share;
};
bool ShareConflict(dev_t dev, ino_t ino, DWORD access, DWORD share);
// True when the file is open here without FILE_SHARE_DELETE.
bool DeleteBlocked(dev_t dev, ino_t ino);
void RegisterOpen(const OpenFileRecord* record);
void UnregisterOpen(const OpenFileRecord* record);

}  // namespace wincompat

// ---- functions a program finds only through GetProcAddress ----
BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR buffer, PDWORD size);
NTSTATUS WINAPI NtQueryInformationProcess(HANDLE process, ULONG infoClass, PVOID out, ULONG length, PULONG returned);
// A WoW64 process's view of a 64-bit one, exported only while a test
// simulates a 32-bit caller on 64-bit Windows (SimulateWow64Caller).
NTSTATUS WINAPI NtWow64QueryInformationProcess64(HANDLE process, ULONG infoClass, PVOID out, ULONG length,
                                                 PULONG returned);
NTSTATUS WINAPI NtWow64ReadVirtualMemory64(HANDLE process, ULONGLONG address, PVOID out, ULONGLONG size,
                                           ULONGLONG* read);
BOOL WINAPI Wow64CallerIsWow64Process(HANDLE process, PBOOL result);
namespace wincompat {
bool Wow64CallerSimulated();
}

namespace wincompat {

// Convenience for the fault point at the top of each call.
#define WINCOMPAT_FAULT(name, failValue)        \
    do {                                         \
        if (::wincompat::FaultPoint(name))       \
            return failValue;                    \
    } while (0)

}  // namespace wincompat
