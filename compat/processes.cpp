// Other processes: snapshots from /proc, opening, image and command line,
// termination and the wait for its end; and the delayed delete of
// MoveFileExW, which a restart would carry out.
//
// Differences from Windows:
// - A snapshot lists only processes whose image lies on a mapped drive (a
//   letter of WINCOMPAT_DRIVES): those are the programs of the machine the
//   layer shows. The host's own processes, and this program when it runs
//   from elsewhere, are not listed, so a run never sees another test's or
//   the host's processes.
// - The image path comes from /proc/PID/exe, the command line from
//   /proc/PID/cmdline, its arguments joined by spaces and quoted where they
//   hold one. Only ProcessCommandLineInformation is answered;
//   ReadProcessMemory is refused, so the PEB is never read here.
// - A process handle holds a pidfd where the kernel has them, so it names
//   the process it was opened on even after its id is reused, as a Windows
//   handle does; without one it falls back to the id.
// - TerminateProcess is SIGKILL; the wait ends when the process is gone or a
//   zombie (its parent reaps it, not us). Terminating a process that has
//   ended fails with ERROR_ACCESS_DENIED, as on Windows. A test can make a
//   process end by itself just before a terminate (the fault point
//   "ProcessEndsBeforeTerminate"): the race of a worm process that exits
//   between the list and the stop.
// - MoveFileExW knows the delayed delete only (MOVEFILE_DELAY_UNTIL_REBOOT
//   without a target): it is appended to the file named by
//   WINCOMPAT_PENDING_DELETES when a test set it, and never performed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "compat/internal.h"

namespace {

struct ProcessObject : wincompat::KernelObject {
    pid_t pid = 0;
    int pidfd = -1;
    ~ProcessObject() override {
        if (pidfd >= 0) close(pidfd);
    }
    const char* Kind() const override { return "process"; }
};

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// 0, or the errno of the signal: ESRCH once the process has ended.
int SendKill(const ProcessObject& process) {
#ifdef SYS_pidfd_send_signal
    if (process.pidfd >= 0)
        return syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0) == 0 ? 0 : errno;
#endif
    return kill(process.pid, SIGKILL) == 0 ? 0 : errno;
}

struct SnapshotObject : wincompat::KernelObject {
    std::vector<PROCESSENTRY32W> processes;
    std::wstring moduleImage;  // a module snapshot: the image of its process
    size_t next = 0;
    const char* Kind() const override { return "snapshot"; }
};

bool ReadLink(pid_t pid, std::string& target) {
    char raw[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), raw, sizeof raw - 1);
    if (n < 0) return false;
    target.assign(raw, size_t(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    return true;
}

bool OnMappedDrive(const std::string& hostPath) {
    for (const auto& d : wincompat::Drives()) {
        if (d.letter == 0) continue;
        const std::string& r = d.root;
        if (hostPath.compare(0, r.size(), r) == 0 && (r == "/" || hostPath.size() == r.size() || hostPath[r.size()] == '/'))
            return true;
    }
    return false;
}

// 'Z' a zombie, 'X' dead; false when the process is gone altogether.
bool ProcessState(pid_t pid, char& state, pid_t& parent) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) return false;
    state = text[close + 2];
    parent = pid_t(std::strtol(text.c_str() + close + 4, nullptr, 10));
    return true;
}

bool Running(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return ProcessState(pid, state, parent) && state != 'Z' && state != 'X';
}

std::wstring CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring line;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        std::wstring argument = wincompat::FromUtf8(raw.substr(start, end - start));
        if (!line.empty()) line += L' ';
        bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos;
        line += quote ? L"\"" + argument + L"\"" : argument;
        start = end + 1;
    }
    return line;
}

}  // namespace

using namespace wincompat;

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid) {
    WINCOMPAT_FAULT("CreateToolhelp32Snapshot", INVALID_HANDLE_VALUE);
    auto snapshot = std::make_unique<SnapshotObject>();
    if (flags & TH32CS_SNAPMODULE) {
        std::string image;
        pid_t target = pid == 0 ? getpid() : pid_t(pid);
        if (!ReadLink(target, image)) {
            Fail(kill(target, 0) == 0 || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        snapshot->moduleImage = ToWindowsPath(image);
        return AddObject(std::move(snapshot));
    }
    DIR* proc = opendir("/proc");
    if (!proc) {
        FailErrno();
        return INVALID_HANDLE_VALUE;
    }
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long id = std::strtol(entry->d_name, &end, 10);
        if (!end || *end || id <= 0) continue;
        std::string image;
        char state = 0;
        pid_t parent = 0;
        if (!ReadLink(pid_t(id), image) || !OnMappedDrive(image) || !ProcessState(pid_t(id), state, parent)) continue;
        if (state == 'Z' || state == 'X') continue;
        PROCESSENTRY32W process{};
        process.dwSize = sizeof process;
        process.th32ProcessID = DWORD(id);
        process.th32ParentProcessID = DWORD(parent);
        process.cntThreads = 1;
        std::wstring name = ToWindowsPath(image);
        name = name.substr(name.rfind(L'\\') + 1);
        size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
        std::memcpy(process.szExeFile, name.data(), n * sizeof(WCHAR));
        snapshot->processes.push_back(process);
    }
    closedir(proc);
    return AddObject(std::move(snapshot));
}

static BOOL NextProcess(HANDLE h, LPPROCESSENTRY32W entry, bool first) {
    auto* snapshot = LookupAs<SnapshotObject>(h);
    if (!snapshot || !entry) return Fail(ERROR_INVALID_HANDLE);
    if (entry->dwSize < sizeof(PROCESSENTRY32W)) return Fail(ERROR_INVALID_PARAMETER);
    if (first) snapshot->next = 0;
    if (snapshot->next >= snapshot->processes.size()) return Fail(ERROR_NO_MORE_FILES);
    *entry = snapshot->processes[snapshot->next++];
    return TRUE;
}

BOOL Process32FirstW(HANDLE h, LPPROCESSENTRY32W entry) {
    WINCOMPAT_FAULT("Process32FirstW", FALSE);
    return NextProcess(h, entry, true);
}

BOOL Process32NextW(HANDLE h, LPPROCESSENTRY32W entry) {
    WINCOMPAT_FAULT("Process32NextW", FALSE);
    return NextProcess(h, entry, false);
}

BOOL Module32FirstW(HANDLE h, LPMODULEENTRY32W entry) {
    WINCOMPAT_FAULT("Module32FirstW", FALSE);
    auto* snapshot = LookupAs<SnapshotObject>(h);
    if (!snapshot || !entry) return Fail(ERROR_INVALID_HANDLE);
    if (snapshot->moduleImage.empty()) return Fail(ERROR_NO_MORE_FILES);
    std::wstring name = snapshot->moduleImage.substr(snapshot->moduleImage.rfind(L'\\') + 1);
    if (snapshot->moduleImage.size() >= MAX_PATH || name.size() >= 256) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memset(entry->szModule, 0, sizeof entry->szModule);
    std::memset(entry->szExePath, 0, sizeof entry->szExePath);
    std::memcpy(entry->szModule, name.data(), name.size() * sizeof(WCHAR));
    std::memcpy(entry->szExePath, snapshot->moduleImage.data(), snapshot->moduleImage.size() * sizeof(WCHAR));
    return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
    WINCOMPAT_FAULT("OpenProcess", nullptr);
    if (pid == 0 || (pid != DWORD(getpid()) && !Running(pid_t(pid)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_unique<ProcessObject>();
    object->pid = pid_t(pid);
    if (pid != DWORD(getpid())) object->pidfd = OpenPidfd(pid_t(pid));
    return AddObject(std::move(object));
}

static pid_t ProcessId(HANDLE h) {
    if (h == GetCurrentProcess()) return getpid();
    auto* process = LookupAs<ProcessObject>(h);
    return process ? process->pid : 0;
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE h, DWORD, LPWSTR buffer, PDWORD size) {
    if (FaultPoint("QueryFullProcessImageNameW")) return FALSE;
    pid_t pid = ProcessId(h);
    if (!pid || !buffer || !size) return Fail(ERROR_INVALID_HANDLE);
    std::string image;
    if (!ReadLink(pid, image)) return Fail(ERROR_ACCESS_DENIED);
    std::wstring path = ToWindowsPath(image);
    if (path.size() >= *size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
    buffer[path.size()] = 0;
    *size = DWORD(path.size());
    return TRUE;
}

NTSTATUS WINAPI NtQueryInformationProcess(HANDLE h, ULONG infoClass, PVOID out, ULONG length, PULONG returned) {
    if (FaultPoint("NtQueryInformationProcess")) return NTSTATUS(0xC0000022u);  // STATUS_ACCESS_DENIED
    constexpr ULONG kCommandLineInformation = 60;
    // Windows before 8.1 has no command-line class.
    if (infoClass != kCommandLineInformation || Wow64CallerSimulated())
        return NTSTATUS(0xC0000003u);  // STATUS_INVALID_INFO_CLASS
    pid_t pid = ProcessId(h);
    if (!pid) return NTSTATUS(0xC0000008u);  // STATUS_INVALID_HANDLE
    std::wstring line = CommandLineOf(pid);
    // A counted string (lengths in bytes, then its address) followed by the text.
    struct Counted {
        USHORT length;
        USHORT maximumLength;
        PVOID buffer;
    };
    ULONG needed = ULONG(sizeof(Counted) + (line.size() + 1) * sizeof(WCHAR));
    if (returned) *returned = needed;
    if (!out || length < needed) return NTSTATUS(0xC0000004u);  // STATUS_INFO_LENGTH_MISMATCH
    auto* text = reinterpret_cast<WCHAR*>(static_cast<char*>(out) + sizeof(Counted));
    std::memcpy(text, line.data(), line.size() * sizeof(WCHAR));
    text[line.size()] = 0;
    Counted counted{USHORT(line.size() * sizeof(WCHAR)), USHORT((line.size() + 1) * sizeof(WCHAR)), text};
    std::memcpy(out, &counted, sizeof counted);
    return STATUS_SUCCESS;
}

BOOL ReadProcessMemory(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T* read) {
    WINCOMPAT_FAULT("ReadProcessMemory", FALSE);
    if (read) *read = 0;
    return Fail(ERROR_ACCESS_DENIED);
}

static bool Ended(const ProcessObject& process) {
    if (process.pidfd >= 0) {
        struct pollfd ready = {process.pidfd, POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    }
    return !Running(process.pid);
}

BOOL TerminateProcess(HANDLE h, UINT) {
    WINCOMPAT_FAULT("TerminateProcess", FALSE);
    auto* process = LookupAs<ProcessObject>(h);
    if (!process || !process->pid) return Fail(ERROR_INVALID_HANDLE);
    if (FaultPoint("ProcessEndsBeforeTerminate")) {
        if (SendKill(*process) == 0)
            while (!Ended(*process)) {
                struct timespec pause = {0, 5 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        return Fail(ERROR_ACCESS_DENIED);
    }
    int code = SendKill(*process);
    if (code != 0) return code == ESRCH ? Fail(ERROR_ACCESS_DENIED) : (errno = code, FailErrno());
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    if (FaultPoint("WaitForSingleObject")) return WAIT_FAILED;
    if (IsConsoleInput(h)) return WaitConsoleInput(milliseconds);
    auto* process = LookupAs<ProcessObject>(h);
    if (!process || !process->pid || process->pid == getpid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    for (DWORD waited = 0;; waited += 10) {
        if (Ended(*process)) return WAIT_OBJECT_0;
        if (milliseconds != INFINITE && waited >= milliseconds) return WAIT_TIMEOUT;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void Sleep(DWORD milliseconds) {
    struct timespec pause = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    WINCOMPAT_FAULT("MoveFileExW", FALSE);
    if (!(flags & MOVEFILE_DELAY_UNTIL_REBOOT) || (to && *to)) return Fail(ERROR_NOT_SUPPORTED);
    HostPath src = ToHostPath(from);
    if (!src.ok) return Fail(src.error);
    struct stat st;
    if (lstat(src.path.c_str(), &st) != 0) return FailErrno();
    if (const char* record = std::getenv("WINCOMPAT_PENDING_DELETES")) {
        std::ofstream out(record, std::ios::app);
        out << ToUtf8(from) << "\n";
        if (!out) return Fail(ERROR_WRITE_FAULT);
    }
    return TRUE;
}

// ---- a 32-bit caller's view of 64-bit processes (SimulateWow64Caller) ----

namespace {

// Where the simulated 64-bit process keeps its PEB, its process parameters
// and its command line: above 4 GB, which only 64-bit addresses reach.
constexpr ULONGLONG kPeb64 = 0x7FF6A0001000ull;
constexpr ULONGLONG kParameters64 = 0x7FF6A0100000ull;
constexpr ULONGLONG kCommandLine64 = 0x7FF6A0200000ull;

struct Region {
    ULONGLONG address;
    std::string bytes;
};

template <class T>
void Put(std::string& bytes, size_t offset, const T& value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
}

// The memory of process `pid` that the command-line read touches, laid out
// as a 64-bit process holds it.
std::vector<Region> Memory64(pid_t pid) {
    std::wstring line = CommandLineOf(pid);
    std::string peb(0x40, '\0'), parameters(0x80, '\0');
    std::string text(reinterpret_cast<const char*>(line.data()), line.size() * sizeof(WCHAR));
    Put(peb, 0x20, kParameters64);
    Put(parameters, 0x70, uint16_t(text.size()));
    Put(parameters, 0x72, uint16_t(text.size()));
    Put(parameters, 0x78, kCommandLine64);
    return {{kPeb64, peb}, {kParameters64, parameters}, {kCommandLine64, text}};
}

}  // namespace

BOOL WINAPI Wow64CallerIsWow64Process(HANDLE h, PBOOL result) {
    if (!result) return Fail(ERROR_INVALID_PARAMETER);
    pid_t pid = ProcessId(h);
    if (!pid) return Fail(ERROR_INVALID_HANDLE);
    *result = pid == getpid() ? TRUE : FALSE;
    return TRUE;
}

NTSTATUS WINAPI NtWow64QueryInformationProcess64(HANDLE h, ULONG infoClass, PVOID out, ULONG length,
                                                 PULONG returned) {
    if (FaultPoint("NtWow64QueryInformationProcess64")) return NTSTATUS(0xC0000022u);
    constexpr ULONG kBasicInformation = 0;
    constexpr ULONG kBasicSize = 48;
    if (infoClass != kBasicInformation) return NTSTATUS(0xC0000003u);
    pid_t pid = ProcessId(h);
    if (!pid) return NTSTATUS(0xC0000008u);
    if (returned) *returned = kBasicSize;
    if (!out || length < kBasicSize) return NTSTATUS(0xC0000004u);
    std::string basic(kBasicSize, '\0');
    Put(basic, 8, kPeb64);
    Put(basic, 32, ULONGLONG(pid));
    std::memcpy(out, basic.data(), kBasicSize);
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI NtWow64ReadVirtualMemory64(HANDLE h, ULONGLONG address, PVOID out, ULONGLONG size,
                                           ULONGLONG* read) {
    if (read) *read = 0;
    if (FaultPoint("NtWow64ReadVirtualMemory64")) return NTSTATUS(0xC0000022u);
    pid_t pid = ProcessId(h);
    if (!pid || !Running(pid)) return NTSTATUS(0xC0000008u);
    for (const Region& region : Memory64(pid)) {
        if (address >= region.address && address - region.address + size <= region.bytes.size()) {
            std::memcpy(out, region.bytes.data() + (address - region.address), size_t(size));
            if (read) *read = size;
            return STATUS_SUCCESS;
        }
    }
    return NTSTATUS(0x8000000Du);  // STATUS_PARTIAL_COPY
}
