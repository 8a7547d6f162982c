/*
 * Runs the single-instance check, the restart request and the token privilege switch against
 * simulated Win32 failures, and checks which errors each turns into a yes and which into a no.
 * Faults are armed by call name just before the code under test makes that call. The armed faults
 * and the privilege flag belong to the whole process, so every test puts back what it changed
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/Instance.h"
#include "compat/fault.h"
#include "compat/testing.h"

namespace {

TEST(InstanceNativeTest, AccessDeniedCountsAsAnotherInstanceOtherFailuresDoNot) {
    wincompat::ClearFaults();
    wincompat::InjectFault("CreateMutexW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    EXPECT_TRUE(IsAnotherInstanceRunning(L"denied.exe"));
    wincompat::InjectFault("CreateMutexW", 1, ERROR_INVALID_NAME, wincompat::FaultMode::Once);
    EXPECT_FALSE(IsAnotherInstanceRunning(L"broken.exe"));
    wincompat::ClearFaults();
}

TEST(InstanceNativeTest, TokenWithoutThePrivilegeGivesNoRestart) {
    wincompat::SetShutdownPrivilegeHeld(false);
    EXPECT_FALSE(EnableShutdownPrivilege());
    EXPECT_FALSE(RestartSystem());
    wincompat::SetShutdownPrivilegeHeld(true);
}

TEST(InstanceNativeTest, RestartAlreadyUnderWayCountsAsSuccess) {
    wincompat::ClearFaults();
    wincompat::InjectFault("InitiateSystemShutdownExW", 1, ERROR_SHUTDOWN_IN_PROGRESS, wincompat::FaultMode::Once);
    EXPECT_TRUE(RestartSystem());
    wincompat::InjectFault("InitiateSystemShutdownExW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    EXPECT_FALSE(RestartSystem());
    wincompat::ClearFaults();
}

TEST(InstanceNativeTest, PreviousStateRefusedThenPlainRetry) {
    wincompat::ClearFaults();
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    wincompat::InjectFault("AdjustTokenPrivileges", 1, ERROR_INSUFFICIENT_BUFFER, wincompat::FaultMode::Once);
    EXPECT_TRUE(SetTokenPrivilege(token, L"SeShutdownPrivilege", true));
    // One refused call and one retry make 2; a higher count would mean that the retry repeats
    // itself.
    EXPECT_EQ(wincompat::CallCount("AdjustTokenPrivileges"), 2u);
    // Persistent, because a Once fault would be used up by the first call and a retry could then
    // succeed.
    wincompat::InjectFault("AdjustTokenPrivileges", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Persistent);
    EXPECT_FALSE(SetTokenPrivilege(token, L"SeShutdownPrivilege", true));
    CloseHandle(token);
    wincompat::ClearFaults();
}

}  // namespace
