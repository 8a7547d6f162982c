// The Win32 surface the cleaner uses, implemented for Linux by the files of
// this folder. Names, values and results follow Win32; every place where the
// behaviour knowingly differs is noted beside the implementing function.
//
// One notable difference of representation: WCHAR is the host's wchar_t
// (32-bit here), so a wide string holds one element per Unicode scalar value.
// Text that leaves the process (run log, file names) is converted at the edge.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- base types -------------------------------------------------------------
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t DWORD64;
// Fixed at 32 bits because a plain long is 64 bits wide on 64-bit Linux, which would break the two
// halves of LARGE_INTEGER and every structure whose layout counts on a 4-byte LONG.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef unsigned int UINT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
// Sizes in bytes have to be worked out with sizeof(WCHAR), never with a literal 2: a MAX_PATH
// buffer is 260 * 4 = 1040 bytes here, not 520.
typedef wchar_t WCHAR;
typedef char CHAR;
typedef void* HANDLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef HANDLE HMODULE;
typedef HANDLE HKEY;
typedef HANDLE HWND;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BOOL* PBOOL;
typedef LONG LSTATUS;
// Signed, so a failure shows as a negative number: E_FAIL, 0x80004005, becomes negative once cast
// to 32 bits. NTSTATUS works the same way, which is why both are LONG and not DWORD.
typedef LONG HRESULT;
typedef LONG NTSTATUS;
typedef DWORD ACCESS_MASK;
typedef ULONG_PTR DWORD_PTR;
typedef intptr_t INT_PTR;
// In C++ the empty parentheses mean no parameters at all, so the pointer must be cast to the
// function's real type before it is called with arguments.
typedef INT_PTR (*FARPROC)();

#define WINAPI
#define TRUE 1
#define FALSE 0
// Counts elements with the closing zero, so the longest text that fits such a buffer has 259.
#define MAX_PATH 260

// The two views share the same eight bytes and agree only on a little-endian host, since LowPart
// comes first. QuadPart 0x100000002 reads as HighPart 1 and LowPart 2. HighPart is signed and
// carries the sign: -1 gives HighPart -1 and LowPart 0xFFFFFFFF.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

// Counts 100-nanosecond steps since the start of 1601, UTC. To join the halves, widen the high one
// before shifting it by 32. The structure is only 4-byte aligned, so copy it rather than read it
// through a 64-bit pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Only where a read starts is used (Offset, OffsetHigh).
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // The low half of a 64-bit position, with OffsetHigh above it. A read at 5 GiB, 0x140000000,
    // needs Offset 0x40000000 and OffsetHigh 1; leaving OffsetHigh unset would read from the wrong
    // place.
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// All bits set, so it is not null and passes a plain null test. CreateFileW and the FindFirst
// functions report failure with this value, while OpenProcess and CreateMutexW report it with
// null; each result needs the test that belongs to it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// Has every bit set, so it must be ruled out before any single attribute is tested: 0xFFFFFFFF &
// FILE_ATTRIBUTE_DIRECTORY is not zero, and a path that could not be read would pass for a folder.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
// Also a valid low half of a large position, such as 0x1FFFFFFFF. When distanceHigh is given, this
// result means failure only if GetLastError is not NO_ERROR as well.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

// ---- errors -------------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_ROOT 144L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
// From here on the codes no longer run in numeric order, so search for the value before adding
// one.
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_INVALID_OWNER 1307L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BADDB 1009L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_SHUTDOWN_IN_PROGRESS 1115L
#define ERROR_CANT_ACCESS_FILE 1920L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_CANCELLED 1223L
#define ERROR_NOT_A_REPARSE_POINT 4390L

// ---- files ----------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

// The dispositions are consecutive numbers, not bits: CREATE_NEW | CREATE_ALWAYS would be 3, which
// is OPEN_EXISTING. Exactly one is passed.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_SYSTEM 0x4u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u
// Describes a file that is a link or another reparse point. FILE_FLAG_OPEN_REPARSE_POINT below is
// a different bit with a different use: it asks CreateFileW to open the link itself instead of
// what it leads to.
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
// Needed to open a folder with CreateFileW; without it Win32 refuses folders.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define MOVEFILE_REPLACE_EXISTING 0x1u

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half stands before the low one, so the pair cannot be read as one 64-bit number in
    // place; the size is ((ULONGLONG)nFileSizeHigh << 32) | nFileSizeLow.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // The bare name without its folder; the caller has to put the searched folder in front before
    // opening or deleting the entry.
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov);
// With distanceHigh null, distance is a signed 32-bit step. With distanceHigh given, distance is
// only the low half of a 64-bit step, and the high half of the new position comes back through the
// same pointer.
DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method);
// Cuts or extends the file at the current file pointer, so SetFilePointer has to come first.
BOOL SetEndOfFile(HANDLE h);
// Not for every HANDLE in this header: searches end with FindClose, volume searches with
// FindVolumeClose, registry keys with RegCloseKey and event sources with DeregisterEventSource.
BOOL CloseHandle(HANDLE h);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL DeleteFileW(LPCWSTR name);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL RemoveDirectoryW(LPCWSTR name);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);

// The volume serial number and both halves of the file index together tell whether two handles
// reach the same file; the index alone can repeat on another volume.
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
BOOL FlushFileBuffers(HANDLE h);

// ---- security descriptors (only what a folder's DACL needs) ----------------------
typedef PVOID PSID;
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;
// Only the 8-byte header of the list; the entries follow it directly in the same block. AclSize
// covers header and entries, and being 16 bits wide it limits the whole list to 65535 bytes.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER;
// SidStart is the first four bytes of the SID, which runs on past the end of the structure. An
// entry thus takes sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid) bytes: for a
// 16-byte SID 12 - 4 + 16 = 24, and a list with that single entry needs 8 + 24 = 32.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
// Owner, group and lists are held as pointers, so the SIDs and the ACL have to stay allocated for
// as long as the descriptor is in use.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PSECURITY_DESCRIPTOR;
#define SECURITY_DESCRIPTOR_REVISION 1
#define ACL_REVISION 2
#define ACCESS_ALLOWED_ACE_TYPE 0
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_PROTECTED 0x1000
#define SECURITY_NT_AUTHORITY {0, 0, 0, 0, 0, 5}
#define SECURITY_LOCAL_SYSTEM_RID 0x12
#define SECURITY_BUILTIN_DOMAIN_RID 0x20
// Second part of the administrators group's SID: with the NT authority 5, 0x20 and 0x220 give
// S-1-5-32-544, so AllocateAndInitializeSid needs a count of 2. The local system's SID, S-1-5-18,
// has the single part 0x12 and a count of 1.
#define DOMAIN_ALIAS_RID_ADMINS 0x220
#define FILE_ALL_ACCESS 0x001F01FFu
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0, DWORD a1, DWORD a2,
                              DWORD a3, DWORD a4, DWORD a5, DWORD a6, DWORD a7, PSID* sid);
PVOID FreeSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
// A DACL marked present but passed as null lets everyone in, whereas an empty ACL lets no one in;
// a failed allocation must therefore not reach this call as a null list.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
// The mask chooses which control bits change and bits gives their new values: SE_DACL_PROTECTED in
// both sets it, while the same mask with bits 0 clears it.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
// Already delivers the first entry, so a loop handles data before it calls FindNextFileW. When
// that returns FALSE, only ERROR_NO_MORE_FILES means the listing is complete; another error means
// it broke off.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
typedef enum _FINDEX_INFO_LEVELS { FindExInfoStandard, FindExInfoBasic, FindExInfoMaxInfoLevel } FINDEX_INFO_LEVELS;
typedef enum _FINDEX_SEARCH_OPS {
    FindExSearchNameMatch,
    FindExSearchLimitToDirectories,
    FindExSearchLimitToDevices,
    FindExSearchMaxSearchOp
} FINDEX_SEARCH_OPS;
#define FIND_FIRST_EX_CASE_SENSITIVE 0x1u
#define FIND_FIRST_EX_LARGE_FETCH 0x2u
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                        LPVOID filter, DWORD flags);
BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE h);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// Path names made whole (paths.cpp) and compared as Windows compares them (text.cpp).
DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart);
// The result has two meanings: the length without the closing zero on success, or the size needed
// with it when the buffer is too small. A 10-character path given size 10 returns 11, so success
// is a result above 0 and below size.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size);
// The results are 1, 2 and 3, with 0 for failure, so testing the result as a truth value or
// against 0 for equality is wrong; subtract 2 to get the usual negative, zero or positive order.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
int CompareStringOrdinal(LPCWSTR a, int lengthA, LPCWSTR b, int lengthB, BOOL ignoreCase);
DWORD CharUpperBuffW(LPWSTR text, DWORD length);
DWORD GetFinalPathNameByHandleW(HANDLE h, LPWSTR buffer, DWORD size, DWORD flags);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);

// ---- volumes ------------------------------------------------------------------------
HANDLE FindFirstVolumeW(LPWSTR name, DWORD size);
BOOL FindNextVolumeW(HANDLE h, LPWSTR name, DWORD size);
BOOL FindVolumeClose(HANDLE h);
// Fills names with several strings, each closed by a zero, and an empty string closes the list;
// walk it by stepping over each string and its zero until an empty one is met.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume, LPWSTR names, DWORD size, LPDWORD needed);
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volume, DWORD size);
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD flags, LPWSTR fileSystem, DWORD fileSystemSize);
// One bit per letter, A being bit 0: drive C alone gives 0x4. Zero means failure.
DWORD GetLogicalDrives();
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;
// The drive types are plain numbers to be compared with ==. As bits they would overlap, since
// DRIVE_FIXED, 3, contains both 1 and 2.
#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
UINT GetDriveTypeW(LPCWSTR root);
#define SEM_FAILCRITICALERRORS 0x0001u
UINT SetErrorMode(UINT mode);
BOOL GetDiskFreeSpaceExW(LPCWSTR root, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree);

// ---- process and system ---------------------------------------------------------------
#define PROCESS_QUERY_INFORMATION 0x0400u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_QUERY 0x0008u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_SHUTDOWN_NAME L"SeShutdownPrivilege"
#define SE_DEBUG_NAME L"SeDebugPrivilege"
#define VER_NT_WORKSTATION 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005L)

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;
// Both names stand for the same structure, so an extended one can be passed to GetVersionExW
// without a cast, and dwOSVersionInfoSize is the same for either. It has to be filled in before
// the call.
typedef OSVERSIONINFOEXW OSVERSIONINFOW;
typedef OSVERSIONINFOEXW* LPOSVERSIONINFOW;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    // Room for one entry, so PrivilegeCount may be 1 at most unless the caller allocates a larger
    // block.
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

// Unlike GetLongPathNameW, a buffer that is too small yields a cut path and the result size, not
// the size needed; a result equal to size therefore has to be treated as truncated.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
void GetLocalTime(LPSYSTEMTIME time);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
// Read it straight after the call that failed, before any cleanup or logging, because another call
// may replace the value.
DWORD GetLastError();
void SetLastError(DWORD error);
BOOL GetVersionExW(LPOSVERSIONINFOW info);
// Does not return, so destructors of the caller's local objects do not run; whatever must be
// flushed or released has to be done beforehand.
[[noreturn]] void ExitProcess(UINT exitCode);
// When the name already exists the call still succeeds and returns a handle; only
// ERROR_ALREADY_EXISTS from GetLastError tells that another holder was there first.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
HMODULE GetModuleHandleW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid);
// Returns TRUE even if the privilege was not granted; GetLastError then gives
// ERROR_NOT_ALL_ASSIGNED, so both have to be checked.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD length,
                           PTOKEN_PRIVILEGES previous, LPDWORD returnLength);
BOOL InitiateSystemShutdownExW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason);
BOOL InitiateSystemShutdownW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                             BOOL rebootAfterShutdown);

// ---- owners of files and the process's user (only what the quarantine's check needs) ----
// A descriptor is passed as an untyped buffer, as Windows does.
typedef PVOID PSID;
typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define ACCESS_DENIED_ACE_TYPE 1
typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;
typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;
BOOL GetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION requested, PVOID descriptor, DWORD length,
                      LPDWORD needed);
BOOL GetSecurityDescriptorOwner(PVOID descriptor, PSID* owner, PBOOL defaulted);
BOOL GetSecurityDescriptorDacl(PVOID descriptor, PBOOL present, PACL* dacl, PBOOL defaulted);
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL member);
BOOL EqualSid(PSID a, PSID b);
// For TokenUser the buffer receives a TOKEN_USER followed by the SID its pointer refers to.
// sizeof(TOKEN_USER) is therefore too small, needed tells the real size, and the SID is valid only
// as long as the buffer.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD length, LPDWORD needed);

// ---- other processes -----------------------------------------------------------------------
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define TH32CS_SNAPPROCESS 0x2u
#define TH32CS_SNAPMODULE 0x8u
#define WAIT_OBJECT_0 0x0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
// Has the same value as WAIT_FAILED, but this one is a timeout passed in and the other a result
// handed back.
#define INFINITE 0xFFFFFFFFu
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x4u
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef struct tagPROCESSENTRY32W {
    // Must hold sizeof(PROCESSENTRY32W) before Process32FirstW is called; MODULEENTRY32W has the
    // same rule for Module32FirstW.
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;
typedef struct tagMODULEENTRY32W {
    DWORD dwSize;
    DWORD th32ModuleID;
    DWORD th32ProcessID;
    DWORD GlblcntUsage;
    DWORD ProccntUsage;
    BYTE* modBaseAddr;
    DWORD modBaseSize;
    HMODULE hModule;
    WCHAR szModule[256];
    WCHAR szExePath[MAX_PATH];
} MODULEENTRY32W, *LPMODULEENTRY32W;
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Module32FirstW(HANDLE snapshot, LPMODULEENTRY32W entry);
// Only starts the end of the process; wait on the handle before relying on its files being
// released.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);
BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
// File times and durability (giving back what the quarantine kept).
BOOL SetFileTime(HANDLE h, const FILETIME* created, const FILETIME* accessed, const FILETIME* written);
BOOL FlushFileBuffers(HANDLE h);
void GetSystemTimeAsFileTime(FILETIME* time);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// ---- registry -----------------------------------------------------------------------------
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
// Widened without sign extension, so on a 64-bit host the upper half is zero, unlike
// INVALID_HANDLE_VALUE, where it is all ones. Compare keys with these macros, not with a value
// widened some other way.
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_SET_VALUE 0x0002u
#define REG_OPTION_NON_VOLATILE 0x0u
#define KEY_WOW64_64KEY 0x0100u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_DWORD 4u

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, DWORD access, HKEY* result);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, BYTE* data,
                         LPDWORD size);
// nameLength counts characters and is overwritten with the length found, so it has to be reset to
// the buffer's size before each call. Index runs from 0 until ERROR_NO_MORE_ITEMS; removing
// subkeys during the walk shifts the rest and skips some.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR className,
                      LPDWORD classLength, FILETIME* lastWritten);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, DWORD access,
                        const SECURITY_ATTRIBUTES* security, HKEY* result, LPDWORD disposition);
// The size is in bytes, and for text it includes the closing zero.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
#define REG_PROCESS_APPKEY 0x1u
// A hive file loaded privately (Vista and later; programs find it with GetProcAddress).
LSTATUS RegLoadAppKeyW(LPCWSTR file, HKEY* result, DWORD access, DWORD options, DWORD reserved);

// ---- event log ----------------------------------------------------------------------------
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD stringCount,
                  DWORD dataSize, LPCWSTR* strings, LPVOID data);
BOOL DeregisterEventSource(HANDLE eventLog);

// ---- console ----------------------------------------------------------------------------------
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define ENABLE_PROCESSED_INPUT 0x1u
#define ENABLE_LINE_INPUT 0x2u
#define ENABLE_ECHO_INPUT 0x4u
// Same value as ENABLE_PROCESSED_INPUT: what a mode bit means depends on whether the handle is for
// input or output, so the two sets must not be mixed.
#define ENABLE_PROCESSED_OUTPUT 0x1u
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x2u
#define KEY_EVENT 0x1
#define FOCUS_EVENT 0x10
// A bit of dwControlKeyState, to be tested with &. VK_SHIFT is also 0x10 but is a key code,
// compared with wVirtualKeyCode.
#define SHIFT_PRESSED 0x10u
#define LEFT_CTRL_PRESSED 0x8u
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5

typedef struct _COORD {
    SHORT X;
    SHORT Y;
} COORD;

// All four edges lie inside the rectangle, so the width is Right - Left + 1: 0 to 79 is 80
// columns.
typedef struct _SMALL_RECT {
    SHORT Left, Top, Right, Bottom;
} SMALL_RECT;

typedef struct _CHAR_INFO {
    union {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } Char;
    WORD Attributes;
} CHAR_INFO;

typedef struct _CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
} CONSOLE_SCREEN_BUFFER_INFO;

typedef struct _CONSOLE_CURSOR_INFO {
    // Not the size of the structure: the part of the cell the cursor fills, in percent from 1 to
    // 100.
    DWORD dwSize;
    BOOL bVisible;
} CONSOLE_CURSOR_INFO;

typedef struct _KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    union {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
} KEY_EVENT_RECORD;

typedef struct _INPUT_RECORD {
    // Check this first: KeyEvent holds meaningful data only when the type is KEY_EVENT.
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
    } Event;
} INPUT_RECORD;

HANDLE GetStdHandle(DWORD which);
BOOL GetConsoleMode(HANDLE h, LPDWORD mode);
BOOL SetConsoleMode(HANDLE h, DWORD mode);
BOOL SetConsoleCursorInfo(HANDLE h, const CONSOLE_CURSOR_INFO* info);
BOOL GetConsoleScreenBufferInfo(HANDLE h, CONSOLE_SCREEN_BUFFER_INFO* info);
BOOL WriteConsoleOutputW(HANDLE h, const CHAR_INFO* buffer, COORD size, COORD origin,
                         SMALL_RECT* region);
BOOL ScrollConsoleScreenBufferW(HANDLE h, const SMALL_RECT* scroll, const SMALL_RECT* clip,
                                COORD destination, const CHAR_INFO* fill);
BOOL FillConsoleOutputCharacterW(HANDLE h, WCHAR ch, DWORD length, COORD at, LPDWORD written);
BOOL FillConsoleOutputAttribute(HANDLE h, WORD attribute, DWORD length, COORD at, LPDWORD written);
BOOL SetConsoleCursorPosition(HANDLE h, COORD at);
BOOL FlushConsoleInputBuffer(HANDLE h);
BOOL ReadConsoleInputW(HANDLE h, INPUT_RECORD* records, DWORD length, LPDWORD read);
BOOL GetNumberOfConsoleInputEvents(HANDLE h, LPDWORD count);
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

// ---- shell ------------------------------------------------------------------------------------
#define FO_DELETE 0x3u
#define FOF_SILENT 0x0004u
#define FOF_NOCONFIRMATION 0x0010u
#define FOF_ALLOWUNDO 0x0040u
#define FOF_NOCONFIRMMKDIR 0x0200u
#define FOF_NOERRORUI 0x0400u
typedef WORD FILEOP_FLAGS;

typedef struct _SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    // A list of paths, each closed by a zero, with one more zero at the end. An ordinary string
    // lacks that last zero, and the call would read on into whatever follows it.
    LPCWSTR pFrom;
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;

int SHFileOperationW(LPSHFILEOPSTRUCTW op);
// Only CSIDL_COMMON_APPDATA: C:\ProgramData when drive C is mapped.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);

// ---- native -------------------------------------------------------------------------------------
#define OBJ_CASE_INSENSITIVE 0x40u
// Opens the file or creates it if absent. The native dispositions are numbered differently from
// CreateFileW's, where 3 is OPEN_EXISTING, so the two sets cannot be exchanged.
#define FILE_OPEN_IF 3u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x20u
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0u
#define STATUS_SUCCESS ((NTSTATUS)0)
// Positive, so it passes a test for status >= 0 although the operation has not finished; it has to
// be handled apart from STATUS_SUCCESS.
#define STATUS_PENDING ((NTSTATUS)0x103)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010u)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034u)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023u)

typedef unsigned char BOOLEAN;

typedef struct _UNICODE_STRING {
    // In bytes and without a closing zero: "abc" has Length 12 with a 4-byte WCHAR. As a 16-bit
    // field it can describe at most 65535 / 4 = 16383 whole characters.
    USHORT Length;
    USHORT MaximumLength;
    WCHAR* Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

typedef struct _IO_STATUS_BLOCK {
    // Pointer makes the union pointer-sized, so on a 64-bit host Information starts at offset 8
    // and Status fills only half of the space before it.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef void (*PIO_APC_ROUTINE)(PVOID, PIO_STATUS_BLOCK, ULONG);

enum { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 };

typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
} DISK_GEOMETRY;

typedef struct _DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
} DISK_GEOMETRY_EX;

NTSTATUS ZwCreateFile(HANDLE* handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK status, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG disposition, ULONG options, PVOID eaBuffer,
                      ULONG eaLength);
NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK status, PVOID info, ULONG length, ULONG infoClass);
NTSTATUS ZwQueryDirectoryFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                              PIO_STATUS_BLOCK status, PVOID info, ULONG length, ULONG infoClass,
                              BOOLEAN singleEntry, PUNICODE_STRING pattern, BOOLEAN restart);
NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                               PIO_STATUS_BLOCK status, ULONG code, PVOID input, ULONG inputLength,
                               PVOID output, ULONG outputLength);
NTSTATUS ZwClose(HANDLE handle);
