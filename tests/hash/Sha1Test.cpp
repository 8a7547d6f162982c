/*
 * Checks the SHA-1 class against fixed digests, first on memory and then on files. Messages go in
 * whole or in pieces and must give the same text, so block buffering and padding are tested
 * together. The file tests reuse the in-memory digest as their reference, which makes them depend
 * on the vectors being right. Reading a digest must not end the calculation, and updating from a
 * stream starts at its beginning wherever the stream stands.
 */
#include "hash/Sha1.h"

#include <gtest/gtest.h>

#include <cstring>

#include "streams/RawFile.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::TempDir;

std::wstring HexOf(hash::Sha1& sha1) {
    uint8_t digest[20];
    EXPECT_TRUE(sha1.GetDigest(digest, sizeof digest));
    return DigestToHex(digest);
}

// Adds `message` in pieces of `piece` bytes (0: all at once).
std::wstring Digest(const std::string& message, size_t piece) {
    hash::Sha1 sha1;
    // The empty message shows why both ways are kept: here it makes one Update of zero bytes,
    // while the loop below makes no call at all.
    if (piece == 0) {
        sha1.Update(message.data(), uint32_t(message.size()));
    } else {
        for (size_t at = 0; at < message.size(); at += piece) {
            // The last piece is whatever remains: 119 bytes in pieces of 13 give nine full pieces
            // and one of 2.
            size_t n = std::min(piece, message.size() - at);
            sha1.Update(message.data() + at, uint32_t(n));
        }
    }
    return HexOf(sha1);
}

// With an odd `mul` the values repeat after 256 bytes at the earliest, so the bytes within a
// 64-byte block all differ and a swapped or dropped byte changes the digest.
std::string Pattern(size_t n, int mul, int add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * mul + add) & 0xFF);
    return s;
}

// Padding adds at least 9 bytes, a marker and an 8-byte length. So 55 bytes fill one 64-byte block
// exactly and 56 need a second; 119 fill two and 120 need a third.
struct Vector {
    const char* name;
    std::string message;
    const wchar_t* digest;
};

// The standard's messages, and lengths on both sides of the padding limits.
const Vector kVectors[] = {
    {"empty", "", L"da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", L"a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     L"84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"million_a", std::string(1000000, 'a'), L"34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"len55", Pattern(55, 7, 3), L"ddf57317ef34bfee3b6df83d359098930eb278bc"},
    {"len56", Pattern(56, 7, 3), L"a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
    {"len63", Pattern(63, 7, 3), L"c55856749bef509bdfe6bfebfc7bf4e793e82132"},
    {"len64", Pattern(64, 7, 3), L"bede92be29c3874e1b54ddc77988d606fc857a8e"},
    {"len119", Pattern(119, 7, 3), L"504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
    {"len120", Pattern(120, 7, 3), L"82134b02fb3f702491be9bed581eeab59334acb2"},
};

class Sha1Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha1Vectors, WholeAndInPieces) {
    const Vector& v = GetParam();
    EXPECT_EQ(Digest(v.message, 0), v.digest) << "whole";
    EXPECT_EQ(Digest(v.message, 1), v.digest) << "byte by byte";
    // 63, 64 and 65 fall just short of, on and just past a block; 1000 spans several blocks in one
    // call.
    for (size_t piece : {13u, 63u, 64u, 65u, 1000u}) EXPECT_EQ(Digest(v.message, piece), v.digest) << piece;
}

// The name becomes part of the test's name, where googletest accepts just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fips, Sha1Vectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

TEST(Sha1, DigestLeavesStateForMoreData) {
    hash::Sha1 sha1;
    sha1.Update("ab", 2);
    std::wstring first = HexOf(sha1);
    // Padding must not reach the running state, or the second digest would differ and adding "c"
    // could not give the digest of "abc".
    EXPECT_EQ(HexOf(sha1), first);
    sha1.Update("c", 1);
    EXPECT_EQ(HexOf(sha1), L"a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, RefusesSmallBuffer) {
    hash::Sha1 sha1;
    EXPECT_EQ(sha1.GetDigestSize(), 20u);
    uint8_t buffer[20];
    // The fill value shows that a refused call writes nothing, not even the 19 bytes that would
    // fit.
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_FALSE(sha1.GetDigest(buffer, 19));
    for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A);
}

TEST(Sha1, DigestText) {
    uint8_t digest[20];
    // The first byte, 0x0A, needs its leading zero; the last is 19 * 13 + 10 = 257, which wraps to
    // 0x01.
    for (int i = 0; i < 20; ++i) digest[i] = uint8_t(i * 13 + 0x0A);
    EXPECT_EQ(DigestToHex(digest), L"0a1724313e4b5865727f8c99a6b3c0cddae7f401");
}

class Sha1Stream : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = Pattern(40000, 31, 7);  // more than two read chunks
        testing_support::WriteBytes(dir_.path() / "data.bin", content_);
        path_ = dir_.Win(L"data.bin");
    }

    TempDir dir_;
    std::string content_;
    std::wstring path_;
};

TEST_F(Sha1Stream, RewindsBeforeReading) {
    RawFile file(~uint64_t(0), FileOpenParams{path_.c_str(), FileOpenMode::Read});
    ASSERT_EQ(file.GetError(), 0);
    // From the end there would be nothing left to read, so the digest is right only after a
    // rewind.
    ASSERT_EQ(file.Seek(0, streams::SeekOrigin::End), content_.size());
    hash::Sha1 sha1;
    ASSERT_TRUE(sha1.UpdateFromStream(file, file.GetSize()));
    EXPECT_EQ(HexOf(sha1), L"4461d16f76c22a30e427e307fa13dc2a0497f7dc");
    EXPECT_EQ(HexOf(sha1), Digest(content_, 0));
}

TEST_F(Sha1Stream, PartialCountAndZeroCount) {
    RawFile file(~uint64_t(0), FileOpenParams{path_.c_str(), FileOpenMode::Read});
    hash::Sha1 part;
    ASSERT_TRUE(part.UpdateFromStream(file, 16385));
    EXPECT_EQ(HexOf(part), Digest(content_.substr(0, 16385), 0));
    hash::Sha1 none;
    // The first call left the stream further on; a zero count still succeeds and adds nothing.
    ASSERT_TRUE(none.UpdateFromStream(file, 0));
    EXPECT_EQ(HexOf(none), L"da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(Sha1Stream, RefusesCountPastTheEnd) {
    RawFile file(~uint64_t(0), FileOpenParams{path_.c_str(), FileOpenMode::Read});
    hash::Sha1 sha1;
    // A short read is a failure, not a digest of what was there.
    EXPECT_FALSE(sha1.UpdateFromStream(file, content_.size() + 1));
}

TEST_F(Sha1Stream, RefusesStreamThatCannotRewind) {
    std::wstring missing = dir_.Win(L"missing.bin");
    RawFile file(~uint64_t(0), FileOpenParams{missing.c_str(), FileOpenMode::Read});
    // Makes sure the stream is really unusable before the refusal is tested.
    ASSERT_NE(file.GetError(), 0);
    hash::Sha1 sha1;
    EXPECT_FALSE(sha1.UpdateFromStream(file, 1));
}

}  // namespace
