// Failures of the system calls under the stream, through the fault table.
#include <gtest/gtest.h>

#include "compat/fault.h"
#include "streams/RawFile.h"
#include "tests/support/TestSupport.h"

using testing_support::TempDir;

namespace {

class RawFileFaultTest : public ::testing::Test {
protected:
    // Cleared on both sides of a test, so that a fault which was armed but never reached cannot
    // strike in another one.
    void SetUp() override { wincompat::ClearFaults(); }
    void TearDown() override { wincompat::ClearFaults(); }
    TempDir dir;
};

TEST_F(RawFileFaultTest, FailedSizeProbeMarksTheStream) {
    testing_support::WriteBytes(dir.path() / "a.bin", "abc");
    std::wstring path = dir.Win(L"a.bin");
    // Armed before the stream exists because the size probe runs inside the constructor.
    wincompat::InjectFault("SetFilePointer", 1, ERROR_GEN_FAILURE, wincompat::FaultMode::Once);
    RawFile file(~uint64_t(0), {path.c_str(), FileOpenMode::Read});
    EXPECT_EQ(file.GetError(), streams::StreamError::Size);
}

TEST_F(RawFileFaultTest, FailedReadIsRecorded) {
    testing_support::WriteBytes(dir.path() / "a.bin", "abc");
    std::wstring path = dir.Win(L"a.bin");
    RawFile file(~uint64_t(0), {path.c_str(), FileOpenMode::Read});
    // The fault strikes once, so a second ReadFile would succeed; the second Read fails only
    // because the error was recorded.
    wincompat::InjectFault("ReadFile", 1, ERROR_READ_FAULT, wincompat::FaultMode::Once);
    char c;
    EXPECT_EQ(file.Read(&c, 1), streams::kFailed);
    EXPECT_EQ(file.GetError(), streams::StreamError::Read);
    EXPECT_EQ(file.Read(&c, 1), streams::kFailed);  // refused without a call
    EXPECT_EQ(wincompat::CallCount("ReadFile"), 1u);
}

TEST_F(RawFileFaultTest, FailedChunkStopsTheWriteAndKeepsThePosition) {
    std::wstring path = dir.Win(L"w.bin");
    RawFile file(~uint64_t(0), {path.c_str(), FileOpenMode::Create});
    std::string data(10000, 'z');
    // The third WriteFile call is the first chunk of the 10000-byte write, as the two writes
    // before it take one call each.
    wincompat::InjectFault("WriteFile", 3, ERROR_DISK_FULL, wincompat::FaultMode::Once);
    EXPECT_EQ(file.Write(data.data(), 5000), 5000u);          // one chunk through the heap buffer
    EXPECT_EQ(file.Write(data.data(), 100), 100u);            // second call
    EXPECT_EQ(file.Write(data.data(), 10000), streams::kFailed);
    EXPECT_EQ(file.GetError(), streams::StreamError::Write);
    // 5000 + 100: the failed write adds nothing to the position.
    EXPECT_EQ(file.GetPosition(), 5100u);
}

}  // namespace
