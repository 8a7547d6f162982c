#include "log/LogFile.h"

#include "log/PrintableText.h"

bool LogFile::Open(const std::wstring& name) { return OpenAs(name, FileOpenMode::Create); }

bool LogFile::OpenAs(const std::wstring& name, int mode) {
    Close();
    name_ = name;
    insideLine_ = false;
    FileOpenParams params{name.c_str(), mode};
    file_ = new RawFile(kMaxSize, params);
    stream_ = file_;
    createFailed_ = file_->GetError() != 0;
    openError_ = createFailed_ ? GetLastError() : 0;
    const unsigned char bom[2] = {0xFF, 0xFE};
    if (file_->Write(bom, 2) != 2) {
        if (!openError_) openError_ = GetLastError();
        return false;
    }
    isOpen = true;
    return true;
}

namespace {

constexpr int kMaxLogNames = 100;

bool NameTaken(const std::wstring& name, DWORD error) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return true;
    // A folder at the name may be refused as access denied instead.
    return error == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// A run log's folder may be the user's (Downloads, a share): a file or link
// planted at a name the run will take is never opened, let alone written.
bool LogFile::OpenNew(const std::wstring& name) {
    const size_t dot = name.size() >= 4 && name.compare(name.size() - 4, 4, L".log") == 0 ? name.size() - 4
                                                                                          : name.size();
    for (int n = 1; n <= kMaxLogNames; ++n) {
        const std::wstring candidate =
            n == 1 ? name : name.substr(0, dot) + L"." + std::to_wstring(n) + name.substr(dot);
        if (OpenAs(candidate, FileOpenMode::CreateNew)) return true;
        // Made, then refused its first write: the file is this run's own.
        if (!createFailed_ || !NameTaken(candidate, openError_)) return false;
    }
    return false;
}

bool LogFile::ReopenForAppend() {
    if (isOpen && file_->GetError() == 0) return true;
    if (!file_ || name_.empty()) return false;
    delete stream_;
    FileOpenParams params{name_.c_str(), 0};  // the existing file, read-write, not truncated
    file_ = new RawFile(kMaxSize, params);
    stream_ = file_;
    isOpen = file_->GetError() == 0 && file_->Seek(0, streams::SeekOrigin::End) != streams::kBadPosition;
    // A line cut short by the refused write is closed, so the lines that
    // follow keep their own.
    if (isOpen && insideLine_) isOpen = WriteText(L"\r\n");
    return isOpen;
}

void LogFile::Close() {
    delete stream_;
    stream_ = nullptr;
    file_ = nullptr;
    isOpen = false;
}


// A name inside a logged path or value cannot end a line or forge one: see
// PrintableText. The line ends the log writes itself stay.
bool LogFile::WriteText(const std::wstring& raw) { return WriteEscaped(SinkText(raw)); }

void LogFile::WriteLine(const std::wstring& raw) {
    std::wstring text = PrintableText(raw);
    text += L"\r\n";
    if (!WriteEscaped(text)) throw LoggerException{};
}

bool LogFile::WriteEscaped(const std::wstring& text) {
    if (!isOpen) return false;
#ifdef _WIN32
    uint32_t bytes = uint32_t(text.size() * 2);
    bool written = file_->Write(text.data(), bytes) == bytes;
#else
    // wchar_t is 32-bit here: store the UTF-16LE code units Windows would.
    std::string units;
    units.reserve(text.size() * 2);
    auto put = [&units](uint32_t u) {
        units += char(u & 0xFF);
        units += char((u >> 8) & 0xFF);
    };
    for (wchar_t ch : text) {
        uint32_t c = uint32_t(ch);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    uint32_t bytes = uint32_t(units.size());
    bool written = file_->Write(units.data(), bytes) == bytes;
#endif
    if (written && !text.empty()) insideLine_ = text.back() != L'\n';
    return written;
}

ILogger& LogFile::operator<<(const ILoggable& item) {
    std::wstring text = item.GetText();
    if (!text.empty()) Write(text);
    return *this;
}

namespace {

std::function<bool(const wchar_t*)>& LineGate() {
    static std::function<bool(const wchar_t*)> gate;
    return gate;
}

// Where a line the gate drops is written: nowhere.
class DroppedLine : public ILogger {
public:
    bool Open(const std::wstring&) override { return true; }
    void Close() override {}
    bool WriteText(const std::wstring&) override { return true; }
    ILogger& operator<<(const ILoggable&) override { return *this; }
    using ILogger::operator<<;
};

bool LinePasses(const wchar_t* level) { return !LineGate() || LineGate()(level); }

}  // namespace

void SetLogLineGate(std::function<bool(const wchar_t* level)> gate) { LineGate() = std::move(gate); }

ILogger& LogLineStart(const wchar_t* level) {
    static DroppedLine dropped;
    if (!LinePasses(level)) return dropped;
    return g_logFile << L"[" << g_logDateTime << L"] - " << level;
}

// One write per line: the clean logs two lines per shortcut, and each write
// is a system call.
void LogLine(const wchar_t* level, const std::wstring& message) {
    if (!LinePasses(level)) return;
    g_logFile.WriteLine(L"[" + g_logDateTime.GetText() + L"] - " + level + message);
}
