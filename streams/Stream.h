// Stream interfaces: error state, seeking, and the input and output faces.
#pragma once

#include <cstdint>

class IErrorProne {
public:
    virtual int GetError() = 0;
    // Records `code` only when no error is recorded yet: the first failure wins.
    virtual int SetError(int code) = 0;

protected:
    // Protected, so nobody can delete an object through this interface.
    ~IErrorProne() = default;
};

namespace streams {

struct StreamError {
    enum : int { None = 0, Size = 1, Read = 2, Write = 3, Origin = 4, Open = 7 };
};

struct SeekOrigin {
    enum : int { Begin = 0, Current = 1, End = 2 };
};

constexpr uint32_t kFailed = 0xFFFFFFFFu;  // a failed Read or Write
constexpr uint64_t kBadPosition = ~uint64_t(0);

class ISeekable {
public:
    virtual uint64_t Seek(int64_t offset, int origin) = 0;
    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetPosition() = 0;

protected:
    ~ISeekable() = default;
};

// Declared ahead because InputStream::CopyTo takes a reference to it.
class OutputStream;

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset);
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
    virtual uint32_t PeekAt(void* buffer, uint32_t count, uint64_t offset) = 0;
    virtual bool CopyTo(OutputStream& target, uint64_t count) = 0;

    // ReadAt calls through this without a null check, so the concrete stream must set it before
    // use; CGenericRawFile points it at itself.
    ISeekable* seekable = nullptr;
    IErrorProne* errors = nullptr;
};

class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset);
    virtual uint32_t Write(const void* buffer, uint32_t count) = 0;
    virtual uint32_t PatchAt(const void* buffer, uint32_t count, uint64_t offset) = 0;

    ISeekable* seekable = nullptr;
    IErrorProne* errors = nullptr;
};

// Both stream bases bring their own seekable and errors, so an implementer sets four pointers and
// has to qualify them, as in InputStream::seekable.
class IStream : public IErrorProne, public ISeekable, public InputStream, public OutputStream {
public:
    virtual int GetKind() = 0;
    virtual const wchar_t* GetName() = 0;
    virtual bool SetSize(uint64_t size) = 0;
};

class CStream : public IStream {
public:
    int GetError() override { return error_; }
    // Returns the code that is kept, not necessarily the one passed: after Read (2),
    // SetError(Write) changes nothing and returns 2. Passing None cannot clear an error.
    int SetError(int code) override {
        if (error_ == StreamError::None) error_ = code;
        return error_;
    }

private:
    int error_ = StreamError::None;
};

class CFileStream : public CStream {};

}  // namespace streams
