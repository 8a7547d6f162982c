// SHGetFolderPathW, for the common application data and the all-users
// Startup folder only (Vista's places on drive C).
// SHFileOperationW, delete only: each path of the list is removed, a
// directory with all it holds. A symbolic link is removed as a link and never
// followed, so a delete cannot leave the tree it was given.
//
// Differences from Windows: only FO_DELETE; results are Win32 error codes
// (ERROR_FILE_NOT_FOUND for a missing path) rather than the shell's own DE_*
// values, which Windows too returns only for some failures.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "compat/internal.h"

namespace {

DWORD RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return wincompat::ErrnoToWin32(errno);
    if (wincompat::DeleteBlocked(st.st_dev, st.st_ino)) return ERROR_SHARING_VIOLATION;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (!dir) return wincompat::ErrnoToWin32(errno);
        DWORD result = ERROR_SUCCESS;
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            result = RemoveTree(path + "/" + entry->d_name);
            if (result != ERROR_SUCCESS) break;
        }
        closedir(dir);
        if (result != ERROR_SUCCESS) return result;
        return rmdir(path.c_str()) == 0 ? ERROR_SUCCESS : wincompat::ErrnoToWin32(errno);
    }
    return unlink(path.c_str()) == 0 ? ERROR_SUCCESS : wincompat::ErrnoToWin32(errno);
}

}  // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW op) {
    if (wincompat::FaultPoint("SHFileOperationW")) return int(GetLastError());
    if (!op || op->wFunc != FO_DELETE || !op->pFrom) return ERROR_INVALID_PARAMETER;
    op->fAnyOperationsAborted = FALSE;
    for (LPCWSTR item = op->pFrom; *item; item += std::wcslen(item) + 1) {
        wincompat::HostPath hp = wincompat::ToHostPath(item);
        if (!hp.ok) return int(hp.error);
        if (hp.isDriveRoot) return ERROR_ACCESS_DENIED;
        struct stat st;
        if (lstat(hp.path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
        DWORD result = RemoveTree(hp.path);
        if (result != ERROR_SUCCESS) return int(result);
    }
    return 0;
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    if (wincompat::FaultPoint("SHGetFolderPathW")) return E_FAIL;
    if (!path || !wincompat::DriveByLetter(L'C')) return E_FAIL;
    if ((folder & 0xFF) == 0x23)
        std::wcscpy(path, L"C:\\ProgramData");
    else if ((folder & 0xFF) == 0x18)
        std::wcscpy(path, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
    else
        return E_FAIL;
    return S_OK;
}
