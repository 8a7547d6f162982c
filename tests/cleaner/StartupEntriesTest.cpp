/*
 * These tests exercise the check for the fake "Windows Explorer.lnk" in three Startup folders,
 * using shell links built byte by byte under a temporary directory. The fixture redirects the
 * profile and system drive there, then builds one cleaner per test. A test places entries, runs
 * detection or cleaning, and compares the files left, the returned value and the log. Cleaner,
 * environment and log file are shared by the helpers, so log lines and quarantine numbers
 * accumulate within a test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cleaner/JsDrovikCleaner.h"
#ifndef _WIN32
#include "compat/fault.h"
#endif
#include "log/LogFile.h"
#include "tests/cleaner/ScriptHostFixture.h"
#include "tests/cleaner/WormShortcutBuilder.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using script_host_test::ScopedEnvironment;

namespace {

// Tests name a folder by its index here. The order matches the order the check visits them, which
// the expected logs depend on. The first path lies under the redirected SYSTEMDRIVE, the other two
// under USERPROFILE.
const wchar_t* const kFolders[] = {
    L"sys\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
    L"profile\\Start Menu\\Programs\\Startup",
    L"profile\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
};

class StartupEntriesTest : public ::testing::Test {
protected:
    // The environment is redirected before the cleaner is built, so neither its construction nor a
    // later check sees the real folders.
    void SetUp() override {
        profile_ = std::make_unique<ScopedEnvironment>(L"USERPROFILE", dir.Win(L"profile"));
        drive_ = std::make_unique<ScopedEnvironment>(L"SYSTEMDRIVE", dir.Win(L"sys"));
        // The cleaner's own start-up lines are not this check's.
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"setup.log")));
        cleaner_ = std::make_unique<JsDrovikCleaner>();
        cleaner_->quarantineRoot = dir.Win(L"quarantine") + L"\\";
        // A fixed timestamp makes the quarantine names in the log predictable; Kept() repeats the
        // same text.
        cleaner_->runTimestamp = L"20261216.101500.42";
        g_logFile.Close();
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    }
    // The cleaner goes while the log is still open, so anything it writes on destruction has a
    // place to go.
    void TearDown() override {
        cleaner_.reset();
        g_logFile.Close();
    }
    // True means an entry was found when detecting, or at least one was deleted when cleaning.
    bool Process(bool detectOnly) { return cleaner_->Startup().ProcessStartupEntries(detectOnly); }
    // n is the running number of the kept file, not the folder: Kept(2, 2) is folder 2's entry
    // stored as the run's second file, 2.bin.
    std::wstring Kept(int folder, int n) {
        return L"INFO: Kept in quarantine: " + Entry(folder) + L" as 20261216.101500.42\\" + std::to_wstring(n) +
               L".bin";
    }

    std::wstring Entry(int folder) { return dir.Win(std::wstring(kFolders[folder]) + L"\\Windows Explorer.lnk"); }
    void Place(int folder, const std::string& bytes = worm_fixture::WormStartupEntry()) {
        fs::path host = testing_support::HostPath(Entry(folder));
        fs::create_directories(host.parent_path());
        testing_support::WriteBytes(host, bytes);
    }
    // A directory of that name counts as existing too, which the test with a directory relies on.
    bool Exists(int folder) { return GetFileAttributesW(Entry(folder).c_str()) != INVALID_FILE_ATTRIBUTES; }
    // Closing first makes the written lines complete on disk; reopening for append lets later runs
    // add to them.
    std::vector<std::wstring> Log() {
        g_logFile.Close();
        auto lines = testing_support::LogMessages(dir.path() / "run.log");
        g_logFile.ReopenForAppend();
        return lines;
    }

    // Declared first so that it is destroyed last, after the cleaner and the environment overrides
    // that use its paths.
    testing_support::TempDir dir;
    std::unique_ptr<ScopedEnvironment> profile_, drive_;
    std::unique_ptr<JsDrovikCleaner> cleaner_;
};

TEST_F(StartupEntriesTest, DetectionStopsAtTheFirstFolderAndCleaningDeletesEveryEntry) {
    Place(0);
    Place(2);
    EXPECT_TRUE(Process(true));
    EXPECT_TRUE(Exists(0));
    EXPECT_TRUE(Process(false));
    EXPECT_FALSE(Exists(0));
    EXPECT_FALSE(Exists(2));
    // Detection contributes only the first line, although folder 2 also holds an entry. In
    // cleaning, each quarantine copy is logged before its deletion.
    EXPECT_EQ(Log(), (std::vector<std::wstring>{
                         L"INFO: Found fake Windows Explorer startup entry: " + Entry(0),
                         Kept(0, 1),
                         L"INFO: Fake Windows Explorer startup entry deleted: " + Entry(0),
                         Kept(2, 2),
                         L"INFO: Fake Windows Explorer startup entry deleted: " + Entry(2),
                     }));
}

TEST_F(StartupEntriesTest, NothingThereGivesFalseWithoutALine) {
    fs::create_directories(testing_support::HostPath(Entry(1)));  // a directory of that name
    EXPECT_FALSE(Process(true));
    EXPECT_FALSE(Process(false));
    EXPECT_TRUE(Exists(1));
    EXPECT_TRUE(Log().empty());
}

TEST_F(StartupEntriesTest, ReadOnlyEntryIsReportedAndTheOthersStillGo) {
    Place(1);
    Place(2);
    ASSERT_TRUE(SetFileAttributesW(Entry(1).c_str(), FILE_ATTRIBUTE_READONLY));
    // Win32 refuses to delete a read-only file. The copy is already in quarantine by then, so
    // number 1 is used up and folder 2 gets 2. One successful deletion is enough for true.
    EXPECT_TRUE(Process(false));
    EXPECT_TRUE(Exists(1));
    EXPECT_FALSE(Exists(2));
    EXPECT_EQ(Log(), (std::vector<std::wstring>{
                         Kept(1, 1),
                         L"INFO: KWTCODEFL01: " + Entry(1),
                         Kept(2, 2),
                         L"INFO: Fake Windows Explorer startup entry deleted: " + Entry(2),
                     }));
    SetFileAttributesW(Entry(1).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(StartupEntriesTest, OnlyFailedDeletionsGiveFalse) {
    Place(0);
    ASSERT_TRUE(SetFileAttributesW(Entry(0).c_str(), FILE_ATTRIBUTE_READONLY));
    // An entry was found and copied, yet the result is false because nothing was deleted.
    EXPECT_FALSE(Process(false));
    EXPECT_EQ(Log(), (std::vector<std::wstring>{Kept(0, 1), L"INFO: KWTCODEFL01: " + Entry(0)}));
    SetFileAttributesW(Entry(0).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// What the entry starts decides, not its name: the system's own shortcut to
// explorer.exe, dragged into Startup, is the user's.
TEST_F(StartupEntriesTest, OnlyAnEntryThatStartsTheScriptHostOrAProfileProgramIsTheWorms) {
    using worm_fixture::ShellLink;
    const std::wstring profile = dir.Win(L"profile");
    std::string truncated = worm_fixture::WormStartupEntry();
    // The header takes 20 + 4 + 52 = 76 bytes and the link info's fixed part another 36, up to
    // 112, so a cut at 100 falls inside it.
    truncated.resize(100);
    const struct {
        const char* name;
        std::string bytes;
        bool worm;
    } cases[] = {
        {"cmd.exe starting the script host", worm_fixture::WormStartupEntry(), true},
        {"cmd.exe starting cscript by its path",
         ShellLink(L"%ComSpec%\\..\\cmd.exe", L"/c \"C:\\Windows\\System32\\CScript.exe\" //B x.js"), true},
        {"the script host directly", ShellLink(L"C:\\WINDOWS\\System32\\WScript.exe", L"a.js"), true},
        {"a copy in the profile", ShellLink(profile + L"\\WinSvc\\svchost.exe"), true},
        {"a copy in the profile, by variable", ShellLink(L"%USERPROFILE%\\WinSvc\\svchost.exe"), true},
        {"explorer.exe from the Windows folder", ShellLink(L"C:\\Windows\\explorer.exe", L"", L"C:\\Windows"),
         false},
        // Her own folders in its arguments or working folder do not make it the worm's.
        {"explorer.exe opening her Documents",
         ShellLink(L"C:\\Windows\\explorer.exe", L"/n,/e," + profile + L"\\Documents", profile), false},
        {"explorer.exe with wscript in its arguments", ShellLink(L"C:\\Windows\\explorer.exe", L"wscript.exe"),
         false},
        {"cmd.exe running something else", ShellLink(L"C:\\Windows\\System32\\cmd.exe", L"/c start notepad"),
         false},
        {"worm texts in the bytes, no fields", worm_fixture::WormShortcut(), false},
        {"cut inside its link info", truncated, false},
        {"not a shell link", std::string("wscript.exe"), false},
        {"empty", std::string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place(2, c.bytes);
        // Starts false so that only the call can make it true. Even the empty and truncated files
        // must count as readable: the flag is about reading the bytes, not about their being a
        // valid link.
        bool readable = false;
        EXPECT_EQ(IsWormStartupEntry(Entry(2), &readable), c.worm);
        EXPECT_TRUE(readable);
        // Detection has to come before cleaning, which removes a worm entry. A user's entry
        // survives both and is overwritten by the next case.
        EXPECT_EQ(Process(true), c.worm);
        EXPECT_EQ(Process(false), c.worm);
        EXPECT_EQ(Exists(2), !c.worm);
    }
    auto log = Log();
    // Eight cases have worm set to false, and each gives one line although it is processed twice.
    // Adding a user's case means raising this number.
    EXPECT_EQ(std::count(log.begin(), log.end(), L"INFO: Startup entry is the user's, kept: " + Entry(2)), 8);
}

#ifndef _WIN32
// A Startup folder the clean could not look into is named, and its entry may
// stay; the verdict looks again: an entry there counts as left, and where
// its own look sees nothing there, none is (a run that did all its work is
// not called failed).
TEST_F(StartupEntriesTest, AFolderTheCleanCouldNotLookIntoCountsOnlyWhereTheVerdictSeesAnEntry) {
    // The empty pass must come first, because the entry placed in the second is not deleted.
    for (const bool placed : {false, true}) {
        SCOPED_TRACE(placed ? "an entry there" : "nothing there");
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
        if (placed) Place(0);
        cleaner_->Startup().Candidates();  // the profiles read before the fault
        wincompat::ClearFaults();
        // The clean's first look on the way to the first folder is refused.
        wincompat::InjectFault("GetFileAttributesW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
        // The fault hits a single call, so nothing that uses GetFileAttributesW may be added
        // between the injection and this run.
        Process(false);
        wincompat::ClearFaults();
        const auto log = Log();
        // Only the start, with error 5 (access denied), and the path at the end are compared. The
        // size test keeps the unsigned subtraction from wrapping on short lines.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [this](const std::wstring& line) {
            return line.rfind(L"ERROR: Startup folder could not be looked into, an entry in it may stay (error=5: ", 0) ==
                       0 &&
                   line.size() > Entry(0).size() && line.compare(line.size() - Entry(0).size(), Entry(0).size(),
                                                                 Entry(0)) == 0;
        })) << script_host_test::Narrow(log.empty() ? std::wstring() : log.back());
        EXPECT_EQ(Exists(0), placed);  // not looked into: not touched
        const std::wstring summary = cleaner_->SummaryFields();
        EXPECT_NE(summary.find(placed ? L" left=1" : L" left=0"), std::wstring::npos)
            << script_host_test::Narrow(summary);
    }
}
#endif

}  // namespace
