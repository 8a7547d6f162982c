#include "platform/DirectorySearch.h"

namespace {

using FindFirstFileExFunction = HANDLE(WINAPI*)(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID,
                                                DWORD);

enum class Extended { Unknown, Available, Refused };
Extended g_extended = Extended::Unknown;
FindFirstFileExFunction g_findFirstEx = nullptr;

}  // namespace

HANDLE OpenDirectorySearch(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
    if (g_extended == Extended::Unknown) {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        g_findFirstEx = kernel32 ? reinterpret_cast<FindFirstFileExFunction>(
                                       reinterpret_cast<void*>(GetProcAddress(kernel32, "FindFirstFileExW")))
                                 : nullptr;
        g_extended = g_findFirstEx ? Extended::Available : Extended::Refused;
    }
    if (g_extended == Extended::Available) {
        HANDLE search = g_findFirstEx(pattern, FindExInfoBasic, data, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
        if (search != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_PARAMETER) return search;
        // Before Windows 7 the basic level and the large fetch are invalid parameters.
        g_extended = Extended::Refused;
    }
    return FindFirstFileW(pattern, data);
}
