// Entry point paths that need the Linux layer's hooks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#include "compat/fault.h"
#include "compat/testing.h"
#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::LogMessages;
using testing_support::ScopedCurrentDirectory;
using testing_support::TempDir;

namespace {

class EntryPointFaultTest : public ::testing::Test {
protected:
    void SetUp() override { wincompat::ClearFaults(); }
    // Faults, the restart record variable and the simulated system state belong to the whole
    // process, so whatever a test changed is undone here before the next one runs.
    void TearDown() override {
        wincompat::ClearFaults();
        g_logFile.Close();
        unsetenv("WINCOMPAT_RESTART_RECORD");
        wincompat::SetShutdownPrivilegeHeld(true);
        wincompat::SimulateWindows2000(false);
    }
    fs::path OnlyLog() {
        std::vector<fs::path> logs;
        // In some tests restart.txt lies in the same directory, so only .log files are counted.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().extension() == ".log") logs.push_back(e.path());
        EXPECT_EQ(logs.size(), 1u);
        return logs.empty() ? fs::path() : logs[0];
    }
    TempDir dir;
};

TEST_F(EntryPointFaultTest, LogThatCannotBeCreatedEndsWithExitThreeAndNoFile) {
    ScopedCurrentDirectory cwd(dir.path());
    // The first CreateFileW call is the one that creates the log, so failing it once leaves the
    // entry point without one.
    wincompat::InjectFault("CreateFileW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    bool ran = false;
    // A lambda without captures can't reach the local `ran`, but it can use a static pointer to
    // it.
    static bool* ranFlag = &ran;
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) {
        *ranFlag = true;
        return 0;
    });
    EXPECT_EQ(code, ExitNoLog);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(EntryPointFaultTest, RefusedEndLineCountsAsAFault) {
    ScopedCurrentDirectory cwd(dir.path());
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) {
        // Armed from inside the run, when Begin is already written, so the next write is the End
        // line. The fault fires once, which lets the two crash lines through.
        wincompat::InjectFault("WriteFile", 1, ERROR_DISK_FULL, wincompat::FaultMode::Once);
        return 0;
    });
    g_logFile.Close();
    EXPECT_EQ(code, ExitFatal);
    EXPECT_EQ(LogMessages(OnlyLog()), (std::vector<std::wstring>{L"Begin", L"ERROR: Fatal error occured, consult support.",
                                                                 L"End (crash)"}));
}

TEST_F(EntryPointFaultTest, RefusedBeginLineEndsQuietlyWithTheFatalCode) {
    ScopedCurrentDirectory cwd(dir.path());
    // The first write passes; from the second on they fail, including any attempt at the crash
    // lines. Only the exit code can report this, so the log's content isn't checked.
    wincompat::InjectFault("WriteFile", 2, ERROR_DISK_FULL, wincompat::FaultMode::Persistent);
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) { return 0; });
    EXPECT_EQ(code, ExitFatal);
}

TEST_F(EntryPointFaultTest, RestartIsRequestedWithThePlannedReason) {
    ScopedCurrentDirectory cwd(dir.path());
    fs::path record = dir.path() / "restart.txt";
    // The variable names the file in which the restart request is recorded, which the test then
    // reads back.
    setenv("WINCOMPAT_RESTART_RECORD", record.c_str(), 1);
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) { return int(ExitRestart); });
    g_logFile.Close();
    EXPECT_EQ(code, ExitRestart);
    EXPECT_EQ(testing_support::ReadBytes(record),
              "machine=(null) message=(null) timeout=0 force=0 reboot=1 reason=0x80020012\n");
    EXPECT_EQ(LogMessages(OnlyLog()), (std::vector<std::wstring>{L"Begin", L"End"}));
}

// Windows 2000 lacks the Ex form: the same request goes out without a reason.
TEST_F(EntryPointFaultTest, WithoutTheExFormTheRestartIsAskedWithoutAReason) {
    ScopedCurrentDirectory cwd(dir.path());
    fs::path record = dir.path() / "restart.txt";
    setenv("WINCOMPAT_RESTART_RECORD", record.c_str(), 1);
    wincompat::SimulateWindows2000(true);
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) { return int(ExitRestart); });
    g_logFile.Close();
    EXPECT_EQ(code, ExitRestart);
    EXPECT_EQ(testing_support::ReadBytes(record), "machine=(null) message=(null) timeout=0 force=0 reboot=1 reason=none\n");
    // The missing function is noted between Begin and End, and the run still ends normally with
    // the restart code.
    EXPECT_EQ(LogMessages(OnlyLog()),
              (std::vector<std::wstring>{L"Begin", L"INFO: Not available on this Windows: InitiateSystemShutdownExW",
                                         L"End"}));
}

TEST_F(EntryPointFaultTest, FailedRestartKeepsExitFiveAndEndsNormally) {
    ScopedCurrentDirectory cwd(dir.path());
    fs::path record = dir.path() / "restart.txt";
    setenv("WINCOMPAT_RESTART_RECORD", record.c_str(), 1);
    // Without the privilege no request goes out, yet the caller still gets the restart code and
    // the log shows no crash.
    wincompat::SetShutdownPrivilegeHeld(false);
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) { return int(ExitRestart); });
    g_logFile.Close();
    EXPECT_EQ(code, ExitRestart);
    EXPECT_FALSE(fs::exists(record)) << "no restart may be asked for without the privilege";
    EXPECT_EQ(LogMessages(OnlyLog()), (std::vector<std::wstring>{L"Begin", L"End"}));
}

}  // namespace
