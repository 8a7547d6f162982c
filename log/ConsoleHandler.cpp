/*
 * Draws log text as rows of cells at its own cursor, or prints it as UTF-8 when standard output is
 * no console. PutText sends text to the copy file first, then draws or prints it; AdvanceLines
 * scrolls at the bottom and counts the rows in scrolledRows. ReserveLine numbers rows with that
 * count, so a ConsoleLine can be redrawn later. ShowMessageBox reserves two such rows, draws them
 * in colour, waits for a key and redraws them with the answer. The attribute field is shared:
 * drawing uses its current value, so it is set before each draw.
 */
#include "log/ConsoleHandler.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "log/PrintableText.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr wchar_t kCarriageReturn = 13;
constexpr wchar_t kLineFeed = 10;
constexpr wchar_t kBackspace = 8;

// A release of one of these does not count as a key, so Shift+Y yields the letter and not the
// Shift.
bool IsModifierOnly(WORD vk) {
    return vk == 0x10 || vk == 0x11 || vk == 0xA0 || vk == 0xA2 || vk == 0xA4 || vk == 0xA5;
}

}  // namespace

ConsoleHandler::ConsoleHandler() {
    input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD inputMode = 0, outputMode = 0;
    inputIsConsole = GetConsoleMode(input, &inputMode) != 0;
    redirected = GetConsoleMode(output, &outputMode) == 0;
    if (redirected) return;
    // Unreadable screen information: the console is of no use, print plainly.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output, &info)) {
        redirected = true;
        return;
    }
    // Without line and echo modes, keys are neither held back until Enter nor printed over the
    // drawn rows.
    SetConsoleMode(input, inputMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    CONSOLE_CURSOR_INFO cursorInfo{1, FALSE};
    SetConsoleCursorInfo(output, &cursorInfo);
    attribute = info.wAttributes;
    cursor = info.dwCursorPosition;
    RefreshScreenInfo();
}

bool ConsoleHandler::Open(const std::wstring& name) {
    if (!name.empty()) copyFile.Open(name);
    isOpen = true;
    return true;
}

void ConsoleHandler::Close() {
    copyFile.Close();
    isOpen = false;
}

void ConsoleHandler::RefreshScreenInfo() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output, &info)) return;
    SHORT oldWidth = bufferSize.X;
    bufferSize = info.dwSize;
    // One row of cells is enough, as PutText draws at most a row at a time; it is replaced only
    // when the width changes.
    if (!cells || bufferSize.X != oldWidth) {
        cells.reset(new (std::nothrow) CHAR_INFO[bufferSize.X > 0 ? bufferSize.X : 1]);
        if (!cells) throw std::runtime_error("Not enough space for helper buffers");
    }
}

bool ConsoleHandler::WriteText(const std::wstring& text) {
    if (!redirected) RefreshScreenInfo();
    const std::wstring visible = SinkText(text.c_str());  // a NUL ends the console text
    if (!PutText(visible)) return false;
    if (!redirected) SetConsoleCursorPosition(output, cursor);
    return true;
}

ILogger& ConsoleHandler::operator<<(const ILoggable& item) {
    std::wstring text = item.GetText();
    uint16_t color = item.GetColor();
    if (color != 0) attribute = color;
    if (!text.empty()) Write(text);
    return *this;
}

bool ConsoleHandler::PutText(const std::wstring& text) {
    if (copyFile.isOpen) copyFile.WriteText(text);
    if (redirected) {
        WriteStandardOutput(text);
        return true;
    }
    if (!cells) return false;
    const SHORT width = bufferSize.X;
    if (width <= 0) return false;
    COORD pos = cursor;
    if (pos.X >= width) {
        pos.X = 0;
        pos = AdvanceLines(pos, 1);
    }
    size_t first = text.size() < size_t(width) ? text.size() : size_t(width);
    for (size_t i = 0; i < first; ++i) cells[i].Attributes = attribute;
    size_t i = 0;
    while (i < text.size()) {
        wchar_t ch = text[i];
        if (ch == kCarriageReturn) {
            pos.X = 0;
            ++i;
        } else if (ch == kLineFeed) {
            pos.X = 0;
            pos = AdvanceLines(pos, 1);
            ++i;
        } else if (ch == kBackspace) {
            if (pos.X > 0) --pos.X;
            ++i;
        } else {
            // A run ends at a control character or the right edge and holds at least one
            // character, so the loop moves on. At width 80 and column 70, 25 characters go out as
            // 10 and then 15 on the next row.
            size_t room = size_t(width - pos.X);
            size_t k = 0;
            while (k < room && i + k < text.size()) {
                wchar_t c = text[i + k];
                if (c == kCarriageReturn || c == kLineFeed || c == kBackspace) break;
                cells[k].Char.UnicodeChar = c;
                cells[k].Attributes = attribute;
                ++k;
            }
            SMALL_RECT region{pos.X, pos.Y, SHORT(pos.X + k - 1), pos.Y};
            WriteConsoleOutputW(output, cells.get(), COORD{SHORT(k), 1}, COORD{0, 0}, &region);
            i += k;
            pos.X = SHORT(pos.X + k);
            if (pos.X >= width) {
                pos.X = 0;
                pos = AdvanceLines(pos, 1);
            }
        }
    }
    cursor = pos;
    return true;
}

COORD ConsoleHandler::AdvanceLines(COORD pos, int count) {
    const SHORT height = bufferSize.Y;
    // No screen size is known, as with redirected output: row -1 makes ReserveLine return a
    // negative row, which Fill ignores.
    if (height == 0) return COORD{0, -1};
    int newRow = pos.Y + count;
    COORD result{pos.X, SHORT(newRow)};
    if (newRow >= height) {
        // At height 300, moving from row 299 to 300 shifts everything up by 1, adds 1 to
        // scrolledRows and leaves the position on row 299.
        int s = newRow - height + 1;
        SMALL_RECT whole{0, 0, bufferSize.X, height};
        CHAR_INFO fill;
        fill.Char.UnicodeChar = L' ';
        fill.Attributes = attribute;
        ScrollConsoleScreenBufferW(output, &whole, nullptr, COORD{0, SHORT(-s)}, &fill);
        scrolledRows += s;
        result.Y = SHORT(height - 1);
    }
    SetConsoleCursorPosition(output, result);
    return result;
}

ConsoleLine ConsoleHandler::ReserveLine() {
    // The reserved row lies just above the new cursor. From column 5 of row 10 the cursor goes to
    // row 12 and row 11 is reserved; from column 0 it goes to row 11 and row 10 is reserved. As a
    // row follows the reserved one, text that fills it to the right edge does not scroll the
    // buffer.
    if (cursor.X != 0) {
        cursor.X = 0;
        cursor = AdvanceLines(cursor, 2);
    } else {
        cursor = AdvanceLines(cursor, 1);
    }
    return ConsoleLine{this, scrolledRows + cursor.Y - 1};
}

void ConsoleLine::Fill(wchar_t ch) const {
    // A row reserved as 50 before any scrolling is at screen row 38 once 12 rows have scrolled;
    // below zero it has left the buffer and is not drawn.
    int screenRow = row - console->scrolledRows;
    if (screenRow < 0) return;
    DWORD written = 0;
    COORD at{0, SHORT(screenRow)};
    FillConsoleOutputCharacterW(console->output, ch, DWORD(console->bufferSize.X), at, &written);
    FillConsoleOutputAttribute(console->output, console->attribute, DWORD(console->bufferSize.X), at, &written);
}

namespace {
void WriteAt(ConsoleHandler* console, int32_t row, SHORT column, const std::wstring& text) {
    if (console->redirected) return;
    console->RefreshScreenInfo();
    int screenRow = row - console->scrolledRows;
    if (screenRow < 0) return;
    // PutText moves the cursor; putting it back lets ordinary output continue where it was.
    COORD savedCursor = console->cursor;
    uint16_t savedAttribute = console->attribute;
    console->cursor = COORD{column, SHORT(screenRow)};
    console->PutText(PrintableText(text));
    console->cursor = savedCursor;
    console->attribute = savedAttribute;
}
}  // namespace

void ConsoleLine::WriteLeft(const std::wstring& text) const { WriteAt(console, row, 0, text); }

void ConsoleLine::WriteRight(const std::wstring& text) const {
    // Text wider than the row keeps its end. At width 80 the 12 characters of " [Yes / No] " start
    // at column 68 and cover whatever WriteLeft put there.
    size_t width = size_t(console->bufferSize.X > 0 ? console->bufferSize.X : 0);
    if (text.size() > width)
        WriteAt(console, row, 0, text.substr(text.size() - width));
    else
        WriteAt(console, row, SHORT(width - text.size()), text);
}

wchar_t ConsoleHandler::ReadKey() {
    // inputFailed tells a read error from a key without a character, such as an arrow key, which
    // also gives 0.
    inputFailed = !inputIsConsole;
    if (inputFailed) return 0;
    // Keys typed before the question must not answer it.
    FlushConsoleInputBuffer(input);
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) {
            inputFailed = true;
            return 0;
        }
        if (record.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        // Only the release counts, so a key held down with auto-repeat gives one answer.
        if (key.bKeyDown) continue;
        if (IsModifierOnly(key.wVirtualKeyCode)) continue;
        return key.uChar.UnicodeChar;
    }
}

// ReadKey's wait with an end: 0 when no key was released within `milliseconds`.
wchar_t ConsoleHandler::ReadKeyWithin(DWORD milliseconds) {
    inputFailed = !inputIsConsole;
    if (inputFailed) return 0;
    FlushConsoleInputBuffer(input);
    using Clock = std::chrono::steady_clock;
    // Fixed once, so mouse events and key presses do not prolong the wait.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) return 0;
        // The cast cuts fractions: with 0.4 ms left it gives 0, and the added 1 makes the wait
        // last 1 ms instead of spinning.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        const DWORD waited = WaitForSingleObject(input, DWORD(left));
        if (waited == WAIT_TIMEOUT) continue;
        INPUT_RECORD record;
        DWORD read = 0;
        if (waited != WAIT_OBJECT_0 || !ReadConsoleInputW(input, &record, 1, &read) || read == 0) {
            inputFailed = true;
            return 0;
        }
        if (record.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        if (key.bKeyDown || IsModifierOnly(key.wVirtualKeyCode)) continue;
        return key.uChar.UnicodeChar;
    }
}

bool ConsoleHandler::ShowMessageBox(const std::wstring& title, const std::wstring& text, int buttons,
                                    int severity) {
    // forced wins over silent. Redirected output also answers yes; a box drawn on the console
    // returns true only for a Yes key, so an acknowledged Ok box returns false.
    if (forced) return true;
    if (silent) return false;
    if (redirected) {
        PutText(PrintableText(title) + L"\r\n");
        PutText(PrintableText(text) + L" [YES]\r\n");
        return true;
    }
    const uint16_t background = severity == MessageBoxSeverity::Error ? 4 : 1;
    const uint16_t titleColor = severity == MessageBoxSeverity::Success ? 10
                                : (severity == MessageBoxSeverity::Warning || severity == MessageBoxSeverity::Error)
                                    ? 14
                                    : 11;
    // The background is the high four bits. For an error the bar is 4 * 16 + 4 = 68, ink and
    // ground alike, the title 4 * 16 + 14 = 78 and the text 79.
    const uint16_t bar = uint16_t(background * 16 + background);
    const uint16_t titleAttribute = uint16_t(background * 16 + titleColor);
    const uint16_t textAttribute = uint16_t(background * 16 + 15);

    ConsoleLine titleLine = ReserveLine();
    ConsoleLine textLine = ReserveLine();

    attribute = bar;
    titleLine.Fill(L' ');
    attribute = titleAttribute;
    titleLine.WriteLeft(title);
    // WriteLeft also reaches the copy through PutText, but without a line end.
    if (copyFile.isOpen) copyFile.Print(L"\r\n");

    attribute = bar;
    textLine.Fill(L'_');
    attribute = textAttribute;
    textLine.WriteLeft(text);

    bool yes = false;
    bool answered = true;
    if (buttons == MessageBoxButtons::YesNo) {
        textLine.WriteRight(L" [Yes / No] ");
        // Without a keyboard the question cannot be answered: take it as no.
        for (;;) {
            wchar_t key = ReadKey();
            if (key == 0 && inputFailed) break;
            wchar_t lower = key == L'Y' ? L'y' : key == L'N' ? L'n' : key;
            if (lower == L'y' || lower == L'n') {
                yes = lower == L'y';
                break;
            }
        }
    } else if (buttons == MessageBoxButtons::Ok) {
        textLine.WriteRight(L" [Press Any Key] ");
        if (acknowledgeWait == INFINITE)
            ReadKey();
        else
            ReadKeyWithin(acknowledgeWait);
    } else {
        answered = false;
    }
    if (copyFile.isOpen) copyFile.Print(L"\r\n");

    // The finished box is redrawn in plain grey before the answer is shown; the copy gets the
    // title a second time.
    attribute = 7;
    titleLine.Fill(L' ');
    titleLine.WriteLeft(title);
    if (copyFile.isOpen) copyFile.Print(L"\r\n");
    textLine.Fill(L' ');

    if (buttons == MessageBoxButtons::YesNo && yes) {
        attribute = 10;
        textLine.WriteLeft(text);
        textLine.WriteRight(L" [Yes] ");
        attribute = 7;
        if (copyFile.isOpen) copyFile.Print(L"\r\n");
        // Called for its cursor move alone, which leaves a blank row below the box.
        ReserveLine();
        return true;
    }
    if (buttons == MessageBoxButtons::YesNo) {
        attribute = 12;
        textLine.WriteLeft(text);
        textLine.WriteRight(L" [No] ");
        attribute = 7;
    } else if (answered) {
        textLine.WriteLeft(text);
        textLine.WriteRight(L" [Ok] ");
    }
    if (copyFile.isOpen) copyFile.Print(L"\r\n");
    ReserveLine();
    return false;
}

// UTF-8 whatever the runtime's locale: a tool that captures the output
// (a deployment agent, a pipe) gets every name, not only those in Latin-1.
void WriteStandardOutput(const std::wstring& text) {
#ifndef _WIN32
    // glibc's stream takes narrow or wide text, whichever came first: after
    // wide output (wprintf) the text goes wide, in the locale's UTF-8.
    if (std::fwide(stdout, 0) > 0) {
        std::fwprintf(stdout, L"%ls", text.c_str());
        return;
    }
#endif
    const std::string bytes = OutputUtf8(text);
#ifdef _WIN32
    // The bytes as they are: the runtime's text mode would write each "\r\n"
    // as "\r\r\n". Binary only for this write: in binary mode the runtime's
    // wide output (wprintf) would be UTF-16.
    const int fd = _fileno(stdout);
    // Negative when the process has no standard output; then the plain write at the end is used.
    if (fd >= 0) {
        // Text buffered earlier must leave in the old mode, and the bytes written here before the
        // mode is put back.
        std::fflush(stdout);
        const int mode = _setmode(fd, _O_BINARY);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
        if (mode != -1) _setmode(fd, mode);
        return;
    }
#endif
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}
