// The hash interface and its SHA-1 (FIPS 180-4), with the text form of a
// digest that the script host check compares.
#pragma once

#include <cstdint>
#include <string>

namespace streams {
class InputStream;
}

namespace hash {

class Hash {
public:
    virtual ~Hash() = default;
    virtual void Update(const void* data, uint32_t length) = 0;
    virtual uint32_t GetDigestSize() = 0;
    // False, with nothing written, when `capacity` is below the digest size.
    virtual bool GetDigest(uint8_t* out, uint32_t capacity) = 0;

    // Rewinds the stream and adds its first `count` bytes. False on a failed
    // rewind or a short read; what was added so far stays in the hash.
    bool UpdateFromStream(streams::InputStream& stream, uint64_t count);
};

class Sha1 : public Hash {
public:
    static constexpr uint32_t kDigestSize = 20;
    static constexpr uint32_t kBlockSize = 64;

    Sha1();
    void Update(const void* data, uint32_t length) override;
    uint32_t GetDigestSize() override { return kDigestSize; }
    // Leaves the object's state as it was: more data may follow.
    bool GetDigest(uint8_t* out, uint32_t capacity) override;

private:
    // Compresses `count` whole blocks starting at `blocks`.
    void Compress(const uint8_t* blocks, size_t count);

    uint32_t state_[5];
    uint64_t blockCount_ = 0;
    uint8_t buffer_[kBlockSize];
    uint32_t waiting_ = 0;
};

}  // namespace hash

// 40 lower-case hexadecimal characters, the digest's bytes in order.
std::wstring DigestToHex(const uint8_t digest[hash::Sha1::kDigestSize]);
