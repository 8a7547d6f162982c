#include "platform/DirectorySearch.h"
#include "platform/SystemFunctions.h"

namespace {

using FindFirstFileExFunction = HANDLE(WINAPI*)(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID,
                                                DWORD);

// Kept apart from the pointer so that a failed lookup is remembered too: a null pointer alone
// could mean either not asked yet or not exported.
bool g_lookedUp = false;
FindFirstFileExFunction g_findFirstEx = nullptr;

}  // namespace

HANDLE OpenDirectorySearch(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
    if (!g_lookedUp) {
        g_lookedUp = true;
        g_findFirstEx = FindSystemFunction<FindFirstFileExFunction>(L"kernel32.dll", "FindFirstFileExW");
    }
    if (g_findFirstEx) {
        HANDLE search = g_findFirstEx(pattern, FindExInfoBasic, data, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
        // Before Windows 7 the basic level and the large fetch are invalid
        // parameters, refused before the directory is touched.
        if (search != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_PARAMETER) return search;
    }
    return FindFirstFileW(pattern, data);
}
