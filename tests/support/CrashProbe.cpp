// A program built on the real entry point whose run faults on purpose, so the
// end-to-end tests can watch the crash path of a real process:
//   crash_probe throw | access-violation | handled-fault | ok [scanning]
// "scanning": the fault comes after the run began to scan, as a cleaner's would.
// handled-fault calls a system function that meets an access violation and
// handles it itself (Windows only): the run must not take that for a crash.
//   crash_probe plant-wait [/log:<folder>]
// prints the run log's name before the entry point opens it, and waits for a
// line on standard input: the test plants something at that name meanwhile.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <stdexcept>

#include "app/EntryPoint.h"
#include "app/Options.h"
#include "platform/Win32.h"

namespace {

int Run(int argc, wchar_t** argv) {
    const wchar_t* what = argc > 1 ? argv[1] : L"ok";
    if (argc > 2 && std::wcscmp(argv[2], L"scanning") == 0) GetRunSummary().scanned = true;
    if (std::wcscmp(what, L"throw") == 0) throw std::runtime_error("probe");
    if (std::wcscmp(what, L"access-violation") == 0) {
        volatile int* address = reinterpret_cast<volatile int*>(uintptr_t(16));
        *address = 1;
    }
#ifdef _WIN32
    if (std::wcscmp(what, L"handled-fault") == 0) {
        if (!IsBadReadPtr(reinterpret_cast<const void*>(uintptr_t(16)), 4)) return 1;
    }
#endif
    return 0;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wcscmp(argv[1], L"plant-wait") == 0) {
        std::wprintf(L"%ls\n", RunLogPath(LogFolderArgument(argc, argv)).c_str());
        std::fflush(stdout);
        wchar_t line[16];
        if (!std::fgetws(line, 16, stdin)) return 1;
    }
    return RunEntryPoint(argc, argv, Run);
}

#ifndef _WIN32
#include "compat/fault.h"

int main(int argc, char** argv) { return wincompat::RunWideMain(argc, argv, wmain); }
#endif
