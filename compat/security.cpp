// Named mutexes, process tokens and the restart request.
//
// A named mutex is a lock held on a file in the runtime directory for the life
// of the process; the system drops it when the process dies, as Windows drops
// a mutex's last handle. A restart never restarts the host: the request is
// appended to the file named by WINCOMPAT_RESTART_RECORD when a test set it,
// and fails otherwise.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "compat/internal.h"
#include "compat/testing.h"

namespace {

struct MutexObject : wincompat::KernelObject {
    int fd = -1;
    const char* Kind() const override { return "mutex"; }
    ~MutexObject() override {
        if (fd >= 0) close(fd);
    }
};

struct TokenObject : wincompat::KernelObject {
    const char* Kind() const override { return "token"; }
};

bool g_shutdownPrivilegeHeld = true;
constexpr LONG kShutdownPrivilegeLuid = 19;

std::string RuntimeDirectory() {
    if (const char* dir = std::getenv("WINCOMPAT_RUNTIME_DIR")) return dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) return std::string(dir) + "/wincompat";
    return "/tmp/wincompat-" + std::to_string(getuid());
}

}  // namespace

namespace wincompat {
void SetShutdownPrivilegeHeld(bool held) { g_shutdownPrivilegeHeld = held; }
}  // namespace wincompat

using namespace wincompat;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR name) {
    WINCOMPAT_FAULT("CreateMutexW", nullptr);
    auto object = std::make_unique<MutexObject>();
    if (name && *name) {
        std::string dir = RuntimeDirectory();
        mkdir(dir.c_str(), 0700);
        std::string file = ToUtf8(name);
        for (char& c : file)
            if (c == '/' || c == '\\') c = '_';
        std::string path = dir + "/" + file + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            FailErrno();
            return nullptr;
        }
        object->fd = fd;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return AddObject(std::move(object));
        }
    }
    SetLastError(ERROR_SUCCESS);
    return AddObject(std::move(object));
}

BOOL OpenProcessToken(HANDLE, DWORD, HANDLE* token) {
    WINCOMPAT_FAULT("OpenProcessToken", FALSE);
    *token = AddObject(std::make_unique<TokenObject>());
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    WINCOMPAT_FAULT("LookupPrivilegeValueW", FALSE);
    if (system && *system) return Fail(ERROR_NOT_SUPPORTED);
    if (!name || ToUtf8(name) != "SeShutdownPrivilege") return Fail(ERROR_NO_SUCH_PRIVILEGE);
    luid->LowPart = kShutdownPrivilegeLuid;
    luid->HighPart = 0;
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES previous,
                           LPDWORD returnLength) {
    WINCOMPAT_FAULT("AdjustTokenPrivileges", FALSE);
    if (!LookupAs<TokenObject>(token)) return Fail(ERROR_INVALID_HANDLE);
    if (previous && returnLength && *returnLength < sizeof(TOKEN_PRIVILEGES)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (previous) previous->PrivilegeCount = 0;
    SetLastError(g_shutdownPrivilegeHeld ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace {

// The request is written where the test asked for it; `reason` is null for
// the form without a reason code.
BOOL RecordShutdown(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot, const DWORD* reason) {
    const char* record = std::getenv("WINCOMPAT_RESTART_RECORD");
    if (!record || !*record) return Fail(ERROR_ACCESS_DENIED);
    int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return FailErrno();
    char reasonText[16] = "none";
    if (reason) snprintf(reasonText, sizeof reasonText, "0x%08x", *reason);
    char line[256];
    int n = snprintf(line, sizeof line, "machine=%s message=%s timeout=%u force=%d reboot=%d reason=%s\n",
                     machine ? ToUtf8(machine).c_str() : "(null)", message ? ToUtf8(message).c_str() : "(null)",
                     timeout, force, reboot, reasonText);
    bool ok = write(fd, line, size_t(n)) == n;
    close(fd);
    return ok ? TRUE : FailErrno();
}

}  // namespace

BOOL InitiateSystemShutdownExW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot,
                               DWORD reason) {
    WINCOMPAT_FAULT("InitiateSystemShutdownExW", FALSE);
    return RecordShutdown(machine, message, timeout, force, reboot, &reason);
}

BOOL InitiateSystemShutdownW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot) {
    WINCOMPAT_FAULT("InitiateSystemShutdownW", FALSE);
    return RecordShutdown(machine, message, timeout, force, reboot, nullptr);
}
