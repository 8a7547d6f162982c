/*
 * Reads an open file in 64 KiB chunks, hashing and counting the bytes as they pass. One loop goes
 * on from the handle's position and can pass chunks on; the other names each offset itself.
 * Outputs are assigned after the last read, so a failed read leaves them untouched.
 */
#include "hash/HandleSha1.h"

#include <memory>

namespace hash {

bool Sha1OfHandle(HANDLE file, uint64_t* size, uint8_t digest[Sha1::kDigestSize], const ChunkSink& copy) {
    constexpr DWORD kChunk = 64 * 1024;
    Sha1 sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.get(), kChunk, &got, nullptr)) return false;
        if (got == 0) break;
        sha.Update(buffer.get(), got);
        total += got;
        if (copy && !copy(buffer.get(), got)) return false;
    }
    sha.GetDigest(digest, Sha1::kDigestSize);
    *size = total;
    return true;
}

bool Sha1OfHandle(HANDLE file, uint64_t* size, std::wstring* sha1, const ChunkSink& copy) {
    uint8_t digest[Sha1::kDigestSize];
    if (!Sha1OfHandle(file, size, digest, copy)) return false;
    *sha1 = DigestToHex(digest);
    return true;
}

bool Sha1OfWholeFile(HANDLE file, uint64_t* size, std::wstring* sha1) {
    constexpr DWORD kChunk = 64 * 1024;
    Sha1 sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint64_t total = 0;
    for (;;) {
        OVERLAPPED at{};
        at.Offset = DWORD(total);
        at.OffsetHigh = DWORD(total >> 32);
        DWORD got = 0;
        if (!ReadFile(file, buffer.get(), kChunk, &got, &at)) {
            // A file of exactly 131072 bytes gives two full chunks, and a third read starting at
            // its end may fail with this error: that is a normal end.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return false;
        }
        sha.Update(buffer.get(), got);
        total += got;
        if (got < kChunk) break;
    }
    uint8_t digest[Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    *size = total;
    *sha1 = DigestToHex(digest);
    return true;
}

}  // namespace hash
