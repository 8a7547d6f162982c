// The mode announcement as drawn on a console.
#include <gtest/gtest.h>

#include "app/Options.h"
#include "log/LogFile.h"
#include "tests/support/TestConsole.h"
#include "tests/support/TestSupport.h"

using testing_support::TestConsole;

TEST(OptionsConsole, RuleIsOneShorterThanTheWidthAndModesAreYellow) {
    testing_support::GlobalTestConsole screen(60, 12);
    testing_support::TempDir dir;
    ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    ResetRunOptions();
    std::wstring args[] = {L"prog", L"/f"};
    wchar_t* argv[] = {args[0].data(), args[1].data(), nullptr};
    GetRunOptions().ParseCommandLine(2, argv);
    // Closed before the file is read back at the end of the test.
    g_logFile.Close();
    ResetRunOptions();

    // On a screen 60 wide the rule is 59 dashes, and the row read back ends with one blank cell.
    const std::wstring rule = std::wstring(59, L'-') + L" ";
    EXPECT_EQ(TestConsole::Row(0), rule);
    EXPECT_EQ(TestConsole::Row(1).substr(0, 19), L"ForcedMode Enabled ");
    // "ForcedMode Enabled" has 18 characters, so columns 0 and 17 are its first and last letters.
    EXPECT_EQ(TestConsole::Attr(0, 1), 14);
    EXPECT_EQ(TestConsole::Attr(17, 1), 14);
    EXPECT_EQ(TestConsole::Row(2), rule);
    EXPECT_EQ(TestConsole::Attr(0, 2), 7);
    EXPECT_EQ(g_console.cursor.Y, 4);  // after the empty line
    // The rule in the log is 80 dashes although the screen is 60 wide.
    EXPECT_EQ(testing_support::LogMessages(dir.path() / "run.log").front(), std::wstring(80, L'-'));
}
