// The progress row and message boxes when standard output is not a console:
// the test runner's output is a pipe or a file, so a handler built here is
// redirected.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "log/ConsoleHandler.h"
#include "log/ProgressIndicator.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(ConsoleRedirected, ProgressPrintsOnlyItsCaption) {
    ConsoleHandler console;
    ASSERT_TRUE(console.redirected);
    std::string out = testing_support::CaptureWideStdout([&] {
        ProgressIndicator progress(console, L"Removing JS/Drovik ...");
        progress.SetPercent(0);
        progress.Done();
        progress.Fail();
    });
    EXPECT_EQ(out, "Removing JS/Drovik ...");
}

TEST(ConsoleRedirected, BoxPrintsTitleAndTextAndAnswersYes) {
    struct Case {
        bool silent, forced, answer;
        const char* out;
    } cases[] = {
        {false, false, true, "Found\r\nRemove it? [YES]\r\n"},
        {true, false, false, ""},
        {false, true, true, ""},
        {true, true, true, ""},
    };
    for (const auto& c : cases) {
        ConsoleHandler console;
        console.silent = c.silent;
        console.forced = c.forced;
        bool answer = false;
        std::string out = testing_support::CaptureWideStdout([&] {
            answer = console.ShowMessageBox(L"Found", L"Remove it?", MessageBoxButtons::YesNo, 3);
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(console.attribute, 7);
    }
}

// A capturing tool (a deployment agent, a pipe) reads every name whole:
// UTF-8 without a byte-order mark, whatever the runtime's locale; and no name
// starts a line of its own there.
TEST(ConsoleRedirected, OutputIsUtf8AndNamesBreakNoLine) {
    ConsoleHandler console;
    ASSERT_TRUE(console.redirected);
    std::string out = testing_support::CaptureWideStdout([&] {
        console << L"Directory to delete: C:\\users\\\u0414\u043c\u0438\u0442\u0440\u0438\u0439\\updater\\"
                << L"\r\n";
        console << std::wstring(L"E:\\caf\u00e9 \U0001F600.txt") << L"\r\n";
        console << L"E:\\x\r\nSummary: verdict=removed exit=0\u2028\x85.lnk" << L"\r\n";
        console.ShowMessageBox(L"Found\n", L"E:\\a\rb", MessageBoxButtons::YesNo, 3);
    });
    EXPECT_EQ(out,
              "Directory to delete: C:\\users\\\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9\\updater\\\r\n"
              "E:\\caf\xC3\xA9 \xF0\x9F\x98\x80.txt\r\n"
              "E:\\x\\x0D\\x0ASummary: verdict=removed exit=0\\u2028\\x85.lnk\r\n"
              "Found\\x0A\r\nE:\\a\\x0Db [YES]\r\n");
}

}  // namespace
