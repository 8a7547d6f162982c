// The console sink: text placed straight into the screen buffer at the
// handler's own write position, rows that can be redrawn after scrolling,
// and two-line message boxes answered with one key.
#pragma once

#include <memory>
#include <string>

#include "log/LogFile.h"
#include "log/Logger.h"
#include "platform/Win32.h"

struct MessageBoxButtons {
    enum : int { Ok = 0, YesNo = 1 };
};

struct MessageBoxSeverity {
    enum : int { Information = 0, Success = 1, Warning = 2, Error = 3 };
};

class ConsoleHandler;

// One row of the screen buffer that stays valid while the buffer scrolls.
struct ConsoleLine {
    ConsoleHandler* console;
    int32_t row;  // scrolledRows at reservation + the screen row then

    void Fill(wchar_t ch) const;
    void WriteLeft(const std::wstring& text) const;
    void WriteRight(const std::wstring& text) const;
};

class ConsoleHandler : public ILogger {
public:
    ConsoleHandler();
    ~ConsoleHandler() = default;
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;

    bool Open(const std::wstring& name) override;
    void Close() override;
    bool WriteText(const std::wstring& text) override;
    ILogger& operator<<(const ILoggable& item) override;
    using ILogger::operator<<;

    bool ShowMessageBox(const std::wstring& title, const std::wstring& text, int buttons, int severity);
    wchar_t ReadKey();
    wchar_t ReadKeyWithin(DWORD milliseconds);
    ConsoleLine ReserveLine();

    // Internal steps, public for ConsoleLine and ProgressIndicator.
    bool PutText(const std::wstring& text);
    COORD AdvanceLines(COORD position, int count);
    void RefreshScreenInfo();

    int32_t scrolledRows = 0;
    bool redirected = false;
    bool silent = false;
    bool forced = false;
    HANDLE output = nullptr;
    HANDLE input = nullptr;
    uint16_t attribute = 7;
    COORD bufferSize{0, 0};
    COORD cursor{0, 0};
    std::unique_ptr<CHAR_INFO[]> cells;
    LogFile copyFile;

    // True when standard input can deliver keys; without it a question is
    // answered no instead of waiting forever.
    bool inputIsConsole = false;
    bool inputFailed = false;  // the last ReadKey could not read an event
    // How long a box with Ok waits for its key (INFINITE: until one comes).
    // A station watching for drives must not stay on its first box.
    DWORD acknowledgeWait = INFINITE;
};

extern ConsoleHandler g_console;

// Text for redirected standard output, as UTF-8 without a byte-order mark.
void WriteStandardOutput(const std::wstring& text);
