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

}  // namespace
