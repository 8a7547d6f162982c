// The console handler at cell level, on an in-memory console.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "compat/fault.h"
#include "tests/support/TestConsole.h"
#include "tests/support/TestSupport.h"

using testing_support::TestConsole;

namespace {

// Several expectations are written out for 20 cells, such as L"Text____ [Yes / No] " (4 + 4 + 12),
// so another width means new literals as well as new counts.
constexpr int kWidth = 20;
// A message box moves the cursor down three rows, so with 6 rows a first box fits from the top and
// a second one scrolls the buffer by one.
constexpr int kHeight = 6;

class ConsoleHandlerTest : public ::testing::Test {
protected:
    // The console has to exist before the handler, which takes its size, cursor and input mode
    // from it at construction. Faults go first, so that none set earlier hits that constructor.
    void SetUp() override {
        wincompat::ClearFaults();
        screen = std::make_unique<TestConsole>(kWidth, kHeight);
        console = std::make_unique<ConsoleHandler>();
    }
    // The reverse of SetUp: the handler is destroyed while its console still exists.
    void TearDown() override {
        console.reset();
        screen.reset();
        wincompat::ClearFaults();
    }

    // A fresh console and handler (the old console is closed first).
    void Reopen(bool inputIsConsole = true) {
        // Same order as TearDown and SetUp: handler before console on the way out, console before
        // handler on the way in.
        console.reset();
        screen.reset();
        screen = std::make_unique<TestConsole>(kWidth, kHeight, inputIsConsole);
        console = std::make_unique<ConsoleHandler>();
    }

    // ASSERT_TRUE leaves just this helper when it fails; the test is marked as failed but runs on
    // with its next line.
    void Write(const std::wstring& text) { ASSERT_TRUE(console->WriteText(text)); }
    // Placed as it stands, controls acting on the cursor: what every written
    // text comes to once its names are made printable.
    void Place(const std::wstring& text) { ASSERT_TRUE(console->PutText(text)); }
    // The text must not be longer than kWidth: the difference is unsigned, so a longer text would
    // ask for a gigantic string and throw.
    static std::wstring Padded(const std::wstring& text) { return text + std::wstring(kWidth - text.size(), L' '); }
    // A row with `left` from column 0 and `right` ending at the last column.
    static std::wstring Row(const std::wstring& left, const std::wstring& right) {
        // For "Clean?" (6) and " [Yes] " (7) this puts 7 blanks between them. Together the two
        // must fit in kWidth, as in Padded.
        return left + std::wstring(kWidth - left.size() - right.size(), L' ') + right;
    }
    // Keys of one press each, queued when the handler first waits for input.
    void PressAfterPrompt(std::vector<std::pair<uint16_t, wchar_t>> keys) {
        // Keys queued before a box is shown would be flushed, so they are queued from inside the
        // wait. The `done` flag lives in the lambda and makes later waits find nothing new, which
        // is how the input comes to its end.
        wincompat::SetTestConsoleReadHook([keys, done = false]() mutable {
            if (done) return;
            done = true;
            for (auto& k : keys) wincompat::QueueTestKeyPress(k.first, k.second);
        });
    }

    // Declared before the handler, so that even without TearDown the members are destroyed in the
    // order that is needed, handler first.
    std::unique_ptr<TestConsole> screen;
    std::unique_ptr<ConsoleHandler> console;
};

TEST_F(ConsoleHandlerTest, TakesOverTheConsoleAtConstruction) {
    EXPECT_FALSE(console->redirected);
    EXPECT_EQ(console->bufferSize.X, kWidth);
    EXPECT_EQ(console->bufferSize.Y, kHeight);
    // With line input on, a key would not arrive before Enter, and echo would draw it into the
    // box. Processed input stays on, so Ctrl+C is still handled by the system.
    EXPECT_EQ(wincompat::TestConsoleInputMode() & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT), 0u);
    EXPECT_NE(wincompat::TestConsoleInputMode() & ENABLE_PROCESSED_INPUT, 0u);
    EXPECT_FALSE(wincompat::TestConsoleCursor().visible);
}

TEST_F(ConsoleHandlerTest, StartsAtTheConsolesCursorAndAttribute) {
    console.reset();
    // The cursor moves between two handlers, so the new one has to read it. With column 3 and row
    // 2 the "x" lands behind three blanks on the third row.
    SetConsoleCursorPosition(GetStdHandle(STD_OUTPUT_HANDLE), COORD{3, 2});
    console = std::make_unique<ConsoleHandler>();
    Write(L"x");
    EXPECT_EQ(TestConsole::Row(2), Padded(L"   x"));
    EXPECT_EQ(TestConsole::Attr(3, 2), 7);
}

TEST_F(ConsoleHandlerTest, UnreadableScreenInformationMeansRedirected) {
    console.reset();
    // The 1 means the next call, which is the query the constructor makes. Once lets later queries
    // through, yet the handler stays redirected with a size of 0 by 0.
    wincompat::InjectFault("GetConsoleScreenBufferInfo", 1, ERROR_INVALID_HANDLE, wincompat::FaultMode::Once);
    console = std::make_unique<ConsoleHandler>();
    EXPECT_TRUE(console->redirected);
    EXPECT_EQ(console->bufferSize.X, 0);
    EXPECT_EQ(console->bufferSize.Y, 0);
}

TEST_F(ConsoleHandlerTest, TextWrapsAtTheRightEdge) {
    *console << ConsoleColor(0x1E) << L"ABCDEFGHIJKLMNOPQRSTUVWXY";
    // 25 letters on a width of 20: A to T fill row 0, U to Y take columns 0 to 4 of row 1, and the
    // cursor rests at (5, 1). That cell was not written, so it keeps attribute 7 instead of 0x1E.
    EXPECT_EQ(TestConsole::Row(0), L"ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(TestConsole::Row(1), Padded(L"UVWXY"));
    EXPECT_EQ(TestConsole::Attr(19, 0), 0x1E);
    EXPECT_EQ(TestConsole::Attr(4, 1), 0x1E);
    EXPECT_EQ(TestConsole::Attr(5, 1), 7);
    EXPECT_EQ(console->cursor.X, 5);
    EXPECT_EQ(console->cursor.Y, 1);
    EXPECT_EQ(wincompat::TestConsoleCursor().x, 5);  // the console's cursor follows
    EXPECT_EQ(wincompat::TestConsoleCursor().y, 1);
}

// The wrap is not put off until the next character: after exactly 20 cells the cursor is already
// at (0, 1), and a line break written now would leave row 1 blank.
TEST_F(ConsoleHandlerTest, TextEndingAtTheEdgeLeavesTheCursorOnTheNextRow) {
    Write(std::wstring(kWidth, L'='));
    EXPECT_EQ(console->cursor.X, 0);
    EXPECT_EQ(console->cursor.Y, 1);
    EXPECT_EQ(TestConsole::Row(1), Padded(L""));
}

TEST_F(ConsoleHandlerTest, CarriageReturnBackspaceAndNul) {
    // A carriage return goes to column 0 without clearing, so "bc" survives behind the X. A
    // backspace steps back one cell, the next character overdraws it, and at column 0 it stays
    // put. A tab takes one cell and does not jump to a tab stop.
    struct Case {
        std::wstring text;
        std::wstring row0;
    } cases[] = {
        {L"abc\rX", L"Xbc"},
        {L"ab\bX", L"aX"},
        {L"\bX", L"X"},
        {std::wstring(L"ab\0cd", 5), L"ab"},  // a NUL ends the console text
        {L"a\tb", L"a\tb"},                   // other control characters take a cell
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.row0));
        Reopen();
        // The NUL is the written text's end, before any cell is placed.
        if (c.text.find(L'\0') != std::wstring::npos)
            Write(c.text);
        else
            Place(c.text);
        EXPECT_EQ(TestConsole::Row(0), Padded(c.row0));
    }
}

// A name cannot move the cursor, end its row or start another: inside a
// written text every control (and U+2028) shows as an escape; a line break
// written on its own still ends the row, and a NUL still ends the text.
TEST_F(ConsoleHandlerTest, WrittenTextShowsControlsAsEscapes) {
    struct Case {
        std::wstring text;
        std::wstring row0;
    } cases[] = {
        {L"abc\rX", L"abc\\x0DX"},
        {L"a\r\nSum", L"a\\x0D\\x0ASum"},
        {L"\bX\x1B[2J", L"\\x08X\\x1B[2J"},
        {L"a\tb\x7F", L"a\\x09b\\x7F"},
        {L"\x85\u2028\u2029", L"\\x85\\u2028\\u2029"},
        {L"\x9B" L"1m", L"\\x9B" L"1m"},
        {std::wstring(L"ab\0\ncd", 6), L"ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.row0));
        Reopen();
        Write(c.text);
        EXPECT_EQ(TestConsole::Row(0), Padded(c.row0));
        EXPECT_EQ(console->cursor.Y, 0);
    }
    Reopen();
    Write(L"a");
    // As a text of its own the pair is a row end, although it goes through the same WriteText that
    // escapes it inside "a\r\nSum".
    Write(L"\r\n");
    Write(L"b");
    EXPECT_EQ(TestConsole::Row(0), Padded(L"a"));
    EXPECT_EQ(TestConsole::Row(1), Padded(L"b"));
    // A box and a progress row show their texts the same way.
    ConsoleLine line = console->ReserveLine();
    // The "b" left the cursor in the middle of row 1, so the reserved line is row 2. Its text is
    // escaped too, so the break cannot push "b" onto the row below.
    line.WriteLeft(L"E:\\a\nb");
    EXPECT_EQ(TestConsole::Row(line.row), Padded(L"E:\\a\\x0Ab"));
}

TEST_F(ConsoleHandlerTest, LineFeedOnTheLastRowScrollsAndKeepsReservedLines) {
    // The reserved line takes row 0 and r1 to r5 fill rows 1 to 5, so the next line feed has no
    // row left and must scroll.
    ConsoleLine line = console->ReserveLine();  // row 0
    Place(L"r1\r\nr2\r\nr3\r\nr4\r\nr5");
    ASSERT_EQ(console->cursor.Y, kHeight - 1);
    *console << ConsoleColor(0x20) << L"\r\n";
    // A ConsoleLine keeps its row counted from the first row ever, and scrolledRows is what has to
    // be subtracted to find it in the buffer. After this scroll the reserved line is at 0 - 1 =
    // -1.
    EXPECT_EQ(console->scrolledRows, 1);
    EXPECT_EQ(TestConsole::Row(0), Padded(L"r1"));
    EXPECT_EQ(TestConsole::Row(4), Padded(L"r5"));
    EXPECT_EQ(TestConsole::Row(5), Padded(L""));
    EXPECT_EQ(TestConsole::Attr(7, 5), 0x20);  // the new row is blank in the current attribute
    EXPECT_EQ(console->cursor.Y, kHeight - 1);

    // Row 0 (the reserved line) has left the buffer: drawing it changes nothing.
    console->attribute = 7;
    line.Fill(L'#');
    line.WriteLeft(L"gone");
    // Neither character occurs in r1 to r5, so a hit would mean that the lost line was drawn over
    // a row that now belongs to other text.
    for (int y = 0; y < kHeight; ++y) EXPECT_EQ(TestConsole::Row(y).find_first_of(L"#g"), std::wstring::npos) << y;

    // Reserved on the last row with one row already gone, so its row is 5 + 1 = 6. Reserving
    // scrolls once to give the cursor a row below, and the two breaks that follow scroll twice
    // more: 6 - 4 = 2.
    ConsoleLine kept = console->ReserveLine();  // still on screen after a scroll
    Place(L"below\r\n");
    Place(L"more\r\n");
    kept.WriteLeft(L"kept");
    const int keptRow = kept.row - console->scrolledRows;
    EXPECT_EQ(keptRow, 2);
    EXPECT_EQ(TestConsole::Row(keptRow), Padded(L"kept"));
    EXPECT_EQ(TestConsole::Row(keptRow + 1), Padded(L"below"));
}

TEST_F(ConsoleHandlerTest, ReserveLineAtAMidRowCursorOnTheLastRowScrollsTwo) {
    // Five breaks reach row 5, and "half" leaves the cursor at column 4 there. Reserving then
    // scrolls once to start a fresh row and once more to leave the cursor a row below it. "half"
    // goes from row 5 to 3, the line is row 4 and the cursor row 5.
    Place(L"\r\n\r\n\r\n\r\n\r\nhalf");
    ASSERT_EQ(console->cursor.Y, kHeight - 1);
    ConsoleLine line = console->ReserveLine();
    EXPECT_EQ(console->scrolledRows, 2);
    EXPECT_EQ(TestConsole::Row(kHeight - 3), Padded(L"half"));
    EXPECT_EQ(line.row - console->scrolledRows, kHeight - 2);
    EXPECT_EQ(console->cursor.X, 0);
    EXPECT_EQ(console->cursor.Y, kHeight - 1);
    line.WriteLeft(L"line");
    EXPECT_EQ(TestConsole::Row(kHeight - 3), Padded(L"half"));
    EXPECT_EQ(TestConsole::Row(kHeight - 2), Padded(L"line"));
}

// At column 0 the row counts as unused, so no blank row is left between "x" and the reserved line.
TEST_F(ConsoleHandlerTest, ReserveLineAtColumnZeroTakesTheCurrentRow) {
    Place(L"x\r\n");
    ConsoleLine line = console->ReserveLine();
    EXPECT_EQ(line.row, 1);
    EXPECT_EQ(console->cursor.Y, 2);
}

TEST_F(ConsoleHandlerTest, WriteRightEndsAtTheEdgeAndKeepsCursorAndAttribute) {
    Write(L"abc");
    ConsoleLine line = console->ReserveLine();
    console->attribute = 0x0C;
    // A line is drawn in the handler's current attribute, and the cursor goes back to where it
    // was. The right part comes first here to show that WriteLeft touches just the cells of its
    // own text and does not clear the rest.
    line.WriteRight(L"[ok]");
    line.WriteLeft(L"left");
    EXPECT_EQ(TestConsole::Row(1), Row(L"left", L"[ok]"));
    EXPECT_EQ(TestConsole::Attr(19, 1), 0x0C);
    EXPECT_EQ(console->cursor.X, 0);
    EXPECT_EQ(console->cursor.Y, 2);
    EXPECT_EQ(console->attribute, 0x0C);
    // 23 characters for 20 cells: the first three are dropped, so that the text still ends at the
    // last column.
    line.WriteRight(L"0123456789abcdefghijKLM");  // longer than the row: its end is kept
    EXPECT_EQ(TestConsole::Row(1), L"3456789abcdefghijKLM");
}

TEST_F(ConsoleHandlerTest, WidthChangeIsPickedUpByTheNextWrite) {
    // No new handler is made. With the old width of 20 the 25 characters would have wrapped and
    // left the cursor at (5, 1).
    wincompat::ResizeTestConsole(30, kHeight);
    Write(std::wstring(25, L'w'));
    EXPECT_EQ(console->bufferSize.X, 30);
    EXPECT_EQ(console->cursor.X, 25);
    EXPECT_EQ(console->cursor.Y, 0);
}

// ---- message boxes ----

struct BoxColours {
    int severity;
    // The high four bits are the background and the low four the text colour. In `bar` both are
    // equal (0x11, 0x44), so what is drawn there cannot be seen.
    uint16_t bar, title, text;
};

TEST_F(ConsoleHandlerTest, BoxColoursFollowTheSeverity) {
    // The last case is a severity without a name; it gets the colours of Information.
    const BoxColours cases[] = {
        {MessageBoxSeverity::Information, 0x11, 0x1B, 0x1F},
        {MessageBoxSeverity::Success, 0x11, 0x1A, 0x1F},
        {MessageBoxSeverity::Warning, 0x11, 0x1E, 0x1F},
        {MessageBoxSeverity::Error, 0x44, 0x4E, 0x4F},
        {7, 0x11, 0x1B, 0x1F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        Reopen();
        std::vector<std::wstring> rows;
        std::vector<uint16_t> attrs;
        // The snapshot is taken inside the wait for a key, the one moment when the box stands in
        // its colours. Once answered it is redrawn as plain rows.
        wincompat::SetTestConsoleReadHook([&] {
            rows = {TestConsole::Row(0), TestConsole::Row(1)};
            // Column 5 of the text row lies in the underscores: "Text" takes 0 to 3, the
            // underscores 4 to 7 and the prompt 8 to 19.
            attrs = {TestConsole::Attr(0, 0), TestConsole::Attr(19, 0), TestConsole::Attr(0, 1),
                     TestConsole::Attr(5, 1), TestConsole::Attr(19, 1)};
            wincompat::QueueTestKeyPress('N', L'n');
        });
        EXPECT_FALSE(console->ShowMessageBox(L"Title", L"Text", MessageBoxButtons::YesNo, c.severity));
        // Stops before rows[0] is read in case the hook did not run and the vectors are empty.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], Padded(L"Title"));
        EXPECT_EQ(rows[1], L"Text____ [Yes / No] ");
        EXPECT_EQ(attrs[0], c.title);
        EXPECT_EQ(attrs[1], c.bar);
        EXPECT_EQ(attrs[2], c.text);
        EXPECT_EQ(attrs[3], c.bar);  // the underscores vanish into the bar
        EXPECT_EQ(attrs[4], c.text);
    }
}

TEST_F(ConsoleHandlerTest, AnsweredBoxesEndAsPlainRows) {
    PressAfterPrompt({{'Y', L'y'}});
    // The box uses rows 0 and 1, leaves row 2 blank and puts the cursor on row 3. Text and answer
    // are recoloured together, 10 for yes and 12 for no, while the title goes back to 7.
    EXPECT_TRUE(console->ShowMessageBox(L"Found", L"Clean?", MessageBoxButtons::YesNo, MessageBoxSeverity::Warning));
    EXPECT_EQ(TestConsole::Row(0), Padded(L"Found"));
    EXPECT_EQ(TestConsole::Row(1), Row(L"Clean?", L" [Yes] "));
    EXPECT_EQ(TestConsole::Row(2), Padded(L""));
    EXPECT_EQ(TestConsole::Attr(0, 0), 7);
    EXPECT_EQ(TestConsole::Attr(19, 0), 7);
    EXPECT_EQ(TestConsole::Attr(0, 1), 10);
    EXPECT_EQ(TestConsole::Attr(19, 1), 10);
    EXPECT_EQ(TestConsole::Attr(8, 1), 7);  // between text and answer: cleared in grey
    EXPECT_EQ(console->cursor.Y, 3);

    PressAfterPrompt({{'N', L'N'}});
    // This box starts on row 3, with its text on row 4 and a blank row 5. The cursor needs a row
    // 6, so everything moves up by one and the text ends on row 3.
    EXPECT_FALSE(console->ShowMessageBox(L"Found", L"Clean?", MessageBoxButtons::YesNo, MessageBoxSeverity::Error));
    EXPECT_EQ(console->scrolledRows, 1);  // the row after the box was the last one
    EXPECT_EQ(TestConsole::Row(3), Row(L"Clean?", L" [No] "));
    EXPECT_EQ(TestConsole::Attr(0, 3), 12);
    EXPECT_EQ(TestConsole::Attr(19, 3), 12);

    PressAfterPrompt({{VK_ESCAPE, 27}});
    // Starting on the last row, the box needs three more rows, so scrolledRows goes from 1 to 4.
    // Escape is enough to acknowledge it, and the result is false because an acknowledgement is
    // not a yes.
    EXPECT_FALSE(console->ShowMessageBox(L"Note", L"Done", MessageBoxButtons::Ok, MessageBoxSeverity::Success));
    EXPECT_EQ(console->scrolledRows, 4);  // the buffer scrolled under the last box
    EXPECT_EQ(TestConsole::Row(2), Padded(L"Note"));
    EXPECT_EQ(TestConsole::Row(3), Row(L"Done", L" [Ok] "));
}

TEST_F(ConsoleHandlerTest, AcknowledgementShowsItsPromptAndOk) {
    std::wstring prompt;
    wincompat::SetTestConsoleReadHook([&] {
        // The prompt is 17 cells wide and leaves 3 of 20 for the text, hence "Tex". The row is
        // redrawn after the key, and " [Ok] " is short enough for the whole text to show again.
        prompt = TestConsole::Row(1);
        wincompat::QueueTestKeyPress(VK_RETURN, 13);
    });
    EXPECT_FALSE(console->ShowMessageBox(L"T", L"Text", MessageBoxButtons::Ok, MessageBoxSeverity::Information));
    EXPECT_EQ(prompt, L"Tex [Press Any Key] ");  // the prompt overdraws a text that reaches it
    EXPECT_EQ(TestConsole::Row(1), Row(L"Text", L" [Ok] "));
    EXPECT_EQ(TestConsole::Attr(0, 1), 7);
}

// A station's box (acknowledgeWait set): no key, and it goes on once the
// wait is over; a key ends it at once; a question still waits for its answer.
TEST_F(ConsoleHandlerTest, AcknowledgementWithAnEndGoesOnWithoutAKey) {
    using Clock = std::chrono::steady_clock;
    // The wait is in milliseconds. No key is queued, so the end of the wait alone lets the box go
    // on, and this must not count as failed input.
    console->acknowledgeWait = 300;
    Clock::time_point started = Clock::now();
    EXPECT_FALSE(console->ShowMessageBox(L"T", L"Text", MessageBoxButtons::Ok, MessageBoxSeverity::Information));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(TestConsole::Row(1), Row(L"Text", L" [Ok] "));
    EXPECT_FALSE(console->inputFailed);

    // The wait is twice the limit checked below, so a box that ignored the key would be noticed
    // even on a slow machine.
    console->acknowledgeWait = 60 * 1000;
    PressAfterPrompt({{VK_RETURN, 13}});
    started = Clock::now();
    EXPECT_FALSE(console->ShowMessageBox(L"T", L"Text", MessageBoxButtons::Ok, MessageBoxSeverity::Information));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(TestConsole::Row(3), Row(L"Text", L" [Ok] "));

    // Shorter than the 300 ms the hook sleeps before it queues the key. If the wait applied to
    // questions as well, this one would be over before the Y arrived.
    console->acknowledgeWait = 100;
    wincompat::SetTestConsoleReadHook([done = false]() mutable {
        if (done) return;
        done = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wincompat::QueueTestKeyPress('Y', L'y');
    });
    EXPECT_TRUE(console->ShowMessageBox(L"Q", L"Sure?", MessageBoxButtons::YesNo, MessageBoxSeverity::Warning));
}

TEST_F(ConsoleHandlerTest, YesNoAcceptsOnlyYAndNOnRelease) {
    // `events` arrive in order, and the answer is decided by the first release of Y or N. The
    // "upper N" case has no press at all, and the keys passed over before a Y must neither answer
    // nor end the question.
    struct Case {
        const char* name;
        std::vector<INPUT_RECORD> events;
        bool answer;
    };
    auto key = [](bool down, WORD vk, wchar_t ch) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wVirtualKeyCode = vk;
        r.Event.KeyEvent.uChar.UnicodeChar = ch;
        return r;
    };
    INPUT_RECORD focus{};
    focus.EventType = FOCUS_EVENT;
    const Case cases[] = {
        {"lower y", {key(true, 'Y', L'y'), key(false, 'Y', L'y')}, true},
        {"upper Y", {key(true, VK_SHIFT, 0), key(true, 'Y', L'Y'), key(false, 'Y', L'Y'), key(false, VK_SHIFT, 0)},
         true},
        {"upper N", {key(false, 'N', L'N')}, false},
        {"other keys first", {key(false, 'X', L'x'), key(false, VK_RETURN, 13), key(false, VK_UP, 0),
                              key(false, VK_ESCAPE, 27), key(false, 'Y', L'y')}, true},
        {"modifiers alone", {key(false, VK_SHIFT, 0), key(false, VK_CONTROL, 0), key(false, VK_LMENU, 0),
                             key(false, VK_RMENU, 0), key(false, VK_LSHIFT, 0), key(false, 'Y', L'y')}, true},
        {"not a key", {focus, key(false, 'Y', L'y')}, true},
        // Pressed but never released, then the input ends: no answer means no.
        {"down only", {key(true, 'Y', L'y')}, false},
        {"nothing at all", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reopen();
        // One event arrives during each wait for input, as typed keys do; a
        // new wait discards what is pending, so queueing all at once would
        // test nothing but the flush.
        auto events = c.events;
        // The events are copied into the hook, so each case starts at index 0. Once they are used
        // up nothing more is queued, the input ends and the question is answered with no.
        wincompat::SetTestConsoleReadHook([events, next = size_t(0)]() mutable {
            if (next == events.size()) return;
            const INPUT_RECORD& e = events[next++];
            if (e.EventType == KEY_EVENT)
                wincompat::QueueTestKey(e.Event.KeyEvent.bKeyDown, e.Event.KeyEvent.wVirtualKeyCode,
                                        e.Event.KeyEvent.uChar.UnicodeChar);
            else
                wincompat::QueueTestFocusEvent();
        });
        EXPECT_EQ(console->ShowMessageBox(L"Q", L"?", MessageBoxButtons::YesNo, 0), c.answer);
        // " [Yes] " is seven cells wide and " [No] " six, so the last six cells show the first
        // without its leading blank.
        EXPECT_EQ(TestConsole::Row(1).substr(kWidth - 6), c.answer ? L"[Yes] " : L" [No] ");
    }
}

TEST_F(ConsoleHandlerTest, KeysPressedBeforeTheBoxAreDiscarded) {
    wincompat::QueueTestKeyPress('Y', L'y');
    // The Y is flushed when the wait begins and nothing follows it, so the input ends without an
    // answer. Had it been kept, the box would have returned true.
    EXPECT_FALSE(console->ShowMessageBox(L"Q", L"?", MessageBoxButtons::YesNo, 0));
    EXPECT_EQ(wincompat::PendingTestEvents(), 0u);
}

TEST_F(ConsoleHandlerTest, WithoutAKeyboardAQuestionIsAnsweredNo) {
    Reopen(/*inputIsConsole=*/false);
    wincompat::QueueTestKeyPress('Y', L'y');  // not reachable: input is not a console
    // With input that is not a console ReadKey gives 0 at once. The box is still drawn and closed
    // with its answer, since output does not depend on the keyboard.
    EXPECT_EQ(console->ReadKey(), 0);
    EXPECT_FALSE(console->ShowMessageBox(L"Q", L"?", MessageBoxButtons::YesNo, 0));
    EXPECT_EQ(TestConsole::Row(1).substr(kWidth - 6), L" [No] ");
}

TEST_F(ConsoleHandlerTest, ReadKeyTakesTheFirstReleaseAfterFlushing) {
    wincompat::QueueTestKeyPress('A', L'a');  // before the wait: flushed
    // The first wait brings a B that is pressed but not released, a Shift release and a full C;
    // the B and the Shift are passed over, so the result is c. The second wait finds nothing
    // pending and gets F1. The third gets nothing.
    wincompat::SetTestConsoleReadHook([calls = 0, f1 = false]() mutable {
        if (++calls == 1) {
            wincompat::QueueTestKey(true, 'B', L'b');
            wincompat::QueueTestKey(false, VK_SHIFT, 0);
            wincompat::QueueTestKeyPress('C', L'c');
        } else if (wincompat::PendingTestEvents() == 0 && !f1) {
            f1 = true;
            wincompat::QueueTestKey(false, VK_F1, 0);
        }
    });
    EXPECT_EQ(console->ReadKey(), L'c');
    EXPECT_FALSE(console->inputFailed);
    // 0 stands both for a key without a character and for ended input; inputFailed is what tells
    // them apart.
    EXPECT_EQ(console->ReadKey(), 0);  // a key without a character
    EXPECT_FALSE(console->inputFailed);
    EXPECT_EQ(console->ReadKey(), 0);  // the input has ended
    EXPECT_TRUE(console->inputFailed);
}

TEST_F(ConsoleHandlerTest, AttributeIsSevenAfterAnyBox) {
    // 5 is no known set of buttons, so that box reads no key and must restore the attribute on a
    // path of its own.
    const int buttons[] = {MessageBoxButtons::Ok, MessageBoxButtons::YesNo, 5};
    const bool yes[] = {false, true};
    for (int b : buttons)
        for (bool answer : yes) {
            SCOPED_TRACE(b * 10 + answer);
            PressAfterPrompt({{answer ? 'Y' : 'N', answer ? L'y' : L'n'}});
            // A value other than 7 beforehand, or a box that left the attribute alone would pass
            // unnoticed.
            console->attribute = 0x5D;
            console->ShowMessageBox(L"T", L"x", b, MessageBoxSeverity::Error);
            EXPECT_EQ(console->attribute, 7);
        }
}

TEST_F(ConsoleHandlerTest, UnknownButtonsAskNothingAndLeaveTheTextRowBlank) {
    // The hook runs when the handler waits for input, so reaching it is itself the failure. The
    // box still takes its three rows.
    wincompat::SetTestConsoleReadHook([] { ADD_FAILURE() << "no key is read"; });
    EXPECT_FALSE(console->ShowMessageBox(L"T", L"text", 9, 0));
    EXPECT_EQ(TestConsole::Row(0), Padded(L"T"));
    EXPECT_EQ(TestConsole::Row(1), Padded(L""));
    EXPECT_EQ(console->cursor.Y, 3);
}

TEST_F(ConsoleHandlerTest, LongBoxTextWrapsBelowTheBox) {
    PressAfterPrompt({{'N', L'n'}});
    // The text has 23 characters, so XYZ wraps to row 2. The answer then covers the last six cells
    // of row 1, which leaves 14 characters of the text.
    console->ShowMessageBox(L"T", L"0123456789abcdefghijXYZ", MessageBoxButtons::YesNo, 0);
    EXPECT_EQ(TestConsole::Row(1), L"0123456789abcd [No] ");
    EXPECT_EQ(TestConsole::Row(2), Padded(L"XYZ"));
}

TEST_F(ConsoleHandlerTest, SilentAndForcedShowNothing) {
    // `forced` answers yes and outranks `silent`, which answers no. As nothing may be drawn, one
    // console serves the three cases and has to stay blank with its cursor on row 0.
    struct Case {
        bool silent, forced, answer;
    } cases[] = {{true, false, false}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        console->silent = c.silent;
        console->forced = c.forced;
        EXPECT_EQ(console->ShowMessageBox(L"T", L"x", MessageBoxButtons::YesNo, 0), c.answer);
        EXPECT_EQ(TestConsole::Row(0), Padded(L""));
        EXPECT_EQ(console->cursor.Y, 0);
    }
}

// The copy file gets line breaks of its own; the screen is not moved by them.
TEST_F(ConsoleHandlerTest, CopyFileBreaksDoNotReachTheScreen) {
    testing_support::TempDir dir;
    console->Open(dir.Win(L"copy.txt"));
    PressAfterPrompt({{'Y', L'y'}});
    EXPECT_TRUE(console->ShowMessageBox(L"Title", L"Text", MessageBoxButtons::YesNo, 0));
    // The file is closed before it is read, so that its whole content is there. It holds the box
    // twice, first as asked and then as answered, because the redrawing is copied too; the
    // underscores are not.
    console->Close();
    EXPECT_EQ(console->cursor.Y, 3);
    EXPECT_EQ(TestConsole::Row(0), Padded(L"Title"));
    EXPECT_EQ(TestConsole::Row(1), Row(L"Text", L" [Yes] "));
    EXPECT_EQ(TestConsole::Row(3), Padded(L""));
    EXPECT_EQ(testing_support::ReadUtf16File(dir.path() / "copy.txt"),
              L"Title\r\nText [Yes / No] \r\nTitle\r\nText [Yes] \r\n");
}

TEST_F(ConsoleHandlerTest, CellBufferThatCannotBeReadMakesWritesFail) {
    // Without its cell buffer the handler has to query the console again, and the fault stays on
    // so that every such query fails. WriteText reports this by its result, while operator<< turns
    // it into an exception.
    console->cells.reset();
    wincompat::InjectFault("GetConsoleScreenBufferInfo", 1, ERROR_INVALID_HANDLE, wincompat::FaultMode::Persistent);
    EXPECT_FALSE(console->WriteText(L"x"));
    EXPECT_THROW(*console << L"x" << L"y", LoggerException);
}

}  // namespace
