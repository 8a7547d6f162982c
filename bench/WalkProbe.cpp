// The yardstick for the cleaner's drive walk under Wine: a bare recursive
// FindFirstFileW/FindNextFileW walk of a tree that counts its entries and
// nothing else (reparse points are not entered, as the cleaner does not).
// With /ex the searches open as the cleaner's walker opens them
// (FindFirstFileExW, basic level, large fetch); with /read each ".lnk" is also
// opened and its first 4 KiB read, the least the sweep must do per shortcut.
// Prints the entries and the walk's own time, measured inside the process:
// the process start is not in it.
#include <cstdio>
#include <string>

#include "platform/DirectorySearch.h"
#include "platform/Win32.h"

namespace {

bool g_extended = false;
bool g_read = false;

bool IsShortcut(const std::wstring& name) {
    if (name.size() < 4 || name[name.size() - 4] != L'.') return false;
    for (size_t i = 0; i < 3; ++i)
        if ((name[name.size() - 3 + i] | 0x20) != L"lnk"[i]) return false;
    return true;
}

void ReadHead(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    unsigned char head[4096];
    DWORD got = 0;
    ReadFile(file, head, sizeof head, &got, nullptr);
    CloseHandle(file);
}

unsigned long long Walk(const std::wstring& directory) {
    WIN32_FIND_DATAW data;
    std::wstring pattern = directory + L"\\*";
    HANDLE search = g_extended ? OpenDirectorySearch(pattern.c_str(), &data) : FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return 0;
    unsigned long long count = 0;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        ++count;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            count += Walk(directory + L"\\" + name);
        else if (g_read && IsShortcut(name))
            ReadHead(directory + L"\\" + name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return count;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
    std::wstring root = L"E:";
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"/ex")
            g_extended = true;
        else if (arg == L"/read")
            g_read = true;
        else
            root = arg;
    }
    while (!root.empty() && root.back() == L'\\') root.pop_back();
    LARGE_INTEGER frequency, start, stop;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    unsigned long long entries = Walk(root);
    QueryPerformanceCounter(&stop);
    std::printf("%llu entries in %.6f s\n", entries, double(stop.QuadPart - start.QuadPart) / double(frequency.QuadPart));
    return 0;
}
