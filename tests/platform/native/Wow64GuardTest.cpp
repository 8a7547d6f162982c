// The guard under a simulated WoW64 kernel32, where redirection is a per-thread state.
#include <gtest/gtest.h>

#include <stdexcept>

#include "compat/fault.h"
#include "compat/testing.h"
#include "platform/PathServices.h"

namespace {

// The simulated WoW64 state and the fault table outlive a test object, so TearDown puts both back;
// otherwise a later test would inherit them.
class Wow64GuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        wincompat::SimulateWow64(true);
        wincompat::ClearFaults();
    }
    void TearDown() override {
        wincompat::SimulateWow64(false);
        wincompat::ClearFaults();
    }
};

TEST_F(Wow64GuardTest, NestedGuardsRestoreExactlyWhatTheyFound) {
    EXPECT_TRUE(IsRunningUnderWow64());
    ASSERT_FALSE(wincompat::Wow64RedirectionDisabled());
    {
        Wow64RedirectionGuard outer;
        EXPECT_TRUE(outer.disabled);
        EXPECT_TRUE(wincompat::Wow64RedirectionDisabled());
        {
            // The inner guard finds redirection already off, so its end must leave it off. A
            // destructor that simply switched redirection on would fail the check after this
            // block.
            Wow64RedirectionGuard inner;
            EXPECT_TRUE(inner.disabled);
        }
        EXPECT_TRUE(wincompat::Wow64RedirectionDisabled());
    }
    EXPECT_FALSE(wincompat::Wow64RedirectionDisabled());
}

TEST_F(Wow64GuardTest, RedirectionComesBackWhenAnExceptionLeavesTheScope) {
    try {
        // Unwinding destroys the guard before the handler is entered, so redirection is back by
        // the check below.
        Wow64RedirectionGuard guard;
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(wincompat::Wow64RedirectionDisabled());
}

TEST_F(Wow64GuardTest, FailedDisableLeavesAnInertGuard) {
    wincompat::InjectFault("Wow64DisableWow64FsRedirection", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    {
        Wow64RedirectionGuard guard;
        EXPECT_TRUE(guard.isWow64);
        EXPECT_FALSE(guard.disabled);
    }
    // Nothing was disabled, so there is no old state to hand back and the destructor must make no
    // revert call.
    EXPECT_EQ(wincompat::CallCount("Wow64RevertWow64FsRedirection"), 0u);
}

TEST_F(Wow64GuardTest, ProcessThatCannotBeOpenedCountsAsNotWow64) {
    // The simulation is still on, so the false answer can come only from the refused open.
    wincompat::InjectFault("OpenProcess", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    EXPECT_FALSE(IsRunningUnderWow64());
}

}  // namespace
