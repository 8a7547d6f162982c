/*
 * Lets a chosen WriteFile call fail and checks what the log then holds and whether it still
 * accepts text. Each test clears the faults at its start and again before its last checks, so that
 * the intended write alone is refused.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "compat/fault.h"
#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(LogFileFaultTest, RefusedWriteThrowsAndKeepsWhatCameBefore) {
    testing_support::TempDir dir;
    wincompat::ClearFaults();
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    // Counted from here, after Open has written the byte order mark: "a" is the first write and
    // "b" the refused second, and the exception keeps "c" from being tried.
    wincompat::InjectFault("WriteFile", 2, ERROR_DISK_FULL, wincompat::FaultMode::Once);
    EXPECT_THROW(log << L"a" << L"b" << L"c", LoggerException);
    wincompat::ClearFaults();
    EXPECT_EQ(testing_support::ReadBytes(dir.path() / "run.log"), std::string("\xFF\xFE" "a\0", 4));
}

TEST(LogFileFaultTest, FailedByteOrderMarkLeavesTheLogRefusingWrites) {
    testing_support::TempDir dir;
    wincompat::ClearFaults();
    wincompat::InjectFault("WriteFile", 1, ERROR_DISK_FULL, wincompat::FaultMode::Once);
    LogFile log;
    EXPECT_FALSE(log.Open(dir.Win(L"run.log")));
    wincompat::ClearFaults();
    // No fault is set here, so the refusal comes from the log itself.
    EXPECT_FALSE(log.WriteText(L"x"));
}

// The file the run just made is its own, not a name someone took: a refused
// first write ends the open there, with no second log beside it.
TEST(LogFileFaultTest, NewLogWhoseFirstWriteIsRefusedTakesNoOtherName) {
    for (DWORD error : {DWORD(ERROR_DISK_FULL), DWORD(ERROR_ACCESS_DENIED)}) {
        SCOPED_TRACE(error);
        testing_support::TempDir dir;
        wincompat::ClearFaults();
        wincompat::InjectFault("WriteFile", 1, error, wincompat::FaultMode::Once);
        LogFile log;
        EXPECT_FALSE(log.OpenNew(dir.Win(L"run.log")));
        wincompat::ClearFaults();
        EXPECT_FALSE(log.WriteText(L"x"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "run.2.log"));
    }
}

}  // namespace
