// The progress row at cell level, on an in-memory console.
#include <gtest/gtest.h>

#include <memory>

#include "log/ProgressIndicator.h"
#include "tests/support/TestConsole.h"

using testing_support::TestConsole;

namespace {

constexpr int kWidth = 24;
constexpr int kHeight = 5;

// The two texts together must fit in kWidth, because the number of blanks is an unsigned
// difference.
std::wstring Row(const std::wstring& left, const std::wstring& right) {
    return left + std::wstring(kWidth - left.size() - right.size(), L' ') + right;
}

class ProgressIndicatorTest : public ::testing::Test {
protected:
    // Declared before the handler, so that it exists when the handler is built and outlives it.
    TestConsole screen{kWidth, kHeight};
    ConsoleHandler console;
};

TEST_F(ProgressIndicatorTest, ReservesABlankRowAndShowsPercentAtTheRightEdge) {
    console << L"partly written";
    // The cursor stands in the middle of row 0, so the indicator takes row 1. The caption is not
    // drawn before the first SetPercent.
    ProgressIndicator progress(console, L"Removing X ...");
    EXPECT_EQ(TestConsole::Row(1), std::wstring(kWidth, L' '));  // the row after the partial one
    EXPECT_EQ(console.cursor.X, 0);
    EXPECT_EQ(console.cursor.Y, 2);
    console.attribute = 0x0B;
    progress.SetPercent(0);
    EXPECT_EQ(TestConsole::Row(1), Row(L"Removing X ...", L" [0%] "));
    EXPECT_EQ(TestConsole::Attr(0, 1), 0x0B);
    EXPECT_EQ(TestConsole::Attr(kWidth - 1, 1), 0x0B);
    progress.SetPercent(100);
    EXPECT_EQ(TestConsole::Row(1), Row(L"Removing X ...", L" [100%] "));
    EXPECT_EQ(console.cursor.Y, 2);  // output after the row goes on below it
    EXPECT_EQ(TestConsole::Row(0), Row(L"partly written", L""));
}

TEST_F(ProgressIndicatorTest, DoneAndFailColourOnlyTheStatus) {
    struct Case {
        void (ProgressIndicator::*mark)();
        const wchar_t* status;
        uint16_t color;
    } cases[] = {{&ProgressIndicator::Done, L" [Done] ", 10}, {&ProgressIndicator::Fail, L" [Error] ", 12}};
    int row = 0;
    for (const auto& c : cases) {
        ProgressIndicator progress(console, L"Job");
        progress.SetPercent(0);
        // The indicator leaves the cursor just below its row, so the second case finds its own row
        // without a fresh console.
        row = console.cursor.Y - 1;
        // The caption is redrawn in this colour and the status in its own; the handler then ends
        // at 7, not back at 0x0E.
        console.attribute = 0x0E;
        (progress.*c.mark)();
        std::wstring status = c.status;
        EXPECT_EQ(TestConsole::Row(row), Row(L"Job", status));
        EXPECT_EQ(TestConsole::Attr(0, row), 0x0E);
        EXPECT_EQ(TestConsole::Attr(kWidth - int(status.size()) - 1, row), 0x0E);
        EXPECT_EQ(TestConsole::Attr(kWidth - int(status.size()), row), c.color);
        EXPECT_EQ(TestConsole::Attr(kWidth - 1, row), c.color);
        EXPECT_EQ(console.attribute, 7);
    }
}

TEST_F(ProgressIndicatorTest, StatusOverdrawsALongCaption) {
    // The caption has 36 characters: 24 fill row 0 and 12 wrap. The status covers the last 8 cells
    // of row 0, from column 16.
    ProgressIndicator progress(console, L"A caption longer than the row allows");
    progress.Done();
    EXPECT_EQ(TestConsole::Row(0), L"A caption longer [Done] ");
    EXPECT_EQ(TestConsole::Row(1), L"e row allows            ");  // the caption's wrap, as drawn
}

TEST_F(ProgressIndicatorTest, ARowScrolledOutOfTheBufferIsNotDrawn) {
    ProgressIndicator progress(console, L"Job");
    progress.SetPercent(0);
    // From row 1, three breaks reach the last row and two more scroll, which puts the indicator's
    // row at -2.
    for (int i = 0; i < kHeight; ++i) console << L"line" << L"\r\n";
    progress.Done();
    for (int y = 0; y < kHeight; ++y) EXPECT_EQ(TestConsole::Row(y).find(L"Done"), std::wstring::npos) << y;
}

}  // namespace
