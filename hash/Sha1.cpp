/*
 * Computes SHA-1 over data that arrives in pieces of any length. Update joins bytes left from the
 * previous call with new ones, hands whole 64-byte blocks to Compress and keeps the rest in
 * buffer_; GetDigest pads a copy, so hashing can go on. Between calls waiting_ is below 64, and
 * blockCount_ times 64 plus waiting_ is the message length so far. UpdateFromStream feeds a Hash
 * from a rewound stream, and DigestToHex spells out a digest.
 */
#include "hash/Sha1.h"

#include <cstring>
#include <cwchar>

#include "streams/Stream.h"

namespace hash {

namespace {

constexpr uint32_t kReadChunk = 16384;

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The message schedule lives in a ring of 16 words: word t (t >= 16) replaces
// word t - 16, which is never needed again.
#define SHA1_W(t) w[(t) & 15]
// Modulo 16, the offsets 13, 8 and 2 ahead are the words 3, 8 and 14 back. For t = 16 the new word
// is made from words 13, 8, 2 and 0 and overwrites word 0, so the rounds must run in rising order
// of t.
#define SHA1_EXPAND(t) \
    (SHA1_W(t) = Rol(SHA1_W((t) + 13) ^ SHA1_W((t) + 8) ^ SHA1_W((t) + 2) ^ SHA1_W(t), 1))

// Picks c where b has a one bit and d where it has a zero, without needing a NOT.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// One round; the caller rotates the roles of the five variables instead of
// moving values between them.
#define SHA1_ROUND(a, b, c, d, e, f, k, word) \
    do {                                        \
        (e) += Rol(a, 5) + f(b, c, d) + (k) + (word); \
        (b) = Rol(b, 30);                       \
    } while (0)

#define SHA1_R0(a, b, c, d, e, t) \
    SHA1_ROUND(a, b, c, d, e, SHA1_F1, 0x5A827999u, SHA1_W(t) = LoadBigEndian(p + 4 * (t)))
#define SHA1_R1(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F1, 0x5A827999u, SHA1_EXPAND(t))
#define SHA1_R2(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F2, 0x6ED9EBA1u, SHA1_EXPAND(t))
#define SHA1_R3(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F3, 0x8F1BBCDCu, SHA1_EXPAND(t))
#define SHA1_R4(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F2, 0xCA62C1D6u, SHA1_EXPAND(t))

// Five rounds starting at t, after which the variables are back in their roles.
#define SHA1_FIVE(R, t)              \
    R(a, b, c, d, e, (t));           \
    R(e, a, b, c, d, (t) + 1);       \
    R(d, e, a, b, c, (t) + 2);       \
    R(c, d, e, a, b, (t) + 3);       \
    R(b, c, d, e, a, (t) + 4)

}  // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, buffer_{} {}

void Sha1::Compress(const uint8_t* p, size_t count) {
    // Kept in locals: the block bytes may alias the object, which would make
    // the compiler reload members after every store.
    uint32_t h0 = state_[0], h1 = state_[1], h2 = state_[2], h3 = state_[3], h4 = state_[4];
    for (size_t n = 0; n < count; ++n, p += kBlockSize) {
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
        uint32_t w[16];
        SHA1_FIVE(SHA1_R0, 0);
        SHA1_FIVE(SHA1_R0, 5);
        SHA1_FIVE(SHA1_R0, 10);
        // Rounds 15 to 19 form one group of five written out singly, because the word source
        // changes inside it: round 15 still loads from the block, round 16 expands.
        SHA1_R0(a, b, c, d, e, 15);
        SHA1_R1(e, a, b, c, d, 16);
        SHA1_R1(d, e, a, b, c, 17);
        SHA1_R1(c, d, e, a, b, 18);
        SHA1_R1(b, c, d, e, a, 19);
        SHA1_FIVE(SHA1_R2, 20);
        SHA1_FIVE(SHA1_R2, 25);
        SHA1_FIVE(SHA1_R2, 30);
        SHA1_FIVE(SHA1_R2, 35);
        SHA1_FIVE(SHA1_R3, 40);
        SHA1_FIVE(SHA1_R3, 45);
        SHA1_FIVE(SHA1_R3, 50);
        SHA1_FIVE(SHA1_R3, 55);
        SHA1_FIVE(SHA1_R4, 60);
        SHA1_FIVE(SHA1_R4, 65);
        SHA1_FIVE(SHA1_R4, 70);
        SHA1_FIVE(SHA1_R4, 75);
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    state_[0] = h0;
    state_[1] = h1;
    state_[2] = h2;
    state_[3] = h3;
    state_[4] = h4;
    blockCount_ += count;
}

#undef SHA1_FIVE
#undef SHA1_R4
#undef SHA1_R3
#undef SHA1_R2
#undef SHA1_R1
#undef SHA1_R0
#undef SHA1_ROUND
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
#undef SHA1_EXPAND
#undef SHA1_W

void Sha1::Update(const void* data, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // From 1 to 64. With 60 bytes waiting and 200 new ones, 4 complete the buffer, 192 of the
    // remaining 196 are compressed as three blocks, and 4 wait for the next call.
    uint32_t take = kBlockSize - waiting_;
    if (length < take) {
        // memcpy must not get a null pointer even for zero bytes, so an empty update copies
        // nothing.
        if (length) std::memcpy(buffer_ + waiting_, p, length);
        waiting_ += length;
        return;
    }
    std::memcpy(buffer_ + waiting_, p, take);
    Compress(buffer_, 1);
    p += take;
    length -= take;
    // Whole blocks go straight from the caller's data.
    Compress(p, length / kBlockSize);
    p += size_t(length / kBlockSize) * kBlockSize;
    waiting_ = length % kBlockSize;
    if (waiting_) std::memcpy(buffer_, p, waiting_);
}

bool Sha1::GetDigest(uint8_t* out, uint32_t capacity) {
    if (capacity < kDigestSize) return false;
    Sha1 last = *this;
    uint64_t bits = (blockCount_ * kBlockSize + waiting_) * 8;
    uint8_t tail[2 * kBlockSize] = {};
    std::memcpy(tail, buffer_, waiting_);
    tail[waiting_] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes after the data: 55 waiting bytes still fit
    // one block, 56 need a second.
    uint32_t size = waiting_ + 9 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
    // The bit length goes last, most significant byte first; i = 0 puts its lowest byte at the
    // very end.
    for (int i = 0; i < 8; ++i) tail[size - 1 - i] = uint8_t(bits >> (8 * i));
    last.Compress(tail, size / kBlockSize);
    for (int i = 0; i < 5; ++i) StoreBigEndian(out + 4 * i, last.state_[i]);
    return true;
}

bool Hash::UpdateFromStream(streams::InputStream& stream, uint64_t count) {
    if (!stream.seekable || stream.seekable->Seek(0, streams::SeekOrigin::Begin) == streams::kBadPosition)
        return false;
    uint8_t buffer[kReadChunk];
    for (uint64_t done = 0; done < count; done += kReadChunk) {
        // For a count of 20000 the chunks are 16384 and 3616 bytes; a count of 0 rewinds and adds
        // nothing.
        uint32_t chunk = count - done < kReadChunk ? uint32_t(count - done) : kReadChunk;
        if (stream.Read(buffer, chunk) != chunk) return false;
        Update(buffer, chunk);
    }
    return true;
}

}  // namespace hash

std::wstring DigestToHex(const uint8_t digest[hash::Sha1::kDigestSize]) {
    std::wstring text;
    text.reserve(2 * hash::Sha1::kDigestSize);
    static const wchar_t kDigits[] = L"0123456789abcdef";
    for (uint32_t i = 0; i < hash::Sha1::kDigestSize; ++i) {
        // High half first: 0x4C becomes "4c".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}
