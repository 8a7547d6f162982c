// SHA-1 of what an open file reads: the one hash of a file by its handle,
// for the quarantine's keep, check and give-back alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hash/Sha1.h"
#include "platform/Win32.h"

namespace hash {

// Reads `file` from where it stands to its end, in chunks of 64 KiB, and
// hashes it; `copy`, when given, gets each chunk as it is read and stops
// the read by returning false. `size` and `digest` are set only on
// success; on a failure GetLastError() tells the failing call's error.
using ChunkSink = std::function<bool(const char* data, DWORD size)>;
bool Sha1OfHandle(HANDLE file, uint64_t* size, uint8_t digest[Sha1::kDigestSize], const ChunkSink& copy = nullptr);
// The same with the digest as its text (DigestToHex).
bool Sha1OfHandle(HANDLE file, uint64_t* size, std::wstring* sha1, const ChunkSink& copy = nullptr);

// The whole file from its start, whatever its position: each read names its
// offset (no seek), and a read that comes back short is its end (no read at
// the end). For a file the caller holds open and has read before.
bool Sha1OfWholeFile(HANDLE file, uint64_t* size, std::wstring* sha1);

}  // namespace hash
