// Holds a file or directory open from a process of its own, sharing reads
// only, so another process can neither move nor delete it meanwhile:
//   hold_open <path>
// Prints "held" once the handle is open and keeps it until its standard input
// ends. Only a real Win32 implementation shares modes between processes; the
// Linux layer knows the opens of its own process alone.
#include <cstdio>

#include "platform/Win32.h"

extern "C" int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}

#ifndef _WIN32
#include "compat/fault.h"

int main(int argc, char** argv) { return wincompat::RunWideMain(argc, argv, wmain); }
#endif
