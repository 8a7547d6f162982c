/*
 * Builds the texts that name a run. GetRunTimestamp takes the local time and process id once and
 * has FormatRunTimestamp write them.
 */
#include "platform/RunIdentity.h"

#include <cwchar>

std::wstring GetModuleFileBaseName() {
    wchar_t path[260] = {};
    // On failure the zeroed buffer stays empty, no backslash is found and the name is empty.
    GetModuleFileNameW(nullptr, path, 260);
    std::wstring full(path);
    size_t slash = full.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : full.substr(slash + 1);
}

std::wstring FormatRunTimestamp(const std::tm* t, DWORD processId) {
    std::tm zero{};
    // A null time gives "19000100.000000.42" for process 42, as year and month are still offset.
    if (!t) t = &zero;
    wchar_t buffer[256];
    swprintf(buffer, 256, L"%04d%02d%02d.%02d%02d%02d.%d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
             t->tm_hour, t->tm_min, t->tm_sec, int(processId));
    return buffer;
}

// Taken once: the run log's name and the run's quarantine folder carry the same.
std::wstring GetRunTimestamp() {
    static const std::wstring stamp = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
#ifdef _WIN32
        bool ok = localtime_s(&local, &now) == 0;
#else
        bool ok = localtime_r(&now, &local) != nullptr;
#endif
        return FormatRunTimestamp(ok ? &local : nullptr, GetCurrentProcessId());
    }();
    return stamp;
}
