/*
 * Makes single WriteFile calls fail to check that LogFile reports the error and what it leaves on
 * disk.
 */
#include <gtest/gtest.h>

#include "compat/fault.h"
#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(LogFileFaultTest, RefusedWriteThrowsAndKeepsWhatCameBefore) {
    testing_support::TempDir dir;
    wincompat::ClearFaults();
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    // Calls count from here, after Open wrote the byte order mark: "a" is call 1, "b" call 2.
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
    // The fault is cleared by now, so this refusal comes from the log's own state.
    EXPECT_FALSE(log.WriteText(L"x"));
}

}  // namespace
