// The log sink interface, the loggable items and the exception a refused
// write raises.
#pragma once

#include <cstdint>
#include <string>

// Thrown by value when a sink refuses a write; which sink and why is not kept.
struct LoggerException {
    int32_t code = 0;
};

class ILoggable {
public:
    virtual std::wstring GetText() const = 0;
    virtual uint16_t GetColor() const = 0;

protected:
    ~ILoggable() = default;
};

class ILogger {
public:
    virtual bool Open(const std::wstring& name) = 0;
    virtual void Close() = 0;
    virtual bool WriteText(const std::wstring& text) = 0;
    virtual ILogger& operator<<(const ILoggable& item) = 0;

    ILogger& operator<<(const wchar_t* text);
    ILogger& operator<<(const std::wstring& text);
    ILogger& operator<<(int32_t value);
    // Formats into 1000 characters; false (never a throw) when formatting
    // fails, the text is empty or the write is refused.
    bool Print(const wchar_t* format, ...);

    bool isOpen = false;

protected:
    ~ILogger() = default;
    void Write(const std::wstring& text);  // throws LoggerException when refused
};

// The current local date and time, read anew at each use.
class LogDateTime : public ILoggable {
public:
    std::wstring GetText() const override;
    uint16_t GetColor() const override { return 0; }
};

// Upper-case hexadecimal, zero-padded to at least `width` digits.
class LogHex : public ILoggable {
public:
    LogHex(int32_t width, uint64_t value);
    std::wstring GetText() const override { return text_; }
    uint16_t GetColor() const override { return 0; }

private:
    wchar_t text_[64];
};

class LogBoolean : public ILoggable {
public:
    explicit LogBoolean(bool value) : value_(value) {}
    std::wstring GetText() const override { return value_ ? L"True" : L"False"; }
    uint16_t GetColor() const override { return 0; }

private:
    bool value_;
};

// A rule of dashes; a length of 0 or -1 means 80.
class LogHorizontalLine : public ILoggable {
public:
    explicit LogHorizontalLine(int32_t length = 0);
    std::wstring GetText() const override { return text_; }
    uint16_t GetColor() const override { return 0; }

private:
    std::wstring text_;
};

// Selects a console character attribute; writes nothing.
class ConsoleColor : public ILoggable {
public:
    explicit ConsoleColor(uint16_t attribute) : attribute_(attribute) {}
    std::wstring GetText() const override { return {}; }
    uint16_t GetColor() const override { return attribute_; }

private:
    uint16_t attribute_;
};
