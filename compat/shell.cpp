// SHGetFolderPathW, for the common application data and the all-users
// Startup folder only (Vista's places on drive C).
// SHFileOperationW, delete only: each path of the list is removed, a
// directory with all it holds. A symbolic link is removed as a link and never
// followed, on the way from the drive's root or below the path, so a delete
// cannot leave the tree it was given, even one swapped while it runs.
//
// Differences from Windows: only FO_DELETE; results are Win32 error codes
// (ERROR_FILE_NOT_FOUND for a missing path) rather than the shell's own DE_*
// values, which Windows too returns only for some failures.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "compat/internal.h"

namespace {

bool IsLinkOrFileNow(int err) { return err == ELOOP || err == ENOTDIR; }

// `name` in the folder `dirFd` and all it holds, each entry by its name in
// the descriptor of the folder that holds it: a folder renamed or swapped
// for a link meanwhile leads nowhere else.
DWORD RemoveTreeAt(int dirFd, const char* name) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return wincompat::ErrnoToWin32(errno);
    if (S_ISDIR(st.st_mode)) {
        int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A link or file put at the name since: it goes as itself.
        if (fd < 0 && IsLinkOrFileNow(errno))
            return unlinkat(dirFd, name, 0) == 0 ? ERROR_SUCCESS : wincompat::ErrnoToWin32(errno);
        if (fd < 0) return wincompat::ErrnoToWin32(errno);
        if (fstat(fd, &st) != 0 || wincompat::DeleteBlocked(st.st_dev, st.st_ino)) {
            close(fd);
            return ERROR_SHARING_VIOLATION;
        }
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return wincompat::ErrnoToWin32(errno);
        }
        DWORD result = ERROR_SUCCESS;
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            result = RemoveTreeAt(fd, entry->d_name);
            if (result != ERROR_SUCCESS) break;
        }
        closedir(dir);
        if (result != ERROR_SUCCESS) return result;
        return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? ERROR_SUCCESS : wincompat::ErrnoToWin32(errno);
    }
    if (wincompat::DeleteBlocked(st.st_dev, st.st_ino)) return ERROR_SHARING_VIOLATION;
    return unlinkat(dirFd, name, 0) == 0 ? ERROR_SUCCESS : wincompat::ErrnoToWin32(errno);
}

// The folder that holds the path's last component, opened from the drive's
// root down with no link followed below the root; -1 with `error` set when
// a link or file stands on the way.
int OpenParent(const wincompat::HostPath& hp, std::string* leaf, DWORD* error) {
    const std::string& path = hp.path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        *error = ERROR_INVALID_NAME;
        return -1;
    }
    *leaf = path.substr(slash + 1);
    std::string root = hp.drive && !hp.viaHeld ? hp.drive->root : std::string();
    if (root.empty() || path.compare(0, root.size() + 1, root + "/") != 0) root = path.substr(0, slash);
    int fd = open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each folder between the root and the leaf, by its name in the one before.
    for (size_t start = root.size() + 1; fd >= 0 && start < slash;) {
        const size_t end = path.find('/', start);
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    if (fd < 0) *error = IsLinkOrFileNow(errno) ? ERROR_ACCESS_DENIED : wincompat::ErrnoToWin32(errno);
    return fd;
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
        std::string leaf;
        DWORD result = ERROR_SUCCESS;
        const int parent = OpenParent(hp, &leaf, &result);
        if (parent < 0) return int(result);
        result = RemoveTreeAt(parent, leaf.c_str());
        close(parent);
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
