// The progress row and message boxes when standard output is not a console:
// the test runner's output is a pipe or a file, so a handler built here is
// redirected.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "log/ConsoleHandler.h"
#include "log/ProgressIndicator.h"

namespace {

// glibc lets a stream carry either narrow or wide output, and the test
// framework's narrow output came first: the stream is opened anew (without
// orientation) around the wide output of the handler, as at program start.
void ReopenStdout() {
#ifndef _WIN32
    std::fflush(stdout);
    ASSERT_NE(std::freopen(nullptr, "w", stdout), nullptr);
#endif
}

std::string Captured(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    ReopenStdout();
    action();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ReopenStdout();
#ifdef _WIN32
    // The C runtime's text mode writes a line feed as CR LF.
    for (size_t at; (at = out.find("\r\r\n")) != std::string::npos;) out.erase(at, 1);
#endif
    return out;
}

TEST(ConsoleRedirected, ProgressPrintsOnlyItsCaption) {
    ConsoleHandler console;
    ASSERT_TRUE(console.redirected);
    std::string out = Captured([&] {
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
        std::string out = Captured([&] {
            answer = console.ShowMessageBox(L"Found", L"Remove it?", MessageBoxButtons::YesNo, 3);
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(console.attribute, 7);
    }
}

}  // namespace
