/*
 * Runs RunEntryPoint with small lambdas inside a temporary directory, then checks the returned
 * exit code and the lines of the log left there. The log is a global object, so it is closed
 * before its file is read and again after each fixture test. The last tests cover two helpers, one
 * formatting a timestamp and one giving the program's name.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::LogMessages;
using testing_support::ScopedCurrentDirectory;
using testing_support::TempDir;

namespace {

class EntryPointTest : public ::testing::Test {
protected:
    // Runs before `dir` is destroyed, so the log is closed while its directory still exists.
    void TearDown() override { g_logFile.Close(); }

    // The one run log the entry point left in the directory.
    fs::path OnlyLog() {
        std::vector<fs::path> logs;
        for (const auto& e : fs::directory_iterator(dir.path())) logs.push_back(e.path());
        EXPECT_EQ(logs.size(), 1u);
        return logs.empty() ? fs::path() : logs[0];
    }

    TempDir dir;
};

TEST_F(EntryPointTest, RunIsFramedByBeginAndEndAndKeepsItsExitCode) {
    ScopedCurrentDirectory cwd(dir.path());
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) { return 2; });
    g_logFile.Close();
    EXPECT_EQ(code, 2);
    fs::path log = OnlyLog();
    std::wstring expectedName = GetModuleFileBaseName() + L"_";
    std::string name = log.filename().string();
    EXPECT_EQ(log.filename().wstring().compare(0, expectedName.size(), expectedName), 0) << name;
    // The name ends in eight digits, six digits and the process id, the shape FormatRunTimestamp
    // gives, as in _20150430.142501.3120.log.
    EXPECT_TRUE(std::regex_search(name, std::regex("_\\d{8}\\.\\d{6}\\." + std::to_string(GetCurrentProcessId()) +
                                                   "\\.log$")))
        << name;
    EXPECT_EQ(LogMessages(log), (std::vector<std::wstring>{L"Begin", L"End"}));
}

TEST_F(EntryPointTest, EscapingExceptionEndsInTheCrashLines) {
    ScopedCurrentDirectory cwd(dir.path());
    // An int is no std::exception, so this passes only if exceptions of other types are caught as
    // well.
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) -> int { throw 42; });
    g_logFile.Close();
    EXPECT_EQ(code, ExitFatal);
    EXPECT_EQ(LogMessages(OnlyLog()), (std::vector<std::wstring>{L"Begin", L"ERROR: Fatal error occured, consult support.",
                                                                 L"End (crash)"}));
}

TEST_F(EntryPointTest, LoggerExceptionFromTheRunIsAFaultToo) {
    ScopedCurrentDirectory cwd(dir.path());
    int code = RunEntryPoint(0, nullptr, [](int, wchar_t**) -> int { throw LoggerException{}; });
    g_logFile.Close();
    EXPECT_EQ(code, ExitFatal);
    EXPECT_EQ(LogMessages(OnlyLog()).back(), L"End (crash)");
}

TEST(RunTimestampTest, Format) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 115 and 3 mean April 2015.
    t.tm_year = 115;
    t.tm_mon = 3;
    t.tm_mday = 30;
    t.tm_hour = 14;
    t.tm_min = 25;
    t.tm_sec = 1;
    EXPECT_EQ(FormatRunTimestamp(&t, 3120), L"20150430.142501.3120");
    // A null time formats like an all-zero tm: year 1900, month 01, day 00.
    EXPECT_EQ(FormatRunTimestamp(nullptr, 7), L"19000100.000000.7");
}

TEST(ModuleNameTest, IsTheFileNameWithoutDirectory) {
    std::wstring name = GetModuleFileBaseName();
    EXPECT_EQ(name.find(L'\\'), std::wstring::npos);
    EXPECT_EQ(name.compare(0, 8, L"test_app"), 0) << std::string(name.begin(), name.end());
}

}  // namespace
