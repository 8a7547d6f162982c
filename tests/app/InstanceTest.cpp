/*
 * Checks that asking about a name also claims it, so a second question in the same process finds a
 * holder, and that an unknown privilege is refused.
 */
#include <gtest/gtest.h>

#include "app/Instance.h"

namespace {

TEST(InstanceLockTest, SecondHolderOfTheSameNameSeesAnotherInstance) {
    // The process id keeps simultaneous test runs apart.
    std::wstring name = L"drovik-lock-test-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    EXPECT_FALSE(IsAnotherInstanceRunning(name));
    EXPECT_TRUE(IsAnotherInstanceRunning(name));
    EXPECT_FALSE(IsAnotherInstanceRunning(L"other-" + name));
}

TEST(PrivilegeTest, UnknownPrivilegeIsRefused) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    EXPECT_FALSE(SetTokenPrivilege(token, L"SeNoSuchPrivilegeAtAll", true));
    CloseHandle(token);
}

}  // namespace
