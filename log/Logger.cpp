/*
 * Turns values into text and hands them to a sink through its virtual WriteText. The << operators
 * go through Write, which converts a refusal into a LoggerException, while Print reports it as
 * false.
 */
#include "log/Logger.h"

#include <cstdarg>
#include <cwchar>

#include "platform/Win32.h"

void ILogger::Write(const std::wstring& text) {
    if (!WriteText(text)) throw LoggerException{};
}

ILogger& ILogger::operator<<(const wchar_t* text) {
    // A null pointer is written as an empty text.
    Write(text ? std::wstring(text) : std::wstring());
    return *this;
}

ILogger& ILogger::operator<<(const std::wstring& text) {
    Write(text);
    return *this;
}

ILogger& ILogger::operator<<(int32_t value) {
    wchar_t buffer[64];
    swprintf(buffer, 64, L"%d", int(value));
    Write(buffer);
    return *this;
}

bool ILogger::Print(const wchar_t* format, ...) {
    wchar_t buffer[1000];
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, 1000, format, args);
    va_end(args);
    // A text that does not fit is refused rather than cut.
    if (n <= 0 || n >= 1000) return false;
    return WriteText(std::wstring(buffer, size_t(n)));
}

std::wstring LogDateTime::GetText() const {
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t buffer[64];
    swprintf(buffer, 64, L"%04d.%02d.%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    return buffer;
}

// Digits are gathered lowest first and then copied in reverse behind the padding. Width 8 and
// value 5 give one digit and 7 zeros: 00000005. The loop runs at least once, so 0 still gives a
// digit.
LogHex::LogHex(int32_t width, uint64_t value) {
    wchar_t digits[17];
    int n = 0;
    do {
        digits[n++] = L"0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // Leaves room for the terminator in text_.
    if (width > 63) width = 63;
    int pad = width > n ? width - n : 0;
    int k = 0;
    for (; k < pad; ++k) text_[k] = L'0';
    while (n > 0) text_[k++] = digits[--n];
    text_[k] = 0;
}

LogHorizontalLine::LogHorizontalLine(int32_t length)
    : text_(size_t(length == 0 || length == -1 ? 80 : (length < 0 ? 0 : length)), L'-') {}
