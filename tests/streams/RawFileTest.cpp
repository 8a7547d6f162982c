/*
 * Exercises RawFile against real files in a temporary folder: opening in each mode, reading,
 * writing, seeking, copying and resizing. Two kinds of refusal are kept apart throughout: some
 * only return a failure value, while others also record an error that stays and makes later calls
 * fail. Tests that check written content close the stream by leaving a block first, then read the
 * file back by separate means. Two tests use Windows file handles directly, one for pointer moves
 * and one for sharing, and another uses such a handle to prove that a deleted stream let go of its
 * file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "streams/RawFile.h"
#include "tests/support/TestSupport.h"

using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

namespace {

// All 64 bits set, the largest size limit that can be passed.
constexpr uint64_t kNoLimit = ~uint64_t(0);

class RawFileTest : public ::testing::Test {
protected:
    std::wstring Make(const std::wstring& name, const std::string& content) {
        WriteBytes(dir.path() / name, content);
        return dir.Win(name);
    }
    // A fixture member, so it outlives the streams a test body declares, and each test starts with
    // a folder of its own.
    TempDir dir;
};

TEST_F(RawFileTest, MissingFileOpensFailedAndRefusesEverything) {
    std::wstring path = dir.Win(L"missing.bin");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    EXPECT_EQ(file.GetError(), streams::StreamError::Open);
    char buffer[4];
    EXPECT_EQ(file.Read(buffer, 4), streams::kFailed);
    EXPECT_EQ(file.Seek(0, streams::SeekOrigin::Begin), streams::kBadPosition);
    EXPECT_EQ(file.GetError(), streams::StreamError::Open);  // the first failure stays
}

TEST_F(RawFileTest, CreateTruncatesAnExistingFile) {
    std::wstring path = Make(L"old.bin", "old content");
    {
        // The block ends the stream's life before the file is read back, since a small write may
        // still sit in its buffer until then.
        RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Create});
        EXPECT_EQ(file.GetError(), 0);
        EXPECT_EQ(file.GetSize(), 0u);
        EXPECT_EQ(file.Write("new", 3), 3u);
    }
    EXPECT_EQ(ReadBytes(dir.path() / "old.bin"), "new");
}

// Whatever stands at the name, nothing is opened through it and nothing is
// made where a link leads.
TEST_F(RawFileTest, CreateNewNeverOpensWhatStandsAtTheName) {
    const std::string outside = "a file outside, not to be touched";
    WriteBytes(dir.path() / "outside.txt", outside);
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> plant;
    } rows[] = {
        {"a file", [](const fs::path& at) { WriteBytes(at, "the user's own"); }},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
#ifndef _WIN32
        {"a link to a file", [this](const fs::path& at) { fs::create_symlink(dir.path() / "outside.txt", at); }},
        {"a dangling link", [this](const fs::path& at) { fs::create_symlink(dir.path() / "not-yet", at); }},
#endif
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The counter gives each row its own name, so the first row, the plain file, is taken1.
        const fs::path at = dir.path() / ("taken" + std::to_string(++n));
        row.plant(at);
        const std::wstring path = testing_support::WinPath(at);
        {
            RawFile file(kNoLimit, {path.c_str(), FileOpenMode::CreateNew});
            // Checked straight after the constructor, because any later system call may replace
            // the thread's last error. Every row expects the same code, the folder and the
            // dangling link included.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
            EXPECT_EQ(file.GetError(), streams::StreamError::Open);
            EXPECT_EQ(file.Write("x", 1), streams::kFailed);
        }
        EXPECT_EQ(ReadBytes(dir.path() / "outside.txt"), outside);
    }
    // The dangling link pointed here; the file would exist if creation had followed the link.
    EXPECT_FALSE(fs::exists(dir.path() / "not-yet"));
    EXPECT_EQ(ReadBytes(dir.path() / "taken1"), "the user's own");
    const std::wstring fresh = dir.Win(L"fresh.bin");
    {
        RawFile file(kNoLimit, {fresh.c_str(), FileOpenMode::CreateNew});
        EXPECT_EQ(file.GetError(), 0);
        EXPECT_EQ(file.Write("new", 3), 3u);
    }
    EXPECT_EQ(ReadBytes(dir.path() / "fresh.bin"), "new");
}

TEST_F(RawFileTest, ReadsStopAtTheEndWithoutError) {
    std::wstring path = Make(L"five-hundred.bin", std::string(500, 'x'));
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    ASSERT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.GetSize(), 500u);
    // Larger than the file on purpose: the first read returns the 500 bytes there are, the next
    // returns 0. The end of the file is thus a count of 0, not kFailed.
    char buffer[768];
    EXPECT_EQ(file.Read(buffer, 768), 500u);
    EXPECT_EQ(file.Read(buffer, 768), 0u);
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.GetPosition(), 500u);
}

TEST_F(RawFileTest, WritePastMaxSizeIsRefusedWithoutRecordingAnError) {
    std::wstring path = dir.Win(L"limited.bin");
    RawFile file(10, {path.c_str(), FileOpenMode::Create});
    // The limit is 10 bytes, and a write of 11 is refused whole: had 10 of them been stored, the
    // next write of 10 would not fit. As no error is recorded, the stream stays usable after the
    // refusal.
    EXPECT_EQ(file.Write("0123456789A", 11), streams::kFailed);
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.Write("0123456789", 10), 10u);
    EXPECT_EQ(file.Write("X", 1), streams::kFailed);
    EXPECT_EQ(file.GetSize(), 10u);
}

TEST_F(RawFileTest, ReadOnlyStreamRefusesWritesAndStaysFailed) {
    std::wstring path = Make(L"ro.bin", "abc");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    EXPECT_EQ(file.Write("x", 1), streams::kFailed);
    EXPECT_EQ(file.GetError(), streams::StreamError::Write);
    char c;
    // Reading was allowed when the file was opened, but the recorded write error now blocks it,
    // and SetSize as well.
    EXPECT_EQ(file.Read(&c, 1), streams::kFailed);
    EXPECT_FALSE(file.SetSize(0));
    EXPECT_EQ(ReadBytes(dir.path() / "ro.bin"), "abc");
}

TEST_F(RawFileTest, FirstErrorWins) {
    std::wstring path = Make(L"origin.bin", "abc");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    // 3 is not an origin the stream accepts. The write after it would record a Write error on a
    // fresh read-only stream, but here the Origin error is kept.
    EXPECT_EQ(file.Seek(0, 3), streams::kBadPosition);
    EXPECT_EQ(file.GetError(), streams::StreamError::Origin);
    EXPECT_EQ(file.Write("x", 1), streams::kFailed);
    // SetError returns the error that stands, not the one passed in.
    EXPECT_EQ(file.SetError(streams::StreamError::Read), streams::StreamError::Origin);
    EXPECT_EQ(file.GetError(), streams::StreamError::Origin);
}

TEST_F(RawFileTest, ReadOnlySeekBeyondSizeIsAReadError) {
    std::wstring path = Make(L"seek.bin", "abcd");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    // Position 4 equals the size and is allowed. From there End - 1 gives 3 and Current - 2 gives
    // 1; only 5, one past the size, is refused.
    EXPECT_EQ(file.Seek(4, streams::SeekOrigin::Begin), 4u);
    EXPECT_EQ(file.Seek(-1, streams::SeekOrigin::End), 3u);
    EXPECT_EQ(file.Seek(-2, streams::SeekOrigin::Current), 1u);
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(file.Seek(5, streams::SeekOrigin::Begin), streams::kBadPosition);
    EXPECT_EQ(file.GetError(), streams::StreamError::Read);
}

// The handle's own pointer, as the stream's size probe moves it: from each
// origin, and a move before the start refused with the pointer left in place.
TEST_F(RawFileTest, FilePointerMovesFromEachOriginAndNeverBeforeTheStart) {
    std::wstring path = Make(L"pointer.bin", "abcdefgh");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Move {
        LONG distance;
        DWORD method;
        DWORD position;  // INVALID_SET_FILE_POINTER: refused
    };
    // Order matters, as FILE_CURRENT builds on the move before. The end is 8, then 8 - 3 = 5; 5 -
    // 6 is refused and leaves 5, as do the next two refusals, so 2 more gives 7. Moving 4 past the
    // end to 12 is allowed.
    const Move moves[] = {{0, FILE_END, 8},    {-3, FILE_CURRENT, 5}, {-6, FILE_CURRENT, INVALID_SET_FILE_POINTER},
                          {-9, FILE_END, INVALID_SET_FILE_POINTER},   {-1, FILE_BEGIN, INVALID_SET_FILE_POINTER},
                          {2, FILE_CURRENT, 7}, {4, FILE_END, 12},     {1, FILE_BEGIN, 1}};
    for (const Move& m : moves) {
        // The high half carries the sign: with 0 there, -3 would be read as 4294967293. It is set
        // anew for each move because SetFilePointer writes the new high half back into it.
        LONG high = m.distance < 0 ? -1 : 0;  // the distance is the 64-bit high:low pair
        // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the last error
        // tells a refusal apart and must not be left over from an earlier call.
        SetLastError(0);
        EXPECT_EQ(SetFilePointer(h, m.distance, &high, m.method), m.position) << m.distance << " from " << m.method;
        if (m.position == INVALID_SET_FILE_POINTER) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
        }
    }
    char c = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, &c, 1, &got, nullptr));
    // The last move went to offset 1, so the byte read proves where the pointer really stands.
    EXPECT_EQ(c, 'b');
    CloseHandle(h);
}

TEST_F(RawFileTest, LargeWriteSwitchesToTheHeapBufferForGood) {
    std::wstring path = dir.Win(L"big.bin");
    std::string big(5000, 'b');
    // A repeating alphabet instead of one letter, so that a lost or misplaced piece would show in
    // the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    {
        RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Create});
        EXPECT_EQ(file.Write("head", 4), 4u);
        EXPECT_FALSE(file.HasHeapWriteBuffer());
        // The 5000 bytes arrive after the 4 of "head", and 10 more follow: the order must hold
        // across the change of buffer, and the size counts all 4 + 5000 + 10 = 5014 bytes.
        EXPECT_EQ(file.Write(big.data(), uint32_t(big.size())), 5000u);
        EXPECT_TRUE(file.HasHeapWriteBuffer());
        EXPECT_EQ(file.Write("0123456789", 10), 10u);
        EXPECT_EQ(file.GetSize(), 5014u);
    }
    EXPECT_EQ(ReadBytes(dir.path() / "big.bin"), "head" + big + "0123456789");
}

TEST_F(RawFileTest, ZeroByteWriteChangesNothing) {
    std::wstring path = dir.Win(L"zero.bin");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Create});
    EXPECT_EQ(file.Write("", 0), 0u);
    EXPECT_EQ(file.GetPosition(), 0u);
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.GetError(), 0);
}

TEST_F(RawFileTest, PatchAtIsNotSupported) {
    std::wstring path = Make(L"patch.bin", "abc");
    RawFile file(kNoLimit, {path.c_str(), 0});
    // Refused with kFailed but with no error recorded, so an unsupported call does not spoil the
    // stream.
    EXPECT_EQ(file.PatchAt("x", 1, 0), streams::kFailed);
    EXPECT_EQ(file.GetError(), 0);
    EXPECT_EQ(ReadBytes(dir.path() / "patch.bin"), "abc");
}

TEST_F(RawFileTest, PeekAtRestoresThePosition) {
    std::wstring path = Make(L"peek.bin", "abcdef");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    char c[3] = {};
    EXPECT_EQ(file.Read(c, 1), 1u);
    // Takes 2 bytes at offset 3, "de", and puts the position back to 1. ReadAt below takes 2 bytes
    // at offset 4 and leaves the position behind them, at 6.
    EXPECT_EQ(file.PeekAt(c, 2, 3), 2u);
    EXPECT_EQ(std::string(c, 2), "de");
    EXPECT_EQ(file.GetPosition(), 1u);
    EXPECT_EQ(file.ReadAt(c, 2, 4), 2u);
    EXPECT_EQ(std::string(c, 2), "ef");
    EXPECT_EQ(file.GetPosition(), 6u);
}

TEST_F(RawFileTest, CopyToCopiesAndRefusesMoreThanRemains) {
    std::wstring from = Make(L"from.bin", std::string(20000, 'q') + "tail");
    std::wstring to = dir.Win(L"to.bin");
    {
        RawFile source(kNoLimit, {from.c_str(), FileOpenMode::Read});
        RawFile target(kNoLimit, {to.c_str(), FileOpenMode::Create});
        // The source holds 20004 bytes. Asking for one more is refused before anything is copied,
        // or the full copy after it would fail or leave extra bytes in the target.
        EXPECT_FALSE(source.CopyTo(target, 20005));
        EXPECT_TRUE(source.CopyTo(target, 20004));
        // Nothing remains after the full copy, so even one byte is too many.
        EXPECT_FALSE(source.CopyTo(target, 1));
    }
    EXPECT_EQ(ReadBytes(dir.path() / "to.bin"), std::string(20000, 'q') + "tail");
}

TEST_F(RawFileTest, SetSizeTruncatesAndExtendsAndMovesToTheEnd) {
    std::wstring path = Make(L"size.bin", "abcdef");
    {
        // Mode 0 opens the existing file with its content kept and allows writing.
        RawFile file(kNoLimit, {path.c_str(), 0});
        // Cutting 6 bytes to 3 puts the position at 3, so "XY" lands right after "abc" and makes 5
        // bytes; growing to 8 then adds three zero bytes.
        EXPECT_TRUE(file.SetSize(3));
        EXPECT_EQ(file.GetPosition(), 3u);
        EXPECT_EQ(file.Write("XY", 2), 2u);
        EXPECT_TRUE(file.SetSize(8));
        EXPECT_EQ(file.GetSize(), 8u);
    }
    // The length is given because the text holds zero bytes; without it the string would end at
    // the first one.
    EXPECT_EQ(ReadBytes(dir.path() / "size.bin"), std::string("abcXY\0\0\0", 8));
}

TEST_F(RawFileTest, DeletingThroughTheInputFaceClosesTheFile) {
    std::wstring path = Make(L"close.bin", "abc");
    // Deleted through the base type, so the handle is closed only if the destructor call reaches
    // RawFile.
    streams::InputStream* input = new RawFile(kNoLimit, {path.c_str(), FileOpenMode::Read});
    delete input;
    // Nothing may hold the file open now: an exclusive open succeeds.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Share mode 0 fails while another handle to the file is open, so a leaked one would show
    // here.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(RawFileTest, OtherProcessesMayReadWriteAndDeleteWhileOpen) {
    std::wstring path = Make(L"shared.bin", "abc");
    RawFile file(kNoLimit, {path.c_str(), FileOpenMode::Read});
    // Sharing is checked both ways: the first handle must permit this one's read and write access,
    // and this one must permit the reading the first already does.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The stream is still open at this point, so deletion works only because its share mode
    // permits it.
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

}  // namespace
