// The banner and the system report on an in-memory console and in the run log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <regex>

#include "compat/fault.h"
#include "log/Banner.h"
#include "log/LogFile.h"
#include "tests/support/TestConsole.h"
#include "tests/support/TestSupport.h"

using testing_support::GlobalTestConsole;
using testing_support::TestConsole;

namespace {

constexpr int kWidth = 80;

// The log, the injected faults, the machine guid and the WoW64 setting are global, so TearDown
// puts them back or later tests would see them. It also closes the log before `dir` is destroyed,
// as Windows does not remove a file that is open without delete sharing.
class BannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        wincompat::ClearFaults();
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    }
    void TearDown() override {
        g_logFile.Close();
        wincompat::ResetMachineGuidValue();
        wincompat::SimulateWow64(false);
        wincompat::ClearFaults();
    }
    // Reads the file again on each call, so a test must call it after the output it wants to see.
    std::vector<std::wstring> Log() { return testing_support::LogMessages(dir.path() / "run.log"); }
    // `text` may be at most kWidth long; the subtraction is unsigned and would wrap to a huge
    // count.
    static std::wstring Padded(const std::wstring& text) { return text + std::wstring(kWidth - text.size(), L' '); }

    testing_support::TempDir dir;
    GlobalTestConsole screen{kWidth, 30};
};

TEST_F(BannerTest, BannerRowsMatchBetweenConsoleAndLog) {
    ShowBanner(L"JS/Drovik", L"1.0.0.0");
    auto log = Log();
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[0], L"");
    // The log drops nothing but the trailing blanks of the screen row, which lets the next test
    // take characters from the log and colours from the console at the same column.
    for (int r = 0; r < 10; ++r) EXPECT_EQ(TestConsole::Row(r), Padded(log[r])) << r;
    EXPECT_EQ(g_console.cursor.Y, 10);
    EXPECT_EQ(g_console.attribute, 7);
}

TEST_F(BannerTest, BadgeIsTwoColoursWithTheMakersLetters) {
    ShowBanner(L"JS/Drovik", L"1.0.0.0");
    auto log = Log();
    ASSERT_EQ(log.size(), 10u);
    // First and last logo column of each row.
    const int first[10] = {-1, 4, 2, 2, 1, 1, 1, 2, 2, 4};
    const int last[10] = {-1, 39, 41, 41, 42, 42, 42, 41, 41, 39};
    std::wstring letters;
    std::wstring seen;
    // Row 0 is blank, hence the -1 entries and the start at 1.
    for (int r = 1; r < 10; ++r) {
        SCOPED_TRACE(r);
        const std::wstring& row = log[r];
        ASSERT_GE(row.size(), size_t(last[r] + 1));
        EXPECT_EQ(row.find_first_not_of(L' '), size_t(first[r]));
        // The first blank after the rim must come right behind the last column, so the badge has
        // no gaps. A row that ends with the badge has no blank at all, and min() then takes the
        // row's length.
        EXPECT_EQ(std::min(row.find(L' ', first[r]), row.size()), size_t(last[r] + 1));
        EXPECT_EQ(TestConsole::Attr(0, r), 7);
        for (int x = first[r]; x <= last[r]; ++x) {
            wchar_t ch = row[x];
            uint16_t attr = TestConsole::Attr(x, r);
            if (ch == L'.') {
                // In a console attribute the high four bits are the background and the low four
                // the text colour. With both equal, as in 0x33 and 0xFF, the characters show as
                // solid blocks on screen and can be read only in the log.
                EXPECT_EQ(attr, 0x33) << x;
            } else if (ch == L':') {
                EXPECT_EQ(attr, 0xFF) << x;
                // The widest rows run from column 1 to 42, so 21 is the last column of the left
                // half.
                EXPECT_LE(x, 21) << "the panel is the left part";
            } else {
                ASSERT_TRUE(ch >= L'A' && ch <= L'Z') << x;
                EXPECT_TRUE(r >= 3 && r <= 7) << "letters stand on rows 4 to 8";
                // A letter takes the colour opposite to its half of the badge.
                EXPECT_EQ(attr, x <= 21 ? 0x33 : 0xFF) << x;
                // Rows are scanned from the top, so this order need not be the reading order; the
                // sort below settles that.
                if (seen.find(ch) == std::wstring::npos) seen += ch;
            }
        }
        // The colour must end with the badge and not run on into the gap before the text.
        EXPECT_EQ(TestConsole::Attr(last[r] + 1, r), 7);
        EXPECT_EQ(TestConsole::Attr(first[r], r), 0x33) << "the rim";
        EXPECT_EQ(TestConsole::Attr(last[r], r), 0x33) << "the rim";
    }
    // Letters in reading order: by their leftmost column.
    std::vector<std::pair<size_t, wchar_t>> byColumn;
    for (wchar_t ch : seen) {
        size_t column = std::wstring::npos;
        // npos is the largest value, so a row without the letter leaves the minimum as it is.
        for (int r = 3; r <= 7; ++r) column = std::min(column, log[r].find(ch));
        byColumn.push_back({column, ch});
    }
    std::sort(byColumn.begin(), byColumn.end());
    for (auto& p : byColumn) letters += p.second;
    EXPECT_EQ(letters, L"ILVO");
}

TEST_F(BannerTest, InfoTextsStartAtColumn46InTheirColours) {
    ShowBanner(L"JS/Drovik", L"1.0.0.0");
    struct Info {
        int row;
        const wchar_t* prefix;
        uint16_t color;
    } infos[] = {{3, L"JS/Drovik", 11}, {4, L"Version: 1.0.0.0", 15}, {5, L"Built: ", 15},
                 {7, L"Copyright (c) ILVO", 14}, {8, L"20", 14}};
    // The badge ends at column 42 at the latest, and column 45 must still be a plain blank.
    // Prefixes are compared because the screen row is padded and some texts change with the build.
    for (const auto& info : infos) {
        SCOPED_TRACE(info.row);
        std::wstring row = TestConsole::Row(info.row);
        EXPECT_EQ(row.compare(46, wcslen(info.prefix), info.prefix), 0) << std::string(row.begin(), row.end());
        EXPECT_EQ(TestConsole::Char(45, info.row), L' ');
        EXPECT_EQ(TestConsole::Attr(45, info.row), 7);
        EXPECT_EQ(TestConsole::Attr(46, info.row), info.color);
    }
    // "Built: " has 7 characters and the date 11, 18 together.
    std::wstring built = TestConsole::Row(5).substr(46, 18);
    EXPECT_TRUE(std::regex_match(std::string(built.begin(), built.end()),
                                 std::regex("Built: [A-Z][a-z]{2} [0-9]{2} [0-9]{4}")));
    std::wstring rights = TestConsole::Row(8).substr(46);
    EXPECT_NE(rights.find(L"All rights reserved."), std::wstring::npos);
}

TEST(BuildDate, DayIsTwoDigits) {
    EXPECT_EQ(FormatBuildDate("Apr 30 2015"), L"Apr 30 2015");
    // The compiler's __DATE__ pads a one-digit day with a blank, which has to become a zero.
    EXPECT_EQ(FormatBuildDate("Apr  3 2015"), L"Apr 03 2015");
}

OsVersionInfo Version(DWORD major, DWORD minor, DWORD build, WORD servicePack, BYTE productType) {
    // The braces zero all fields, so those not set below are the same in each test.
    OsVersionInfo v{};
    v.info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    v.info.dwMajorVersion = major;
    v.info.dwMinorVersion = minor;
    v.info.dwBuildNumber = build;
    v.info.wServicePackMajor = servicePack;
    v.info.wProductType = productType;
    return v;
}

TEST_F(BannerTest, SystemReportLinesOnConsoleAndLog) {
    wincompat::SetMachineGuidValue(true, REG_SZ, L"0a1b2c3d-0000-4000-8000-abcdefabcdef");
    wincompat::SimulateWow64(true);
    ShowSystemReport(Version(6, 1, 7601, 1, VER_NT_WORKSTATION));
    const std::wstring expected[] = {L"OS: 6.1.7601 SP1", L"Product Type: Workstation", L"WoW64: True",
                                     L"Machine guid: 0A1B2C3D-0000-4000-8000-ABCDEFABCDEF"};
    auto log = Log();
    ASSERT_EQ(log.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // The log line carries a level prefix that the console row does not.
        EXPECT_EQ(log[i], L"INFO: " + expected[i]);
        EXPECT_EQ(TestConsole::Row(i), Padded(expected[i]));
        EXPECT_EQ(TestConsole::Attr(0, i), 15);
        // Colour 15 covers the text up to its last character, and the cell after it is back to 7.
        EXPECT_EQ(TestConsole::Attr(int(expected[i].size()) - 1, i), 15);
        EXPECT_EQ(TestConsole::Attr(int(expected[i].size()), i), 7);
    }
    EXPECT_EQ(g_console.attribute, 7);
}

TEST_F(BannerTest, ProductTypesAndWow64) {
    struct Case {
        BYTE productType;
        const wchar_t* text;
    } cases[] = {{VER_NT_WORKSTATION, L"Product Type: Workstation"},
                 {VER_NT_DOMAIN_CONTROLLER, L"Product Type: Server"},
                 {VER_NT_SERVER, L"Product Type: Server"}};
    for (const auto& c : cases) ShowSystemReport(Version(5, 0, 2195, 4, c.productType));
    auto log = Log();
    ASSERT_EQ(log.size(), 12u);
    // A report is four lines, so case i starts at 4 * i. The guid line at 4 * i + 3 is left out,
    // as this test sets no guid.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[4 * i], L"INFO: OS: 5.0.2195 SP4");
        EXPECT_EQ(log[4 * i + 1], std::wstring(L"INFO: ") + cases[i].text);
        EXPECT_EQ(log[4 * i + 2], L"INFO: WoW64: False");
    }
}

TEST_F(BannerTest, MachineGuidCases) {
    // Both string types are accepted and put in upper case, but %guid% is not expanded. A text of
    // 1022 characters comes back whole; one of 1023 gives an empty result, not a shortened one. An
    // inner NUL ends the text, so "ab\0cd" gives "AB".
    struct Case {
        const char* name;
        bool present;
        uint32_t type;
        std::wstring text;
        std::wstring expected;
    } cases[] = {
        {"lower case", true, REG_SZ, L"abcdef01-2345-6789-abcd-ef0123456789", L"ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {"expandable, not expanded", true, REG_EXPAND_SZ, L"%guid%x", L"%GUID%X"},
        {"missing", false, REG_SZ, L"", L""},
        {"other type", true, REG_DWORD, L"abcd", L""},
        {"longest that fits", true, REG_SZ, std::wstring(1022, L'a'), std::wstring(1022, L'A')},
        {"too long", true, REG_SZ, std::wstring(1023, L'a'), L""},
        {"NUL inside", true, REG_SZ, std::wstring(L"ab\0cd", 5), L"AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wincompat::SetMachineGuidValue(c.present, c.type, c.text);
        EXPECT_EQ(ReadMachineGuid(), c.expected);
    }
    wincompat::SetMachineGuidValue(true, REG_SZ, L"abc");
    ShowSystemReport(Version(6, 2, 9200, 0, 1));
    EXPECT_EQ(Log().back(), L"INFO: Machine guid: ABC");  // no NUL carried into the log
}

TEST_F(BannerTest, MachineGuidFromTheMachineId) {
    std::ifstream in("/etc/machine-id");
    std::string id;
    // With no value set, the guid is expected to come from this file. Where it is missing or not
    // 32 characters long there is nothing to compare with.
    if (!(in >> id) || id.size() != 32) GTEST_SKIP() << "no machine id here";
    std::wstring expected;
    for (size_t i = 0; i < 32; ++i) {
        // A dash goes in before digits 8, 12, 16 and 20, counted from 0, which gives groups of 8,
        // 4, 4, 4 and 12.
        if (i == 8 || i == 12 || i == 16 || i == 20) expected += L'-';
        expected += wchar_t(std::toupper(static_cast<unsigned char>(id[i])));
    }
    EXPECT_EQ(ReadMachineGuid(), expected);
}

TEST_F(BannerTest, RegistryFailuresGiveAnEmptyGuid) {
    const char* calls[] = {"RegOpenKeyExW", "RegQueryValueExW"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        wincompat::ClearFaults();
        // The fault hits the first call and then is spent, so clearing at the top of the loop
        // keeps one round from affecting the next.
        wincompat::InjectFault(call, 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
        EXPECT_EQ(ReadMachineGuid(), L"");
    }
    // The key is closed after a failed query too.
    wincompat::ClearFaults();
    // The loop's second round has already closed a key, so the count of 1 below depends on the
    // clearing just before.
    wincompat::InjectFault("RegQueryValueExW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    ReadMachineGuid();
    EXPECT_EQ(wincompat::CallCount("RegCloseKey"), 1u);
}

TEST_F(BannerTest, RefusedLogWriteStopsTheBanner) {
    // TearDown closes the log once more, which a closed log allows.
    g_logFile.Close();
    EXPECT_THROW(ShowBanner(L"JS/Drovik", L"1.0.0.0"), LoggerException);
    EXPECT_EQ(TestConsole::Row(0), Padded(L""));  // the first row reached the console before the refusal
    // Each row goes to the console first and to the log second, so the cursor stands one row down
    // when the exception leaves.
    EXPECT_EQ(g_console.cursor.Y, 1);
}

}  // namespace
