// The concrete file stream: a Win32 file handle behind the stream faces.
// Unbuffered reads; writes copy through a small buffer so a caller's data is
// handed to the system in bounded chunks.
#pragma once

#include <cstdlib>
#include <cstring>

#include "platform/Win32.h"
#include "streams/Stream.h"

// Opens a Win32 file and presents it as one object that can be read, written, sought and copied
// from. The wrap base opens the handle and records whether it is read-only, and the template on
// top does all stream work through that handle. Size and position are cached in members, so each
// move of the system's file pointer has to be matched there. Most operations first test the
// stream's error state, so a failed open turns later reads, writes and seeks into plain failures
// instead of calls on a null handle.
struct FileOpenMode {
    // CreateNew never opens what stands at the name (a file, a folder, a
    // link, dangling or not): the open then fails with ERROR_FILE_EXISTS.
    enum : int { Create = 1, Read = 2, CreateNew = 3 };
};

struct FileOpenParams {
    const wchar_t* path;  // not copied
    // One of the FileOpenMode values; any other number acts like the defaults in the constructor,
    // an existing file opened for reading and writing.
    int mode;
};

class QorFileWrap {
public:
    struct Handle {
        HANDLE value = nullptr;  // null when the open failed
    };

    explicit QorFileWrap(const FileOpenParams& params) {
        DWORD access = GENERIC_READ | GENERIC_WRITE;
        DWORD disposition = OPEN_EXISTING;
        if (params.mode == FileOpenMode::Create) disposition = CREATE_ALWAYS;
        if (params.mode == FileOpenMode::CreateNew) disposition = CREATE_NEW;
        if (params.mode == FileOpenMode::Read) {
            access = GENERIC_READ;
            readOnly_ = true;
        }
        // Others may read, write, rename or delete the file while it is open here, so its real
        // length can drift from the cached size_.
        HANDLE h = CreateFileW(params.path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null; mapping it to
        // null lets the rest of the class use a plain null test.
        handle_.value = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

    ~QorFileWrap() { CloseFileHandle(); }

    QorFileWrap(const QorFileWrap&) = delete;
    QorFileWrap& operator=(const QorFileWrap&) = delete;

protected:
    void CloseFileHandle() {
        if (handle_.value) CloseHandle(handle_.value);
        // Clearing the handle makes a second call harmless, and there is one: the derived
        // destructor closes, then this class's own destructor does.
        handle_.value = nullptr;
    }

    Handle handle_;
    bool readOnly_ = false;
};

// Wrap must offer handle_, readOnly_ and CloseFileHandle to derived classes. They are reached
// through this-> because names from a dependent base are not found otherwise.
template <class Wrap>
class CGenericRawFile : public streams::CFileStream, public Wrap {
public:
    static constexpr uint32_t kLocalChunk = 4096;
    static constexpr uint32_t kHeapChunk = 65536;
    static constexpr uint32_t kCopyBlock = 8192;

    CGenericRawFile(uint64_t maxSize, const FileOpenParams& params) : Wrap(params), maxSize_(maxSize) {
        // Set before the first early return, so even a stream whose open failed can be asked for
        // its error through either face.
        InputStream::seekable = this;
        InputStream::errors = this;
        OutputStream::seekable = this;
        OutputStream::errors = this;
        HANDLE h = this->handle_.value;
        if (!h) {
            SetError(streams::StreamError::Open);
            return;
        }
        LONG high = 0;
        DWORD low = SetFilePointer(h, 0, &high, FILE_END);
        // 0xFFFFFFFF is also a valid low half of a large size, so only the last error tells
        // failure from success.
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
            SetError(streams::StreamError::Size);
            return;
        }
        uint64_t size = (uint64_t(uint32_t(high)) << 32) | low;
        high = 0;
        low = SetFilePointer(h, 0, &high, FILE_BEGIN);
        if ((low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) || low != 0 || high != 0) {
            SetError(streams::StreamError::Size);
            return;
        }
        // Stored only once the pointer is back at the start, in step with position_ 0; a failure
        // above leaves the size at 0.
        size_ = size;
    }

    ~CGenericRawFile() override {
        std::free(writeBuffer_);
        this->CloseFileHandle();
    }

    // IStream
    int GetKind() override { return 1; }
    const wchar_t* GetName() override { return L""; }

    bool SetSize(uint64_t size) override {
        if (this->readOnly_) {
            SetError(streams::StreamError::Write);
            return false;
        }
        // SetEndOfFile cuts or extends the file at the current pointer, so the move has to come
        // first. The Seek at the end then brings position_ to the new end.
        if (!MovePointer(size) || !SetEndOfFile(this->handle_.value)) {
            SetError(streams::StreamError::Write);
            return false;
        }
        size_ = size;
        if (size >> 63) return false;
        return Seek(int64_t(size), streams::SeekOrigin::Begin) != streams::kBadPosition;
    }

    // ISeekable
    uint64_t Seek(int64_t offset, int origin) override {
        if (GetError()) return streams::kBadPosition;
        uint64_t target;
        switch (origin) {
        case streams::SeekOrigin::Begin: target = uint64_t(offset); break;
        // Unsigned wrap-around does the subtraction: position 100 with offset -30 gives 70. Going
        // before the start, position 10 with -30, gives 2^64 - 20, which a read-only file refuses
        // as past its size.
        case streams::SeekOrigin::Current: target = position_ + uint64_t(offset); break;
        case streams::SeekOrigin::End: target = size_ + uint64_t(offset); break;
        default: SetError(streams::StreamError::Origin); return streams::kBadPosition;
        }
        if (target > size_ && this->readOnly_) {
            SetError(streams::StreamError::Read);
            return streams::kBadPosition;
        }
        // A writable file may seek past its end up to maxSize_; size_ grows only when something is
        // written there. Refusal here sets no error, so the stream stays usable.
        if (target > maxSize_) return streams::kBadPosition;
        if (!MovePointer(target)) return streams::kBadPosition;
        position_ = target;
        return target;
    }
    uint64_t GetSize() override { return size_; }
    uint64_t GetPosition() override { return position_; }

    // InputStream
    uint32_t Read(void* buffer, uint32_t count) override {
        if (GetError()) return streams::kFailed;
        DWORD got = 0;
        if (!ReadFile(this->handle_.value, buffer, count, &got, nullptr)) {
            SetError(streams::StreamError::Read);
            return streams::kFailed;
        }
        position_ += got;
        return got;
    }

    // Borrows the stream's one position: seek, read, seek back. A result of 0 means the offset was
    // at the end, which differs from kFailed.
    uint32_t PeekAt(void* buffer, uint32_t count, uint64_t offset) override {
        if (GetError()) return streams::kFailed;
        uint64_t saved = position_;
        if (Seek(int64_t(offset), streams::SeekOrigin::Begin) != offset) return streams::kFailed;
        uint32_t got = Read(buffer, count);
        if (got == streams::kFailed) return streams::kFailed;
        if (Seek(int64_t(saved), streams::SeekOrigin::Begin) != saved) return streams::kFailed;
        return got;
    }

    // A file that shrank under us ends the copy with false instead of reading forever.
    bool CopyTo(streams::OutputStream& target, uint64_t count) override {
        // With the top bit of count ruled out, the sum cannot wrap for any position below 2^63. On
        // a later false, the target may already hold part of the data and position_ stays after
        // the last block read.
        if (GetError() || (count >> 63) || position_ + count > size_) return false;
        unsigned char block[kCopyBlock];
        while (count > 0) {
            uint32_t chunk = count < kCopyBlock ? uint32_t(count) : kCopyBlock;
            uint32_t got = Read(block, chunk);
            if (got == streams::kFailed || got == 0) return false;
            if (target.Write(block, got) != got) return false;
            count -= got;
        }
        return true;
    }

    // OutputStream
    uint32_t Write(const void* data, uint32_t count) override {
        if (GetError()) return streams::kFailed;
        if (this->readOnly_) {
            SetError(streams::StreamError::Write);
            return streams::kFailed;
        }
        if (position_ + count > maxSize_ || position_ + count < position_) return streams::kFailed;
        unsigned char local[kLocalChunk];
        // A write of 4096 bytes still uses the stack buffer; 4097 allocates the heap one, which
        // then serves all later writes until destruction. If malloc fails, the write goes on in
        // 4096-byte chunks.
        if (!writeBuffer_ && count > kLocalChunk)
            writeBuffer_ = static_cast<unsigned char*>(std::malloc(kHeapChunk));
        unsigned char* buffer = writeBuffer_ ? writeBuffer_ : local;
        uint32_t chunkSize = writeBuffer_ ? kHeapChunk : kLocalChunk;
        const unsigned char* source = static_cast<const unsigned char*>(data);
        uint32_t remaining = count;
        // The body runs once even for a count of 0, so an empty write still reaches the system;
        // memcpy is skipped then. With the heap buffer, 70000 bytes go out as 65536 and 4464.
        do {
            uint32_t chunk = remaining < chunkSize ? remaining : chunkSize;
            if (chunk) std::memcpy(buffer, source, chunk);
            DWORD written = 0;
            if (!WriteFile(this->handle_.value, buffer, chunk, &written, nullptr) || written != chunk) {
                SetError(streams::StreamError::Write);
                return streams::kFailed;
            }
            source += chunk;
            remaining -= chunk;
        } while (remaining > 0);
        position_ += count;
        if (position_ > size_) size_ = position_;
        return count;
    }

    uint32_t PatchAt(const void*, uint32_t, uint64_t) override { return streams::kFailed; }

    using streams::CStream::GetError;
    using streams::CStream::SetError;

    // For tests: whether writes go through the heap buffer yet.
    bool HasHeapWriteBuffer() const { return writeBuffer_ != nullptr; }

private:
    // Moves only the system's pointer; position_ is the caller's job. The halves are joined by the
    // system, so target 0x180000000 goes in as high 1 and low 0x80000000 without the low half
    // counting as negative.
    bool MovePointer(uint64_t target) {
        LONG high = LONG(uint32_t(target >> 32));
        // Cleared first, so that an error left by an earlier call cannot be taken for a failure of
        // this one.
        SetLastError(NO_ERROR);
        DWORD low = SetFilePointer(this->handle_.value, LONG(uint32_t(target)), &high, FILE_BEGIN);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
        return ((uint64_t(uint32_t(high)) << 32) | low) == target;
    }

    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t maxSize_;
    unsigned char* writeBuffer_ = nullptr;
};

using RawFile = CGenericRawFile<QorFileWrap>;
