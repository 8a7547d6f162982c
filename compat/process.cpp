// Process and system calls: module name, ids, time, environment, COM, version.
#include <cwctype>
#include <unistd.h>
#include <algorithm>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "compat/internal.h"
#include "compat/testing.h"

// Answers a set of Win32 process and system calls from POSIX and /proc sources, converting between
// the host's UTF-8 and wide strings on the way. Version queries share g_version: VersionAtLeast,
// GetVersionExW and SimulateWindows2000 first let WINCOMPAT_VERSION replace the default, once per
// process, then read or swap it. RunWideMain is the entry wrapper, setting up the locale and the
// configured faults before it hands converted arguments to the program's wide main.
extern char** environ;

namespace {

OSVERSIONINFOEXW g_version = [] {
    OSVERSIONINFOEXW v{};
    v.dwMajorVersion = 6;  // what later Windows tells a program without OS entries in its manifest
    v.dwMinorVersion = 2;
    v.dwBuildNumber = 9200;
    v.dwPlatformId = 2;
    v.wProductType = VER_NT_WORKSTATION;
    return v;
}();

// Windows looks environment names up without regard to case.
const char* FindEnvironment(const std::string& name) {
    // An exact match wins, so when both Path and PATH exist the caller gets the one it spelled.
    if (const char* exact = std::getenv(name.c_str())) return exact;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // The length test stops a prefix from matching: PATH has 4 characters, while the name in
        // PATHEXT=... has 7.
        if (eq && size_t(eq - *e) == name.size() && strncasecmp(*e, name.c_str(), name.size()) == 0)
            return eq + 1;
    }
    return nullptr;
}

}  // namespace

namespace wincompat {
void SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint8_t productType, uint16_t servicePackMajor) {
    g_version.dwMajorVersion = major;
    g_version.dwMinorVersion = minor;
    g_version.dwBuildNumber = build;
    g_version.wProductType = productType;
    g_version.wServicePackMajor = servicePackMajor;
}
// WINCOMPAT_VERSION="major.minor.build.productType" lets whole-program tests
// choose the answer.
static void LoadVersionFromEnvironment() {
    static bool loaded = false;
    if (loaded) return;
    // Set before parsing, so the variable is applied at most once and later calls can't undo a
    // SetVersion or a simulation.
    loaded = true;
    const char* text = std::getenv("WINCOMPAT_VERSION");
    unsigned major, minor, build, type;
    // All four numbers are required: "10.0.19045" yields 3 and leaves the version as it was.
    if (text && std::sscanf(text, "%u.%u.%u.%u", &major, &minor, &build, &type) == 4)
        wincompat::SetVersion(major, minor, build, uint8_t(type));
}

// Switched off, the version reported before it comes back.
void SimulateWindows2000(bool on) {
    static OSVERSIONINFOEXW saved{};
    static bool simulating = false;
    // Must come before the save: a later first load would otherwise overwrite the simulated
    // version, and saved would lack the variable's answer.
    LoadVersionFromEnvironment();
    // A second switch-on is ignored, or saved would be replaced by 5.0 itself.
    if (on && !simulating) {
        saved = g_version;
        SetVersion(5, 0, 2195, VER_NT_WORKSTATION, 4);
    } else if (!on && simulating) {
        g_version = saved;
    }
    simulating = on;
}

bool VersionAtLeast(uint32_t major, uint32_t minor) {
    LoadVersionFromEnvironment();
    // The minor number counts only when the majors are equal: 6.2 satisfies 5.3 and 6.1, but not
    // 10.0.
    return g_version.dwMajorVersion > major || (g_version.dwMajorVersion == major && g_version.dwMinorVersion >= minor);
}
}  // namespace wincompat

using namespace wincompat;

DWORD GetModuleFileNameW(HMODULE, LPWSTR buffer, DWORD size) {
    WINCOMPAT_FAULT("GetModuleFileNameW", 0);
    char raw[4096];
    // readlink writes no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", raw, sizeof raw - 1);
    if (n < 0) return FailErrno();
    raw[n] = 0;
    std::wstring path = ToWindowsPath(raw);
    if (!buffer || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Room is kept for the terminator: with size 10, a path of 10 or more characters is cut to 9
    // and the call returns 10.
    size_t copy = path.size() < size ? path.size() : size - 1;
    std::memcpy(buffer, path.data(), copy * sizeof(WCHAR));
    buffer[copy] = 0;
    if (path.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    SetLastError(ERROR_SUCCESS);
    return DWORD(copy);
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

// A constant, not an entry made by AddObject; ProcessId compares against it to recognise this
// process.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(intptr_t(-1)); }

void GetLocalTime(LPSYSTEMTIME out) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    // Seconds and milliseconds come from one clock reading, so they can't straddle a second
    // boundary.
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &t);
    out->wYear = WORD(t.tm_year + 1900);
    out->wMonth = WORD(t.tm_mon + 1);
    out->wDayOfWeek = WORD(t.tm_wday);
    out->wDay = WORD(t.tm_mday);
    out->wHour = WORD(t.tm_hour);
    out->wMinute = WORD(t.tm_min);
    out->wSecond = WORD(t.tm_sec);
    out->wMilliseconds = WORD(tv.tv_usec / 1000);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    WINCOMPAT_FAULT("GetEnvironmentVariableW", 0);
    const char* value = FindEnvironment(ToUtf8(name));
    if (!value) return Fail(ERROR_ENVVAR_NOT_FOUND);
    std::wstring wide = FromUtf8(value);
    // Too small a buffer returns the length with its terminator, success the length without: "abc"
    // gives 4 for size 3, and 3 for size 4.
    if (!buffer || size <= wide.size()) return DWORD(wide.size() + 1);
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(WCHAR));
    buffer[wide.size()] = 0;
    // An empty value also returns 0, so the cleared error is what tells it from a missing
    // variable.
    SetLastError(ERROR_SUCCESS);
    return DWORD(wide.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    std::string n = ToUtf8(name);
    int rc = value ? setenv(n.c_str(), ToUtf8(value).c_str(), 1) : unsetenv(n.c_str());
    return rc == 0 ? TRUE : FailErrno();
}

// The host's name, cut to the 15 characters of a NetBIOS name and in upper
// case, as Windows gives its computer name.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    WINCOMPAT_FAULT("GetComputerNameW", FALSE);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return FailErrno();
    std::wstring name = FromUtf8(host).substr(0, 15);
    for (wchar_t& c : name) c = wchar_t(std::towupper(c));
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    // A 15-character name needs a size of 16; on failure *size receives that count, on success the
    // length alone.
    if (!buffer || *size <= name.size()) {
        *size = DWORD(name.size() + 1);
        return Fail(ERROR_BUFFER_OVERFLOW);
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *size = DWORD(name.size());
    return TRUE;
}

// There is no COM here; the cleaner only initialises it for the shell calls.
HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    WINCOMPAT_FAULT("GetVersionExW", FALSE);
    LoadVersionFromEnvironment();
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    *info = g_version;
    // The assignment copied g_version's size field, which is never filled in, so it is set again
    // here.
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    return TRUE;
}

#include <clocale>
#include <vector>

int wincompat::RunWideMain(int argc, char** argv, int (*wideMain)(int, wchar_t**)) {
    // towupper in GetComputerNameW depends on this locale for letters beyond ASCII.
    std::setlocale(LC_ALL, "C.UTF-8");
    LoadFaultsFromEnvironment();
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i) args.push_back(FromUtf8(argv[i]));
    std::vector<wchar_t*> pointers;
    // Pointers are taken only once args is complete, because growing the vector can move the
    // strings.
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return wideMain(argc, pointers.data());
}
