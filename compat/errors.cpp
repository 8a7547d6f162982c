// Last error and the one errno-to-Win32 table of the layer.
#include <cerrno>

#include "compat/internal.h"

namespace {
// Keeps one error code per thread, 0 until something sets it, and translates errno values into
// Win32 codes. Fail and FailErrno store a code and return FALSE, so a BOOL function can record its
// error and leave in a single return statement.
thread_local DWORD g_lastError = 0;

struct ErrnoMapping {
    int err;
    DWORD win32;
};

// Where several Win32 codes fit, the one Windows gives for the same situation.
constexpr ErrnoMapping kErrnoTable[] = {
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_ACCESS_DENIED},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENODATA, ERROR_FILE_NOT_FOUND},
};
}  // namespace

DWORD GetLastError() { return g_lastError; }
void SetLastError(DWORD error) { g_lastError = error; }

namespace wincompat {

DWORD ErrnoToWin32(int err) {
    // The first match wins, so a second row for the same errno would have no effect.
    for (const auto& m : kErrnoTable)
        if (m.err == err) return m.win32;
    // Any errno without a row, 0 included, ends up here and looks the same as EIO.
    return ERROR_GEN_FAILURE;
}

// Reads errno at the moment of the call, so call it right after the failure, before anything else
// can overwrite errno.
BOOL FailErrno() {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace wincompat
