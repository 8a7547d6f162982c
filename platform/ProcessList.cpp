#include "platform/ProcessList.h"

#include <cstring>

#include "platform/PathServices.h"
#include "platform/ScopedHandle.h"
#include "platform/SystemFunctions.h"

#ifdef _WIN32
#include <tlhelp32.h>
#endif

namespace {

// Access values newer than the headers of old systems know them.
constexpr DWORD kQueryLimited = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION, Vista and later
constexpr DWORD kStopWaitMs = 5000;
constexpr ULONG kBasicInformation = 0;         // ProcessBasicInformation
constexpr ULONG kCommandLineInformation = 60;  // ProcessCommandLineInformation, Windows 8.1 and later
constexpr NTSTATUS kInfoLengthMismatch = NTSTATUS(0xC0000004u);
constexpr NTSTATUS kBufferOverflow = NTSTATUS(0x80000005u);
constexpr NTSTATUS kBufferTooSmall = NTSTATUS(0xC0000023u);

using QueryImageFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
using QueryInformationFunction = NTSTATUS(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
// ntdll's calls by which a WoW64 process reaches a 64-bit process's memory
// (64-bit Windows XP and later); addresses and sizes are 64-bit.
using Wow64QueryFunction = NTSTATUS(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using Wow64ReadFunction = NTSTATUS(WINAPI*)(HANDLE, ULONGLONG, PVOID, ULONGLONG, ULONGLONG*);

// The counted string of a command line as NtQueryInformationProcess and the
// process parameters hold it: lengths in bytes, then the text's address.
struct CountedString {
    USHORT length;
    USHORT maximumLength;
    PVOID buffer;
};

struct BasicInformation {
    NTSTATUS exitStatus;
    PVOID pebBaseAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR inheritedFromUniqueProcessId;
};

// Where the process parameters sit in the PEB, and the command line in them.
constexpr size_t kPebParameters = sizeof(void*) == 8 ? 0x20 : 0x10;
constexpr size_t kParametersCommandLine = sizeof(void*) == 8 ? 0x70 : 0x40;

// The same records as a 64-bit process holds them, whatever this process's bitness.
struct BasicInformation64 {
    NTSTATUS exitStatus;
    ULONG padding;
    ULONGLONG pebBaseAddress;
    ULONGLONG affinityMask;
    LONG basePriority;
    ULONG padding2;
    ULONGLONG uniqueProcessId;
    ULONGLONG inheritedFromUniqueProcessId;
};
struct CountedString64 {
    USHORT length;
    USHORT maximumLength;
    ULONG padding;
    ULONGLONG buffer;
};
constexpr ULONGLONG kPeb64Parameters = 0x20;
constexpr ULONGLONG kParameters64CommandLine = 0x70;

bool ImageByModuleList(DWORD pid, std::wstring& image) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    ScopedHandle owner(snapshot);
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    if (!Module32FirstW(snapshot, &module)) return false;
    image = module.szExePath;
    return !image.empty();
}

bool QueryImage(HANDLE process, DWORD pid, std::wstring& image) {
    auto query = FindSystemFunction<QueryImageFunction>(L"kernel32.dll", "QueryFullProcessImageNameW");
    if (query && process) {
        std::vector<wchar_t> buffer(32768, 0);
        DWORD size = DWORD(buffer.size());
        if (query(process, 0, buffer.data(), &size)) {
            image.assign(buffer.data(), size);
            return true;
        }
    }
    // Before Vista: the first module of the process is its image.
    return ImageByModuleList(pid, image);
}

enum class Bitness { Same, Native64, Unknown };

// How the other process's bitness compares with this one's: Native64 when
// this one runs under WoW64 and the other does not.
Bitness CompareBitness(HANDLE process) {
    auto isWow64 = FindSystemFunction<IsWow64ProcessFunction>(L"kernel32.dll", "IsWow64Process");
    if (!isWow64) return Bitness::Same;  // a system without WoW64 runs one bitness only
    BOOL self = FALSE, other = FALSE;
    if (!isWow64(GetCurrentProcess(), &self) || !isWow64(process, &other)) return Bitness::Unknown;
    if (self == other) return Bitness::Same;
    return self ? Bitness::Native64 : Bitness::Unknown;
}

// A 32-bit run on 64-bit Windows before 8.1: the 64-bit process's own
// parameters, read through ntdll's WoW64 calls, looked up and never
// imported (Windows 2000 has neither).
bool CommandLineFrom64BitPeb(HANDLE process, std::wstring& commandLine) {
    auto query = FindSystemFunction<Wow64QueryFunction>(L"ntdll.dll", "NtWow64QueryInformationProcess64");
    auto read = FindSystemFunction<Wow64ReadFunction>(L"ntdll.dll", "NtWow64ReadVirtualMemory64");
    if (!query || !read) return false;
    auto readRemote = [process, read](ULONGLONG address, void* out, ULONGLONG size) {
        ULONGLONG got = 0;
        return read(process, address, out, size, &got) == 0 && got == size;
    };
    BasicInformation64 basic{};
    ULONG returned = 0;
    if (query(process, kBasicInformation, &basic, sizeof basic, &returned) != 0 || !basic.pebBaseAddress)
        return false;
    ULONGLONG parameters = 0;
    if (!readRemote(basic.pebBaseAddress + kPeb64Parameters, &parameters, sizeof parameters) || !parameters)
        return false;
    CountedString64 text{};
    if (!readRemote(parameters + kParameters64CommandLine, &text, sizeof text)) return false;
    if (text.length == 0 || !text.buffer) return false;
    std::vector<wchar_t> buffer(text.length / sizeof(wchar_t), 0);
    if (!readRemote(text.buffer, buffer.data(), buffer.size() * sizeof(wchar_t))) return false;
    commandLine.assign(buffer.data(), buffer.size());
    return true;
}

bool ReadRemote(HANDLE process, const void* address, void* out, size_t size) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, address, out, size, &read) && read == size;
}

// Older systems refuse the command-line class; the process's own parameters
// hold it too, readable when both processes lay them out alike.
bool CommandLineFromPeb(HANDLE process, QueryInformationFunction query, std::wstring& commandLine) {
    Bitness bitness = CompareBitness(process);
    if (bitness == Bitness::Native64) return CommandLineFrom64BitPeb(process, commandLine);
    if (bitness != Bitness::Same) return false;
    BasicInformation basic{};
    ULONG returned = 0;
    if (query(process, kBasicInformation, &basic, sizeof basic, &returned) != 0 || !basic.pebBaseAddress)
        return false;
    PVOID parameters = nullptr;
    if (!ReadRemote(process, static_cast<const char*>(basic.pebBaseAddress) + kPebParameters, &parameters,
                    sizeof parameters) ||
        !parameters)
        return false;
    CountedString text{};
    if (!ReadRemote(process, static_cast<const char*>(parameters) + kParametersCommandLine, &text, sizeof text))
        return false;
    if (text.length == 0 || !text.buffer) return false;
    std::vector<wchar_t> buffer(text.length / sizeof(wchar_t), 0);
    if (!ReadRemote(process, text.buffer, buffer.data(), buffer.size() * sizeof(wchar_t))) return false;
    commandLine.assign(buffer.data(), buffer.size());
    return true;
}

bool QueryCommandLine(HANDLE process, std::wstring& commandLine) {
    auto query = FindSystemFunction<QueryInformationFunction>(L"ntdll.dll", "NtQueryInformationProcess");
    if (!query || !process) return false;
    std::vector<unsigned char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        NTSTATUS status = query(process, kCommandLineInformation, buffer.data(), ULONG(buffer.size()), &needed);
        if (status == 0) {
            CountedString text{};
            std::memcpy(&text, buffer.data(), sizeof text);
            if (!text.buffer) return false;
            commandLine.assign(static_cast<const wchar_t*>(text.buffer), text.length / sizeof(wchar_t));
            return true;
        }
        bool tooSmall = status == kInfoLengthMismatch || status == kBufferOverflow || status == kBufferTooSmall;
        if (!tooSmall || needed <= buffer.size()) break;
        buffer.resize(needed);
    }
    return CommandLineFromPeb(process, query, commandLine);
}

HANDLE OpenForQuery(DWORD pid) {
    // The full query right reaches the PEB; a protected process grants only
    // the limited one. The rights to stop it are asked for now, so a stop
    // acts on this very process.
    const DWORD stop = PROCESS_TERMINATE | SYNCHRONIZE;
    const DWORD tries[] = {PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | stop, kQueryLimited | stop,
                           PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, kQueryLimited};
    for (DWORD access : tries)
        if (HANDLE process = OpenProcess(access, FALSE, pid)) return process;
    return nullptr;
}

void CloseProcessHandle(void* handle) {
    if (handle) CloseHandle(handle);
}

}  // namespace

bool ListProcesses(std::vector<ProcessEntry>& processes, DWORD* error) {
    processes.clear();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return false;
    }
    ScopedHandle owner(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) return true;
        if (error) *error = code;
        return false;
    }
    const DWORD self = GetCurrentProcessId();
    do {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        ProcessEntry process;
        process.pid = entry.th32ProcessID;
        HANDLE handle = OpenForQuery(process.pid);
        process.handle = ProcessHandle(handle, CloseProcessHandle);
        if (!QueryImage(handle, process.pid, process.image)) process.image.clear();
        process.commandLineRead = QueryCommandLine(handle, process.commandLine);
        if (!process.commandLineRead) process.commandLine.clear();
        processes.push_back(process);
    } while (Process32NextW(snapshot, &entry));
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) {
        if (error) *error = code;
        return false;
    }
    return true;
}

StopOutcome StopProcess(const ProcessHandle& handle, DWORD* error) {
    HANDLE process = handle.get();
    if (!process) {
        if (error) *error = ERROR_INVALID_HANDLE;
        return StopOutcome::Failed;
    }
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return StopOutcome::AlreadyEnded;
    if (!TerminateProcess(process, 1)) {
        DWORD code = GetLastError();
        // Windows refuses to terminate a process that has ended: that one
        // is stopped, and only a process still running is a failure.
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return StopOutcome::AlreadyEnded;
        if (error) *error = code;
        return StopOutcome::Failed;
    }
    DWORD waited = WaitForSingleObject(process, kStopWaitMs);
    if (waited == WAIT_OBJECT_0) return StopOutcome::Stopped;
    if (error) *error = waited == WAIT_TIMEOUT ? DWORD(WAIT_TIMEOUT) : GetLastError();
    return StopOutcome::Failed;
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> arguments;
    std::wstring current;
    bool inQuotes = false, any = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        wchar_t c = commandLine[i];
        if (c == L'\\') {
            size_t slashes = 0;
            while (i < commandLine.size() && commandLine[i] == L'\\') ++slashes, ++i;
            if (i < commandLine.size() && commandLine[i] == L'"') {
                current.append(slashes / 2, L'\\');
                if (slashes % 2) {
                    current += L'"';
                } else {
                    inQuotes = !inQuotes;
                }
            } else {
                current.append(slashes, L'\\');
                --i;
            }
            any = true;
        } else if (c == L'"') {
            inQuotes = !inQuotes;
            any = true;
        } else if ((c == L' ' || c == L'\t') && !inQuotes) {
            if (any) arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) arguments.push_back(current);
    return arguments;
}
