// Drives that come and go while the program runs, as the Linux Win32 layer
// lets a test plug and pull them: the mapping file read again, each folder a
// volume of its own, a pull at a chosen call; and the console calls a
// watching run waits on.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "compat/fault.h"
#include "compat/testing.h"
#include "platform/Win32.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Checks a drive map that changes under a running program, then console input waits and control
// events. The fixture rewrites a mapping file in a temporary folder, and a test that replugs a
// stick next calls GetLogicalDrives, which makes the layer take up the new mapping before E: is
// queried. The environment variables and the layer's drive table are shared by the whole process,
// so teardown resets both. The console tests need no drives and stand outside the fixture.
class DriveChanges : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"c", "stick-a", "stick-b"}) fs::create_directories(tmp_.path() / d);
        setenv("WINCOMPAT_DRIVES_FILE", (tmp_.path() / "drives").c_str(), 1);
        Plug({});
    }
    // The variables go before ReloadDrives, so the reload no longer sees this test's file and
    // later tests do not inherit its drives.
    void TearDown() override {
        wincompat::ClearFaults();
        unsetenv("WINCOMPAT_DRIVES_FILE");
        unsetenv("WINCOMPAT_PULL_AFTER");
        wincompat::ReloadDrives();
    }
    // The mapping file with drive C and `sticks` ("E=stick-a"), one a line.
    void Plug(const std::vector<std::string>& sticks) {
        std::ofstream out(tmp_.path() / "drives");
        out << "C=" << (tmp_.path() / "c").string() << "\n";
        for (const auto& s : sticks) out << s.substr(0, 2) << (tmp_.path() / s.substr(2)).string() << ":removable\n";
    }
    struct Volume {
        BOOL ok;
        DWORD error;
        DWORD serial;
        std::wstring label;
    };
    static Volume Read(const wchar_t* root) {
        wchar_t label[64] = {};
        DWORD serial = 0;
        SetLastError(0);
        BOOL ok = GetVolumeInformationW(root, label, 64, &serial, nullptr, nullptr, nullptr, 0);
        // Braced initialisers run left to right, so the error is fetched before the label string
        // is built; on success it is reported as 0.
        return {ok, ok ? 0 : GetLastError(), serial, label};
    }
    testing_support::TempDir tmp_;
};

TEST_F(DriveChanges, DrivesFileIsReadAgainWhenTheProgramAsksForDrives) {
    // One bit per letter counted from A: C is bit 2 (4) and E is bit 4 (16), so both together give
    // 20.
    const DWORD c = 1u << 2, e = 1u << 4;
    struct Step {
        std::vector<std::string> sticks;
        DWORD letters;
        UINT typeOfE;
    } steps[] = {
        {{}, c, DRIVE_NO_ROOT_DIR},
        {{"E=stick-a"}, c | e, DRIVE_REMOVABLE},
        {{"E=stick-b"}, c | e, DRIVE_REMOVABLE},
        {{}, c, DRIVE_NO_ROOT_DIR},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sticks.empty() ? std::string("none") : step.sticks[0]);
        Plug(step.sticks);
        EXPECT_EQ(GetLogicalDrives(), step.letters);
        EXPECT_EQ(GetDriveTypeW(L"E:\\"), step.typeOfE);
    }
}

TEST_F(DriveChanges, EachFolderIsAVolumeOfItsOwnAndAMissingOneIsNotReady) {
    Plug({"E=stick-a"});
    // Called for its side effect of reading the mapping again; the result is not needed.
    GetLogicalDrives();
    const Volume a = Read(L"E:\\");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.label, L"stick-a");
    EXPECT_EQ(Read(L"E:\\").serial, a.serial);
    ULARGE_INTEGER total{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(L"E:\\", nullptr, &total, nullptr));
    EXPECT_GT(total.QuadPart, 0u);

    // The stick pulled out, its letter still there (a card reader's slot).
    fs::rename(tmp_.path() / "stick-a", tmp_.path() / "away");
    const Volume gone = Read(L"E:\\");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.error, DWORD(ERROR_NOT_READY));
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"E:\\", nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    fs::rename(tmp_.path() / "away", tmp_.path() / "stick-a");
    EXPECT_EQ(Read(L"E:\\").serial, a.serial);

    Plug({"E=stick-b"});
    GetLogicalDrives();
    const Volume b = Read(L"E:\\");
    ASSERT_TRUE(b.ok);
    EXPECT_NE(b.serial, a.serial);
    EXPECT_EQ(b.label, L"stick-b");
    // F: was never mapped, which gives a different error from a mapped letter whose folder is
    // gone.
    EXPECT_EQ(Read(L"F:\\").error, DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(DriveChanges, StickIsPulledAtTheCallAfterTheChosenUse) {
    Plug({"E=stick-a"});
    GetLogicalDrives();
    testing_support::WriteBytes(tmp_.path() / "stick-a" / "photo.jpg", "photo");
    // With a count of 2, the first two lookups succeed and the third finds the stick gone.
    setenv("WINCOMPAT_PULL_AFTER", "GetFileAttributesW:2:e", 1);
    wincompat::ClearFaults();
    wincompat::LoadFaultsFromEnvironment();
    EXPECT_NE(GetFileAttributesW(L"E:\\photo.jpg"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(L"E:\\photo.jpg"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(L"E:\\photo.jpg"), INVALID_FILE_ATTRIBUTES);
    // Moved aside whole, nothing of it lost.
    EXPECT_EQ(testing_support::ReadBytes(tmp_.path() / "stick-a.pulled" / "photo.jpg"), "photo");
    EXPECT_FALSE(fs::exists(tmp_.path() / "stick-a"));
}

TEST(WatchConsole, WaitOnTheInputReturnsWhenAnEventIsQueued) {
    wincompat::OpenTestConsole(80, 25);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // Starts at a value the queue cannot hold here, so the 0 below must come from the call.
    DWORD count = 99;
    EXPECT_EQ(WaitForSingleObject(input, 20), DWORD(WAIT_TIMEOUT));
    ASSERT_TRUE(GetNumberOfConsoleInputEvents(input, &count));
    EXPECT_EQ(count, 0u);
    wincompat::QueueTestKeyPress(VK_ESCAPE, 27);
    // The event is already queued, so the endless wait returns at once; it takes nothing out, and
    // both records are still counted afterwards.
    EXPECT_EQ(WaitForSingleObject(input, INFINITE), DWORD(WAIT_OBJECT_0));
    ASSERT_TRUE(GetNumberOfConsoleInputEvents(input, &count));
    EXPECT_EQ(count, 2u);  // down and up
    wincompat::CloseTestConsole();
}

// 0xFFFF matches none of the expected events, so it means that the handler has not run.
DWORD g_lastEvent = 0xFFFF;
BOOL WINAPI Note(DWORD event) {
    g_lastEvent = event;
    return TRUE;
}

TEST(WatchConsole, SignalsReachTheControlHandlerAsTheirConsoleEvents) {
    ASSERT_TRUE(SetConsoleCtrlHandler(Note, TRUE));
    const struct {
        int signal;
        DWORD event;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT}, {SIGTERM, CTRL_SHUTDOWN_EVENT}};
    for (const auto& c : cases) {
        // Reset each round so that an event left from the previous signal cannot pass for this
        // one.
        g_lastEvent = 0xFFFF;
        raise(c.signal);  // handled: the process goes on
        EXPECT_EQ(g_lastEvent, c.event) << c.signal;
    }
    EXPECT_TRUE(SetConsoleCtrlHandler(Note, FALSE));
    // The first call removed the handler, so a second removal finds none and fails.
    EXPECT_FALSE(SetConsoleCtrlHandler(Note, FALSE));
}

}  // namespace
