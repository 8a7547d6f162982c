// The run log sink: a UTF-16LE file that starts with a byte-order mark.
#pragma once

#include <functional>

#include "log/Logger.h"
#include "streams/RawFile.h"

class LogFile : public ILogger {
public:
    static constexpr uint64_t kMaxSize = 0xFFFFFFFFull;

    LogFile() = default;
    ~LogFile() { Close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates the file anew: an existing file of the name is truncated.
    bool Open(const std::wstring& name) override;
    // Always a new file, as the run log is: whatever stands at `name` (a
    // file, a folder, a link, dangling or not) is never opened; the log is
    // made at the first free name of name.2.log, name.3.log, ... instead.
    // False when none is free or the folder refuses (OpenError() says why).
    bool OpenNew(const std::wstring& name);
    // The name the log was opened at.
    const std::wstring& Name() const { return name_; }
    // The system's error of the last failed open.
    DWORD OpenError() const { return openError_; }
    void Close() override;
    bool WriteText(const std::wstring& text) override;
    // `text` and the line break, in one write; throws LoggerException when
    // refused, as the << operators do.
    void WriteLine(const std::wstring& text);
    ILogger& operator<<(const ILoggable& item) override;
    using ILogger::operator<<;

    // After a refused write the stream stays failed; the crash lines still
    // belong in the log, so the same file is opened again and appended to.
    // True when the log is ready for text afterwards.
    bool ReopenForAppend();

private:
    bool OpenAs(const std::wstring& name, int mode);
    bool WriteEscaped(const std::wstring& text);

    std::wstring name_;
    DWORD openError_ = 0;
    bool createFailed_ = false;  // the last open made no file
    streams::InputStream* stream_ = nullptr;  // owns the RawFile; deleting through this face closes it
    RawFile* file_ = nullptr;
    bool insideLine_ = false;  // the text written so far ends without a line break
};

extern LogFile g_logFile;
extern LogDateTime g_logDateTime;

// Starts a run log line: "[", the date and time, "] - " and the level text
// ("INFO: ", "WARNING: ", "ERROR: " or none). The caller adds the message
// and "\r\n".
ILogger& LogLineStart(const wchar_t* level = L"");
// A whole run log line: LogLineStart, the message, "\r\n".
void LogLine(const wchar_t* level, const std::wstring& message);

// While set, every run log line asks `gate` with its level text first, and
// is dropped when it answers false (a drive that left mid-sweep: each later
// step on it would fail, and say so). Empty: every line is written.
void SetLogLineGate(std::function<bool(const wchar_t* level)> gate);
