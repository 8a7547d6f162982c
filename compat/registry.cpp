// The registry: HKEY_LOCAL_MACHINE\Software\Microsoft\Cryptography with its
// MachineGuid, made from /etc/machine-id in the shape Windows keeps it
// (8-4-4-4-12 lower-case hexadecimal digits, REG_SZ); and the keys a machine
// is drawn with (the profile list, the loaded users' hives under HKEY_USERS),
// read from the file WINCOMPAT_REGISTRY names or set by a test, in this text:
//
//   [HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-21-1]
//   ProfileImagePath=REG_EXPAND_SZ:%SystemDrive%\Users\alice
//   !denied                      (the key cannot be opened: ERROR_ACCESS_DENIED)
//
// A key exists when it or a key below it is listed. Names are compared
// without regard to case, and subkeys enumerate in that order, as Windows does.
//
// Difference from Windows: every event source's key under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application
// is there (opened for queries, holding no value), as the layer's event log
// (eventlog.cpp) needs no registration; creating a key or setting a value is
// refused with ERROR_ACCESS_DENIED.
//
// A hive file (RegLoadAppKeyW) is read with libhivex, opened read-only: its
// keys answer RegOpenKeyExW, RegQueryValueExW and RegEnumKeyExW as a loaded
// hive does. Differences from Windows: a missing file is not made into a new
// empty hive (ERROR_FILE_NOT_FOUND); every file that is not a whole hive is
// ERROR_BADDB; nothing is ever written to the file or to log files beside it.
//
// Sizes are in bytes of the host's WCHAR (4 here), so a limit the program
// sets as "characters times the size of one" means the same on both hosts.
// Registry calls report their error as the result, not as the last error.
// The WoW64 view flags change nothing on a host without WoW64.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <hivex.h>

#include "compat/internal.h"
#include "compat/testing.h"

namespace {

const wchar_t kCryptographyKey[] = L"hklm\\software\\microsoft\\cryptography";
const wchar_t kEventSourcesKey[] = L"hklm\\system\\currentcontrolset\\services\\eventlog\\application\\";

bool IsEventSourceKey(const std::wstring& folded) {
    const size_t prefix = sizeof(kEventSourcesKey) / sizeof(wchar_t) - 1;
    return folded.size() > prefix && folded.compare(0, prefix, kEventSourcesKey) == 0 &&
           folded.find(L'\\', prefix) == std::wstring::npos;
}

// One hive file open for as long as a key of it is.
struct HiveFile {
    hive_h* hive = nullptr;
    ~HiveFile() {
        if (hive) hivex_close(hive);
    }
};

struct RegistryKey : wincompat::KernelObject {
    std::wstring path;  // folded, from the root's short name
    const char* Kind() const override { return "registry key"; }
    bool eventSource = false;  // an event source's key, holding no value
    std::shared_ptr<HiveFile> hive;  // a key of a hive file, at `node`
    hive_node_h node = 0;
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

struct StoredValue {
    DWORD type = REG_SZ;
    std::wstring text;  // strings; a REG_DWORD keeps its number in decimal
};

struct StoredKey {
    std::wstring name;  // the last component as written
    bool denied = false;
    std::map<std::wstring, StoredValue> values;  // by folded name
};

struct DrawnRegistry {
    bool loaded = false;
    bool chosen = false;  // by a test; otherwise from WINCOMPAT_REGISTRY
    std::string text;
    std::map<std::wstring, StoredKey> keys;  // by folded path
};

DrawnRegistry& Drawn() {
    static DrawnRegistry registry;
    return registry;
}

std::wstring RootName(const std::wstring& folded) {
    if (folded == L"hkey_local_machine") return L"hklm";
    if (folded == L"hkey_users") return L"hku";
    return folded;
}

std::wstring Trimmed(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == L' ' || text[begin] == L'\t' || text[begin] == L'\r')) ++begin;
    while (end > begin && (text[end - 1] == L' ' || text[end - 1] == L'\t' || text[end - 1] == L'\r')) --end;
    return text.substr(begin, end - begin);
}

void Parse(const std::string& utf8, std::map<std::wstring, StoredKey>& keys) {
    std::istringstream in(utf8);
    std::string raw;
    StoredKey* current = nullptr;
    while (std::getline(in, raw)) {
        std::wstring line = Trimmed(wincompat::FromUtf8(raw));
        if (line.empty() || line[0] == L'#') continue;
        if (line.front() == L'[' && line.back() == L']') {
            std::wstring path = line.substr(1, line.size() - 2);
            std::wstring folded = wincompat::ToLowerW(path);
            size_t root = folded.find(L'\\');
            folded = RootName(folded.substr(0, root)) + (root == std::wstring::npos ? L"" : folded.substr(root));
            current = &keys[folded];
            current->name = path.substr(path.rfind(L'\\') + 1);
            continue;
        }
        if (!current) continue;
        if (line == L"!denied") {
            current->denied = true;
            continue;
        }
        size_t equals = line.find(L'=');
        size_t colon = line.find(L':', equals);
        if (equals == std::wstring::npos || colon == std::wstring::npos) continue;
        StoredValue value;
        const std::wstring type = line.substr(equals + 1, colon - equals - 1);
        value.type = type == L"REG_EXPAND_SZ" ? REG_EXPAND_SZ : type == L"REG_DWORD" ? REG_DWORD : REG_SZ;
        value.text = line.substr(colon + 1);
        current->values[wincompat::ToLowerW(line.substr(0, equals))] = value;
    }
}

std::map<std::wstring, StoredKey>& Keys() {
    DrawnRegistry& registry = Drawn();
    if (!registry.loaded) {
        registry.loaded = true;
        registry.keys.clear();
        std::string text = registry.text;
        if (!registry.chosen) {
            const char* file = std::getenv("WINCOMPAT_REGISTRY");
            if (file && *file) {
                std::ifstream in(file, std::ios::binary);
                std::ostringstream all;
                all << in.rdbuf();
                text = all.str();
            }
        }
        Parse(text, registry.keys);
    }
    return registry.keys;
}

bool KeyExists(const std::wstring& path) {
    if (path == kCryptographyKey || path == L"hklm" || path == L"hku") return true;
    const auto& keys = Keys();
    auto it = keys.lower_bound(path);
    if (it == keys.end()) return false;
    return it->first == path || (it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
                                 it->first[path.size()] == L'\\');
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

// Copies a string value (with its NUL) or a number into the caller's buffer.
LSTATUS Answer(DWORD storedType, const std::wstring& text, LPDWORD type, BYTE* data, LPDWORD size) {
    if (type) *type = storedType;
    std::string bytes;
    if (storedType == REG_DWORD) {
        uint32_t number = uint32_t(std::wcstoul(text.c_str(), nullptr, 0));
        bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
    } else {
        bytes.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(WCHAR));
    }
    const DWORD needed = DWORD(bytes.size());
    if (!data) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS CopyName(const std::wstring& text, LPWSTR name, LPDWORD nameLength) {
    if (*nameLength < text.size() + 1) return ERROR_MORE_DATA;
    std::wmemcpy(name, text.c_str(), text.size() + 1);
    *nameLength = DWORD(text.size());
    return ERROR_SUCCESS;
}

// A hive that reads wrong part way (hivex's EFAULT, EINVAL, ...) is corrupt.
LSTATUS HiveError(int err) {
    if (err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_BADDB;
}

LSTATUS OpenHiveKey(const RegistryKey& parent, LPCWSTR subKey, DWORD access, HKEY* result) {
    hive_node_h node = parent.node;
    std::wstring sub = subKey ? subKey : L"";
    while (!sub.empty() && sub.back() == L'\\') sub.pop_back();
    if (!sub.empty() && sub[0] == L'\\') return ERROR_BAD_PATHNAME;
    size_t start = 0;
    while (start < sub.size()) {
        size_t end = sub.find(L'\\', start);
        if (end == std::wstring::npos) end = sub.size();
        if (end == start) return ERROR_BAD_PATHNAME;
        errno = 0;
        // libhivex compares names without regard to case, as Windows does.
        node = hivex_node_get_child(parent.hive->hive, node, wincompat::ToUtf8(sub.substr(start, end - start)).c_str());
        if (!node) return errno ? HiveError(errno) : ERROR_FILE_NOT_FOUND;
        start = end + 1;
    }
    if (!(access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS))) return ERROR_ACCESS_DENIED;
    auto object = std::make_unique<RegistryKey>();
    object->hive = parent.hive;
    object->node = node;
    *result = wincompat::AddObject(std::move(object));
    return ERROR_SUCCESS;
}

LSTATUS QueryHiveValue(const RegistryKey& key, LPCWSTR name, LPDWORD type, BYTE* data, LPDWORD size) {
    hive_h* hive = key.hive->hive;
    errno = 0;
    hive_value_h value = hivex_node_get_value(hive, key.node, name ? wincompat::ToUtf8(name).c_str() : "");
    if (!value) return errno ? HiveError(errno) : ERROR_FILE_NOT_FOUND;
    hive_type stored;
    size_t length = 0;
    if (hivex_value_type(hive, value, &stored, &length) != 0) return HiveError(errno);
    if (stored == hive_t_REG_SZ || stored == hive_t_REG_EXPAND_SZ) {
        char* text = hivex_value_string(hive, value);
        if (!text) return HiveError(errno);
        const std::wstring wide = wincompat::FromUtf8(text);
        free(text);
        return Answer(DWORD(stored), wide, type, data, size);
    }
    if (stored == hive_t_REG_DWORD) {
        if (length != 4) return ERROR_BADDB;
        return Answer(REG_DWORD, std::to_wstring(uint32_t(hivex_value_dword(hive, value))), type, data, size);
    }
    // Any other kind as its bytes.
    hive_type ignored;
    char* bytes = hivex_value_value(hive, value, &ignored, &length);
    if (!bytes) return HiveError(errno);
    if (type) *type = DWORD(stored);
    LSTATUS status = ERROR_SUCCESS;
    if (data && *size < length)
        status = ERROR_MORE_DATA;
    else if (data)
        std::memcpy(data, bytes, length);
    if (size) *size = DWORD(length);
    free(bytes);
    return status;
}

LSTATUS EnumHiveKey(const RegistryKey& key, DWORD index, LPWSTR name, LPDWORD nameLength) {
    hive_h* hive = key.hive->hive;
    hive_node_h* children = hivex_node_children(hive, key.node);
    if (!children) return HiveError(errno);
    size_t count = 0;
    while (children[count]) ++count;
    LSTATUS status = ERROR_NO_MORE_ITEMS;
    if (index < count) {
        char* text = hivex_node_name(hive, children[index]);
        status = text ? CopyName(wincompat::FromUtf8(text), name, nameLength) : HiveError(errno);
        free(text);
    }
    free(children);
    return status;
}

}  // namespace

namespace wincompat {
void SetMachineGuidValue(bool present, uint32_t type, const std::wstring& text) {
    Chosen() = MachineGuidValue{true, present, type, text};
}
void ResetMachineGuidValue() { Chosen() = MachineGuidValue{}; }
void SetRegistryText(const std::string& text) {
    DrawnRegistry& registry = Drawn();
    registry.chosen = true;
    registry.loaded = false;
    registry.text = text;
}
void ResetRegistry() {
    DrawnRegistry& registry = Drawn();
    registry.chosen = false;
    registry.loaded = false;
    registry.text.clear();
}
}  // namespace wincompat

using namespace wincompat;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, DWORD access, HKEY* result) {
    if (LSTATUS injected = Injected("RegOpenKeyExW")) return injected;
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (auto* parent = LookupAs<RegistryKey>(key); parent && parent->hive)
        return OpenHiveKey(*parent, subKey, access, result);
    std::wstring path;
    if (key == HKEY_LOCAL_MACHINE)
        path = L"hklm";
    else if (key == HKEY_USERS)
        path = L"hku";
    else if (auto* parent = LookupAs<RegistryKey>(key))
        path = parent->path;
    else
        return ERROR_INVALID_HANDLE;
    if (subKey && *subKey) {
        std::wstring sub = ToLowerW(subKey);
        while (!sub.empty() && sub.back() == L'\\') sub.pop_back();
        if (sub.empty() || sub[0] == L'\\') return ERROR_BAD_PATHNAME;
        path += L"\\" + sub;
    }
    const bool eventSource = IsEventSourceKey(path) && !KeyExists(path);
    if (!eventSource && !KeyExists(path)) return ERROR_FILE_NOT_FOUND;
    auto stored = Keys().find(path);
    if (stored != Keys().end() && stored->second.denied) return ERROR_ACCESS_DENIED;
    if (!(access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS))) return ERROR_ACCESS_DENIED;
    auto object = std::make_unique<RegistryKey>();
    object->path = path;
    object->eventSource = eventSource;
    *result = AddObject(std::move(object));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR, DWORD, LPWSTR, DWORD, DWORD, const SECURITY_ATTRIBUTES*, HKEY* result,
                        LPDWORD) {
    if (LSTATUS injected = Injected("RegCreateKeyExW")) return injected;
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || LookupAs<RegistryKey>(key) ? ERROR_ACCESS_DENIED
                                                                                          : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
    if (LSTATUS injected = Injected("RegSetValueExW")) return injected;
    return LookupAs<RegistryKey>(key) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
}

// Strings are stored with their terminating NUL, which the size counts.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size) {
    if (LSTATUS injected = Injected("RegQueryValueExW")) return injected;
    auto* opened = LookupAs<RegistryKey>(key);
    if (!opened) return ERROR_INVALID_HANDLE;
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    if (opened->hive) return QueryHiveValue(*opened, name, type, data, size);
    if (opened->eventSource) return ERROR_FILE_NOT_FOUND;
    const std::wstring folded = name ? ToLowerW(name) : std::wstring();
    if (opened->path == kCryptographyKey && folded == L"machineguid") {
        MachineGuidValue value = Chosen();
        if (!value.chosen) value.present = ReadMachineId(&value.text);
        if (!value.present) return ERROR_FILE_NOT_FOUND;
        return Answer(value.type, value.text, type, data, size);
    }
    auto stored = Keys().find(opened->path);
    if (stored == Keys().end()) return ERROR_FILE_NOT_FOUND;
    auto value = stored->second.values.find(folded);
    if (value == stored->second.values.end()) return ERROR_FILE_NOT_FOUND;
    return Answer(value->second.type, value->second.text, type, data, size);
}

// `nameLength` counts characters: the buffer's size in, the name's length
// (without its NUL) out.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR, LPDWORD,
                      FILETIME*) {
    if (LSTATUS injected = Injected("RegEnumKeyExW")) return injected;
    auto* opened = LookupAs<RegistryKey>(key);
    if (!opened) return ERROR_INVALID_HANDLE;
    if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
    if (opened->hive) return EnumHiveKey(*opened, index, name, nameLength);
    // The direct subkeys, as listed or implied by a deeper key.
    std::map<std::wstring, std::wstring> children;
    const std::wstring prefix = opened->path + L"\\";
    for (const auto& entry : Keys()) {
        if (entry.first.compare(0, prefix.size(), prefix) != 0) continue;
        const std::wstring rest = entry.first.substr(prefix.size());
        const size_t slash = rest.find(L'\\');
        const std::wstring child = rest.substr(0, slash);
        if (slash == std::wstring::npos)
            children[child] = entry.second.name;
        else if (!children.count(child))
            children[child] = child;
    }
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    auto it = children.begin();
    std::advance(it, index);
    const std::wstring& text = it->second;
    if (*nameLength < text.size() + 1) return ERROR_MORE_DATA;
    std::wmemcpy(name, text.c_str(), text.size() + 1);
    *nameLength = DWORD(text.size());
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (LSTATUS injected = Injected("RegCloseKey")) return injected;
    if (!LookupAs<RegistryKey>(key)) return ERROR_INVALID_HANDLE;
    RemoveObject(key);
    return ERROR_SUCCESS;
}

// Read-only whatever is asked: the layer never writes a hive.
LSTATUS RegLoadAppKeyW(LPCWSTR file, HKEY* result, DWORD access, DWORD, DWORD reserved) {
    if (LSTATUS injected = Injected("RegLoadAppKeyW")) return injected;
    if (!file || !result || reserved) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    const HostPath hp = ToHostPath(file);
    if (!hp.ok) return hp.error;
    struct stat st {};
    if (stat(hp.path.c_str(), &st) != 0) return ErrnoToWin32(errno);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    errno = 0;
    hive_h* hive = hivex_open(hp.path.c_str(), 0);
    if (!hive) return errno == ENOENT || errno == EACCES || errno == EPERM ? ErrnoToWin32(errno) : HiveError(errno);
    auto opened = std::make_shared<HiveFile>();
    opened->hive = hive;
    const hive_node_h root = hivex_root(hive);
    if (!root) return ERROR_BADDB;
    if (!(access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS))) return ERROR_ACCESS_DENIED;
    auto object = std::make_unique<RegistryKey>();
    object->hive = opened;
    object->node = root;
    *result = AddObject(std::move(object));
    return ERROR_SUCCESS;
}
