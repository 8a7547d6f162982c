// Console calls. This slice knows no screen buffer yet: standard output is
// never a console, so programs take their redirected path.
#include "compat/internal.h"

namespace {
HANDLE StdHandle(DWORD which) { return reinterpret_cast<HANDLE>(uintptr_t(0x10 + (0 - which))); }
}  // namespace

using namespace wincompat;

HANDLE GetStdHandle(DWORD which) {
    if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return StdHandle(which);
}

BOOL GetConsoleMode(HANDLE, LPDWORD) { return Fail(ERROR_INVALID_HANDLE); }
BOOL SetConsoleMode(HANDLE, DWORD) { return Fail(ERROR_INVALID_HANDLE); }
BOOL SetConsoleCursorInfo(HANDLE, const CONSOLE_CURSOR_INFO*) { return Fail(ERROR_INVALID_HANDLE); }
BOOL GetConsoleScreenBufferInfo(HANDLE, CONSOLE_SCREEN_BUFFER_INFO*) { return Fail(ERROR_INVALID_HANDLE); }
BOOL WriteConsoleOutputW(HANDLE, const CHAR_INFO*, COORD, COORD, SMALL_RECT*) { return Fail(ERROR_INVALID_HANDLE); }
BOOL ScrollConsoleScreenBufferW(HANDLE, const SMALL_RECT*, const SMALL_RECT*, COORD, const CHAR_INFO*) {
    return Fail(ERROR_INVALID_HANDLE);
}
BOOL FillConsoleOutputCharacterW(HANDLE, WCHAR, DWORD, COORD, LPDWORD) { return Fail(ERROR_INVALID_HANDLE); }
BOOL FillConsoleOutputAttribute(HANDLE, WORD, DWORD, COORD, LPDWORD) { return Fail(ERROR_INVALID_HANDLE); }
BOOL SetConsoleCursorPosition(HANDLE, COORD) { return Fail(ERROR_INVALID_HANDLE); }
BOOL FlushConsoleInputBuffer(HANDLE) { return Fail(ERROR_INVALID_HANDLE); }
BOOL ReadConsoleInputW(HANDLE, INPUT_RECORD*, DWORD, LPDWORD read) {
    if (read) *read = 0;
    return Fail(ERROR_INVALID_HANDLE);
}
