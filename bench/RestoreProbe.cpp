// The floor under the clean's cost per worm shortcut: on a drive laid out as
// bench/scale_bench.py lays it out (E:\X.lnk beside its hidden E:\.Trashes\X),
// only the two calls a restore cannot do without, MoveFileW of the item back
// and DeleteFileW of its shortcut, on the literal (\\?\) paths the cleaner
// uses. The shortcuts are listed first, untimed; the moves and deletes are
// timed inside the process. Prints the items done and that time.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Win32.h"

extern "C" int wmain(int argc, wchar_t** argv) {
    std::wstring root = argc > 1 ? argv[1] : L"E:\\";
    if (root.back() != L'\\') root += L'\\';
    std::vector<std::wstring> items;  // names without ".lnk"
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((root + L"*.lnk").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name.size() > 4) items.push_back(name.substr(0, name.size() - 4));
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    const std::wstring literal = L"\\\\?\\" + root;
    unsigned long done = 0;
    LARGE_INTEGER frequency, start, stop;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (const std::wstring& item : items) {
        if (MoveFileW((literal + L".Trashes\\" + item).c_str(), (literal + item).c_str()) &&
            DeleteFileW((literal + item + L".lnk").c_str()))
            ++done;
    }
    QueryPerformanceCounter(&stop);
    std::printf("%lu items in %.6f s\n", done, double(stop.QuadPart - start.QuadPart) / double(frequency.QuadPart));
    return done == items.size() ? 0 : 1;
}
