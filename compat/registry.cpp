// The registry: one key, HKEY_LOCAL_MACHINE\Software\Microsoft\Cryptography,
// with one value, MachineGuid, made from /etc/machine-id in the shape Windows
// keeps it (8-4-4-4-12 lower-case hexadecimal digits, REG_SZ).
//
// Difference from Windows: every event source's key under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application
// is there (opened for queries, holding no value), as the layer's event log
// (eventlog.cpp) needs no registration; creating a key or setting a value is
// refused with ERROR_ACCESS_DENIED.
//
// Sizes are in bytes of the host's WCHAR (4 here), so a limit the program
// sets as "characters times the size of one" means the same on both hosts.
// Registry calls report their error as the result, not as the last error.
#include <cctype>
#include <cstring>
#include <fstream>

#include "compat/internal.h"
#include "compat/testing.h"

namespace {

const wchar_t kCryptographyKey[] = L"software\\microsoft\\cryptography";
const wchar_t kEventSourcesKey[] = L"system\\currentcontrolset\\services\\eventlog\\application\\";

bool IsEventSourceKey(const std::wstring& lowered) {
    const size_t prefix = sizeof(kEventSourcesKey) / sizeof(wchar_t) - 1;
    return lowered.size() > prefix && lowered.compare(0, prefix, kEventSourcesKey) == 0 &&
           lowered.find(L'\\', prefix) == std::wstring::npos;
}

struct RegistryKey : wincompat::KernelObject {
    const char* Kind() const override { return "registry key"; }
    bool eventSource = false;  // an event source's key, holding no value
};

struct MachineGuidValue {
    bool chosen = false;  // by a test; otherwise read from /etc/machine-id
    bool present = false;
    DWORD type = REG_SZ;
    std::wstring text;
};

MachineGuidValue& Chosen() {
    static MachineGuidValue value;
    return value;
}

// False when the machine has no id, or one that is not 32 hexadecimal digits.
bool ReadMachineId(std::wstring* guid) {
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (!(in >> id) || id.size() != 32) return false;
    for (char& ch : id) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
    std::string shaped =
        id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
    *guid = wincompat::FromUtf8(shaped);
    return true;
}

LSTATUS Injected(const char* call) {
    return wincompat::FaultPoint(call) ? LSTATUS(GetLastError()) : ERROR_SUCCESS;
}

}  // namespace

namespace wincompat {
void SetMachineGuidValue(bool present, uint32_t type, const std::wstring& text) {
    Chosen() = MachineGuidValue{true, present, type, text};
}
void ResetMachineGuidValue() { Chosen() = MachineGuidValue{}; }
}  // namespace wincompat

using namespace wincompat;

// Only the one key can be opened; the WoW64 view flags change nothing on a
// host without WoW64.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, DWORD access, HKEY* result) {
    if (LSTATUS injected = Injected("RegOpenKeyExW")) return injected;
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (key != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
    if (!subKey) return ERROR_FILE_NOT_FOUND;
    const std::wstring lowered = ToLowerW(subKey);
    if (lowered != kCryptographyKey && !IsEventSourceKey(lowered)) return ERROR_FILE_NOT_FOUND;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    auto object = std::make_unique<RegistryKey>();
    object->eventSource = lowered != kCryptographyKey;
    *result = AddObject(std::move(object));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR, DWORD, LPWSTR, DWORD, DWORD, const SECURITY_ATTRIBUTES*, HKEY* result,
                        LPDWORD) {
    if (LSTATUS injected = Injected("RegCreateKeyExW")) return injected;
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return key == HKEY_LOCAL_MACHINE ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
    if (LSTATUS injected = Injected("RegSetValueExW")) return injected;
    return LookupAs<RegistryKey>(key) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
}

// Strings are stored with their terminating NUL, which the size counts.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size) {
    if (LSTATUS injected = Injected("RegQueryValueExW")) return injected;
    if (!LookupAs<RegistryKey>(key)) return ERROR_INVALID_HANDLE;
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    if (LookupAs<RegistryKey>(key)->eventSource) return ERROR_FILE_NOT_FOUND;
    MachineGuidValue value = Chosen();
    if (!value.chosen) value.present = ReadMachineId(&value.text);
    if (!name || ToLowerW(name) != L"machineguid" || !value.present) return ERROR_FILE_NOT_FOUND;
    DWORD needed = DWORD((value.text.size() + 1) * sizeof(WCHAR));
    if (type) *type = value.type;
    if (!data) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, value.text.c_str(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (LSTATUS injected = Injected("RegCloseKey")) return injected;
    if (!LookupAs<RegistryKey>(key)) return ERROR_INVALID_HANDLE;
    RemoveObject(key);
    return ERROR_SUCCESS;
}
