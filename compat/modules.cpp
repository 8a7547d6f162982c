// Modules and exported functions looked up by name: kernel32's WoW64
// functions, FindFirstFileExW, the functions newer than Windows 2000 that the
// program looks up rather than imports, and ntdll's native file calls.
//
// This host is never WoW64, so kernel32 exports no IsWow64Process unless a
// test simulates WoW64 to prove the redirection guard's nesting.
#include <cstring>

#include "compat/internal.h"
#include "compat/testing.h"

namespace {

// The three handles are tokens: GetModuleHandleW hands them out, and GetProcAddress compares them
// without dereferencing them. They must stay distinct and non-null, because the handle decides
// which names can match.
const HMODULE kKernel32 = reinterpret_cast<HMODULE>(uintptr_t(0x7FF10000));
const HMODULE kNtdll = reinterpret_cast<HMODULE>(uintptr_t(0x7FF20000));
const HMODULE kAdvapi32 = reinterpret_cast<HMODULE>(uintptr_t(0x7FF30000));

bool g_simulateWow64 = false;
bool g_simulateWow64Caller = false;
// Kept per thread, as Windows does: a disable on one thread leaves the others redirected, and
// Wow64RedirectionDisabled answers for the calling thread only.
thread_local bool g_redirectionDisabled = false;

// The process handle is ignored, so every process asked about counts as WoW64.
BOOL WINAPI SimulatedIsWow64Process(HANDLE, PBOOL result) {
    *result = TRUE;
    return TRUE;
}

// The opaque old value is the previous state: 1 disabled, 0 enabled.
BOOL WINAPI SimulatedDisable(PVOID* oldValue) {
    // A simulated failure leaves both the old value and the state untouched, so the caller has
    // nothing to revert.
    if (wincompat::FaultPoint("Wow64DisableWow64FsRedirection")) return FALSE;
    *oldValue = reinterpret_cast<PVOID>(uintptr_t(g_redirectionDisabled ? 1 : 0));
    // Set only after the old state is stored; the other way round, the outermost disable would
    // hand back 1 and its revert would leave redirection off.
    g_redirectionDisabled = true;
    return TRUE;
}

BOOL WINAPI SimulatedRevert(PVOID oldValue) {
    if (wincompat::FaultPoint("Wow64RevertWow64FsRedirection")) return FALSE;
    // Restores rather than enables, so pairs nest: two disables hand back 0 and then 1; reverting
    // 1 keeps redirection disabled, and reverting 0 enables it again.
    g_redirectionDisabled = reinterpret_cast<uintptr_t>(oldValue) != 0;
    return TRUE;
}

}  // namespace

namespace wincompat {
// Affects later lookups only: pointers already handed out still work, and no thread's redirection
// state is reset.
void SimulateWow64(bool on) { g_simulateWow64 = on; }
void SimulateWow64Caller(bool on) { g_simulateWow64Caller = on; }
bool Wow64CallerSimulated() { return g_simulateWow64Caller; }
bool Wow64RedirectionDisabled() { return g_redirectionDisabled; }
}  // namespace wincompat

using namespace wincompat;

HMODULE GetModuleHandleW(LPCWSTR name) {
    WINCOMPAT_FAULT("GetModuleHandleW", nullptr);
    std::wstring lower = ToLowerW(name ? name : L"");
    if (lower == L"kernel32.dll" || lower == L"kernel32") return kKernel32;
    if (lower == L"ntdll.dll" || lower == L"ntdll") return kNtdll;
    if (lower == L"advapi32.dll" || lower == L"advapi32") return kAdvapi32;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Unlike module names, function names match by exact case. The name must be a real string, not an
// ordinal, since strcmp reads it.
FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    WINCOMPAT_FAULT("GetProcAddress", nullptr);
    auto as = [](auto function) { return reinterpret_cast<FARPROC>(function); };
    // Tested before the caller simulation, so with both switches on IsWow64Process comes from
    // here. Other names fall through to the checks below.
    if (module == kKernel32 && g_simulateWow64) {
        if (std::strcmp(name, "IsWow64Process") == 0) return as(SimulatedIsWow64Process);
        if (std::strcmp(name, "Wow64DisableWow64FsRedirection") == 0) return as(SimulatedDisable);
        if (std::strcmp(name, "Wow64RevertWow64FsRedirection") == 0) return as(SimulatedRevert);
    }
    if (g_simulateWow64Caller) {
        if (module == kKernel32 && std::strcmp(name, "IsWow64Process") == 0) return as(Wow64CallerIsWow64Process);
        if (module == kNtdll && std::strcmp(name, "NtWow64QueryInformationProcess64") == 0)
            return as(NtWow64QueryInformationProcess64);
        if (module == kNtdll && std::strcmp(name, "NtWow64ReadVirtualMemory64") == 0)
            return as(NtWow64ReadVirtualMemory64);
    }
    if (module == kKernel32 && std::strcmp(name, "FindFirstFileExW") == 0) return as(FindFirstFileExW);
    // What Windows 2000 lacks is missing when the reported version is 5.0.
    if (VersionAtLeast(5, 1)) {
        if (module == kKernel32 && std::strcmp(name, "GetVolumePathNamesForVolumeNameW") == 0)
            return as(GetVolumePathNamesForVolumeNameW);
        if (module == kAdvapi32 && std::strcmp(name, "InitiateSystemShutdownExW") == 0)
            return as(InitiateSystemShutdownExW);
    }
    // A reported 5.1 gets the two functions above but not this one, so the program's fallback for
    // older systems runs.
    if (VersionAtLeast(6, 0) && module == kAdvapi32 && std::strcmp(name, "RegLoadAppKeyW") == 0)
        return as(RegLoadAppKeyW);
    if (module == kKernel32 && std::strcmp(name, "GetFinalPathNameByHandleW") == 0 && VersionAtLeast(6, 0))
        return as(GetFinalPathNameByHandleW);
    if (module == kKernel32 && std::strcmp(name, "CompareStringOrdinal") == 0 && VersionAtLeast(6, 0))
        return as(CompareStringOrdinal);
    if (module == kKernel32 && std::strcmp(name, "QueryFullProcessImageNameW") == 0)
        return as(QueryFullProcessImageNameW);
    if (module == kNtdll) {
        if (std::strcmp(name, "NtQueryInformationProcess") == 0) return as(NtQueryInformationProcess);
        if (std::strcmp(name, "ZwCreateFile") == 0) return as(ZwCreateFile);
        if (std::strcmp(name, "ZwDeviceIoControlFile") == 0) return as(ZwDeviceIoControlFile);
        if (std::strcmp(name, "ZwClose") == 0) return as(ZwClose);
        if (std::strcmp(name, "ZwSetInformationFile") == 0) return as(ZwSetInformationFile);
        if (std::strcmp(name, "ZwQueryDirectoryFile") == 0) return as(ZwQueryDirectoryFile);
    }
    // An unknown name, the wrong module and a function held back by version or switch all end here
    // alike.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}
