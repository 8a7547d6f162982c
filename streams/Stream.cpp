/*
 * Default positioned reads and writes: each seeks to the offset from the start, then transfers
 * there without restoring the old position.
 */
#include "streams/Stream.h"

namespace streams {

uint32_t InputStream::ReadAt(void* buffer, uint32_t count, uint64_t offset) {
    if (seekable->Seek(int64_t(offset), SeekOrigin::Begin) == kBadPosition) return kFailed;
    return Read(buffer, count);
}

uint32_t OutputStream::WriteAt(const void* buffer, uint32_t count, uint64_t offset) {
    if (seekable->Seek(int64_t(offset), SeekOrigin::Begin) == kBadPosition) return kFailed;
    return Write(buffer, count);
}

}  // namespace streams
