// The yardstick for the cleaner's drive walk under Wine: a bare recursive
// FindFirstFileW/FindNextFileW walk of a tree that counts its entries and
// nothing else (reparse points are not entered, as the cleaner does not).
#include <cstdio>
#include <string>

#include "platform/Win32.h"

namespace {

unsigned long long Walk(const std::wstring& directory) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return 0;
    unsigned long long count = 0;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        ++count;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            count += Walk(directory + L"\\" + name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return count;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
    std::wstring root = argc > 1 ? argv[1] : L"E:";
    while (!root.empty() && root.back() == L'\\') root.pop_back();
    std::printf("%llu entries\n", Walk(root));
    return 0;
}
