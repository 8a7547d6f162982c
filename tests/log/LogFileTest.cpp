/*
 * Exercises the log from opening to closing: which file it takes, the bytes it stores, how control
 * characters are escaped, and how a log that is not open refuses text. Stored text is the mark FF
 * FE followed by UTF-16 little-endian. Tests of plain writing use a LogFile of their own, while
 * LogLine and LogLineStart write to the global g_logFile, which must be opened first and closed
 * again by the test. The line gate is global as well and has to be removed after use. Further
 * tests compare the texts of loggable values without a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/LogFile.h"
#include "log/PrintableText.h"
#include "tests/support/TestSupport.h"

using testing_support::ReadBytes;
using testing_support::TempDir;

namespace {

TEST(LogFileTest, FreshLogHoldsOnlyTheByteOrderMark) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    EXPECT_EQ(ReadBytes(dir.path() / "run.log"), std::string("\xFF\xFE", 2));
}

TEST(LogFileTest, BeginLineIsSeventyTwoBytes) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    log << L"[" << LogDateTime() << L"] - " << L"Begin" << L"\r\n";
    std::string bytes = ReadBytes(dir.path() / "run.log");
    // The line has 1 + 23 + 4 + 5 + 2 = 35 characters: bracket, date, separator, "Begin" and line
    // end. That is 70 bytes in UTF-16, plus 2 for the mark.
    ASSERT_EQ(bytes.size(), 72u);
    auto messages = testing_support::LogMessages(dir.path() / "run.log");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], L"Begin");
}

TEST(LogFileTest, ReopeningReplacesOldContent) {
    TempDir dir;
    // The old content is longer than the 6 bytes written later, so a file that was not cut short
    // on opening would show leftover bytes.
    testing_support::WriteBytes(dir.path() / "run.log", std::string(100, 'x'));
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    log << L"ab";
    // The length is explicit because the text holds zero bytes. The literal is split after \xFE
    // because the hex digit "a" would otherwise join the escape.
    EXPECT_EQ(ReadBytes(dir.path() / "run.log"), std::string("\xFF\xFE" "a\0b\0", 6));
}

// The run log is always a new file: what stands at its name stays as it was,
// and the log takes the next free name.
TEST(LogFileTest, NewLogTakesTheFirstFreeNameAndLeavesWhatStandsThere) {
    struct Row {
        const char* what;
        std::vector<const char*> files, folders;  // standing at the names before the open
        const char* expected;                      // where the log goes; null: nowhere
    } rows[] = {
        {"nothing", {}, {}, "run.log"},
        {"a file", {"run.log"}, {}, "run.2.log"},
        {"a folder", {}, {"run.log"}, "run.2.log"},
        {"a file, then a folder", {"run.log"}, {"run.2.log"}, "run.3.log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        for (const char* name : row.files) testing_support::WriteBytes(dir.path() / name, "the user's own");
        for (const char* name : row.folders) std::filesystem::create_directory(dir.path() / name);
        LogFile log;
        // In the last row run.log is a file and run.2.log a folder; both count as taken, so the
        // log goes to run.3.log.
        ASSERT_TRUE(log.OpenNew(dir.Win(L"run.log")));
        EXPECT_EQ(log.Name(), testing_support::WinPath(dir.path() / row.expected));
        log << L"ab";
        // Read while the log is still open, so written text must reach the file without waiting
        // for Close.
        EXPECT_EQ(ReadBytes(dir.path() / row.expected), std::string("\xFF\xFE" "a\0b\0", 6));
        for (const char* name : row.files) EXPECT_EQ(ReadBytes(dir.path() / name), "the user's own");
        for (const char* name : row.folders) EXPECT_TRUE(std::filesystem::is_empty(dir.path() / name));
    }
}

TEST(LogFileTest, NewLogWithEveryNameTakenFailsAndWritesNothing) {
    TempDir dir;
    testing_support::WriteBytes(dir.path() / "run.log", "taken");
    // Together with run.log this takes 100 names. OpenNew must give up here and not go on to
    // run.101.log, which is free.
    for (int n = 2; n <= 100; ++n)
        testing_support::WriteBytes(dir.path() / ("run." + std::to_string(n) + ".log"), "taken");
    LogFile log;
    EXPECT_FALSE(log.OpenNew(dir.Win(L"run.log")));
    EXPECT_EQ(log.OpenError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_THROW(log << L"x", LoggerException);
    // Goes through whatever is in the directory, so an extra file would fail here just as an
    // overwritten one would.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(ReadBytes(entry.path()), "taken") << entry.path();
}

TEST(LogFileTest, OpenInMissingDirectoryFailsAndWritesThrow) {
    TempDir dir;
    LogFile log;
    EXPECT_FALSE(log.Open(dir.Win(L"no\\such\\dir\\run.log")));
    EXPECT_FALSE(log.isOpen);
    EXPECT_THROW(log << L"x", LoggerException);
    // An empty string still reaches the write and so throws on a log that is not open, unlike a
    // loggable value whose text is empty.
    EXPECT_THROW(log << std::wstring(), LoggerException);
    EXPECT_NO_THROW(log << ConsoleColor(12));  // an empty text is never written
}

TEST(LogFileTest, EmptyTextsSucceedOnAnOpenLog) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    EXPECT_NO_THROW(log << L"" << std::wstring() << ConsoleColor(12));
    EXPECT_EQ(ReadBytes(dir.path() / "run.log").size(), 2u);
}

TEST(LogFileTest, TextIsStoredAsUtf16LittleEndianInFull) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    // The explicit length keeps the embedded NUL in the string; it is stored as two zero bytes and
    // not as an escape.
    log << std::wstring(L"a\0b", 3) << std::wstring(L"\u00e9\u6f22") << -42;
    std::wstring nonBmp = L"\U0001F600";  // one element on Linux, a surrogate pair on Windows
    log << nonBmp;
    // The 22 bytes are 2 for the mark, 6 for "a", NUL and "b", 4 for the two non-ASCII letters, 6
    // for "-42" and 4 for the surrogate pair D83D DE00.
    EXPECT_EQ(ReadBytes(dir.path() / "run.log"),
              std::string("\xFF\xFE" "a\0\0\0b\0" "\xE9\0\x22\x6F" "-\0" "4\0" "2\0" "\x3D\xD8\x00\xDE", 22));
}

// A name holding a line break cannot end its line or forge the next: inside a
// logged text every control character is written as \xHH; the line ends the
// log writes itself stay. The same for a line written piece by piece and for
// one written whole (LogLine, in one write).
TEST(LogFileTest, ControlCharactersInsideATextAreEscaped) {
    const std::wstring message(L"Found malicious file: E:\\a\n[2015.04.30 14:25:01.007] - INFO: Drive disinfected "
                               L"successfully: E:\\\r\t\x1F.lnk");
    TempDir dir;
    ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    // The line end is passed as a piece of its own and stays real, while the \r inside the message
    // comes out as \x0D.
    g_logFile << L"[" << LogDateTime() << L"] - " << L"INFO: " << message << L"\r\n";
    LogLine(L"INFO: ", message);
    g_logFile.Close();
    auto messages = testing_support::LogMessages(dir.path() / "run.log");
    // A line break let through from the message would make its forged "Drive disinfected" part a
    // line of its own, and the count would exceed two.
    ASSERT_EQ(messages.size(), 2u);
    for (const std::wstring& logged : messages)
        EXPECT_EQ(logged, L"INFO: Found malicious file: E:\\a\\x0A[2015.04.30 14:25:01.007] - INFO: Drive "
                          L"disinfected successfully: E:\\\\x0D\\x09\\x1F.lnk");
    EXPECT_THROW(LogLine(L"INFO: ", L"closed"), LoggerException);
}

// Every character that any viewer, terminal or line reader takes as the end
// of a line or as a command is escaped; printable text of any script stays.
TEST(LogFileTest, EveryLineBreakingCharacterIsEscapedAndOtherTextStays) {
    struct Case {
        std::wstring text, logged;
    } cases[] = {
        {L"a\x7F" L"b", L"a\\x7F" L"b"},
        {L"\x80\x85\x9F", L"\\x80\\x85\\x9F"},
        {L"x\u2028y\u2029z", L"x\\u2028y\\u2029z"},
        {L"\x1B[31m", L"\\x1B[31m"},
        {L"\u00A0\u00e9 \u0414\u043c \u6f22 \U0001F600", L"\u00A0\u00e9 \u0414\u043c \u6f22 \U0001F600"},
        {std::wstring(1, wchar_t(0xD800)) + L"x", L"\\uD800x"},
#ifndef _WIN32
        // A name's byte that is not UTF-8, as the Linux layer keeps it.
        {std::wstring(L"E:\\") + wchar_t(0xDCFF) + L".lnk", L"E:\\\\xFF.lnk"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.logged));
        // The same result is expected three ways: from PrintableText directly, from LogLine, and
        // from a line streamed in pieces.
        EXPECT_EQ(PrintableText(c.text), c.logged);
        TempDir dir;
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
        LogLine(L"INFO: ", c.text);
        g_logFile << L"[" << LogDateTime() << L"] - " << c.text << L"\r\n";
        g_logFile.Close();
        auto messages = testing_support::LogMessages(dir.path() / "run.log");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], L"INFO: " + c.logged);
        EXPECT_EQ(messages[1], c.logged);
    }
}

TEST(LogFileTest, ClosedLogRefusesAndCloseTwiceIsHarmless) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    log.Close();
    log.Close();
    // WriteText reports a closed log by returning false, where the << operator throws
    // LoggerException.
    EXPECT_FALSE(log.WriteText(L"x"));
}

// The gate sees each line's level, whole lines and streamed ones alike, and
// a line it drops leaves nothing, not even its date.
TEST(LogFileTest, GateDropsWholeAndStreamedLines) {
    TempDir dir;
    ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    std::vector<std::wstring> asked;
    bool closed = false;
    // The flag is set before the return value is computed, so the first ERROR line is itself
    // dropped, and so is each line after it until the gate is removed.
    SetLogLineGate([&](const wchar_t* level) {
        asked.push_back(level);
        if (std::wstring(level) == L"ERROR: ") closed = true;
        return !closed;
    });
    LogLine(L"INFO: ", L"before");
    LogLine(L"ERROR: ", L"the first failure");
    // The gate is asked once, at the start of the line; after a refusal the pieces that follow,
    // line end included, are discarded.
    LogLineStart(L"ERROR: ") << L"KWT: " << int32_t(3) << L"\r\n";
    LogLine(L"", L"after");
    // The gate holds references to the locals asked and closed, so it must be gone before they
    // are. The ungated line that follows adds no fifth entry to asked.
    SetLogLineGate(nullptr);
    LogLineStart(L"WARNING: ") << L"ungated" << L"\r\n";
    g_logFile.Close();
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"INFO: ", L"ERROR: ", L"ERROR: ", L""}));
    EXPECT_EQ(testing_support::LogMessages(dir.path() / "run.log"),
              (std::vector<std::wstring>{L"INFO: before", L"WARNING: ungated"}));
}

TEST(LoggablesTest, Texts) {
    // The first LogHex argument is a minimum width: 16 becomes 10 padded to 8 digits, while 498
    // keeps all three digits of 1F2 at width 2. A sign-extended -1 gives 16 digits, an unsigned
    // 32-bit one 8. A line length of 0 or -1 falls back to 80 dashes.
    struct Case {
        std::wstring actual;
        std::wstring expected;
    } cases[] = {
        {LogHex(8, 16).GetText(), L"00000010"},
        {LogHex(2, 498).GetText(), L"1F2"},
        {LogHex(4, uint64_t(int64_t(int32_t(-1)))).GetText(), L"FFFFFFFFFFFFFFFF"},
        {LogHex(4, uint32_t(-1)).GetText(), L"FFFFFFFF"},
        {LogHex(0, 0).GetText(), L"0"},
        {LogHex(63, 1).GetText(), std::wstring(62, L'0') + L"1"},
        {LogBoolean(true).GetText(), L"True"},
        {LogBoolean(false).GetText(), L"False"},
        {LogHorizontalLine(0).GetText(), std::wstring(80, L'-')},
        {LogHorizontalLine(-1).GetText(), std::wstring(80, L'-')},
        {LogHorizontalLine(79).GetText(), std::wstring(79, L'-')},
        {ConsoleColor(12).GetText(), L""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(ConsoleColor(12).GetColor(), 12);
    EXPECT_EQ(LogHex(8, 1).GetColor(), 0);
}

TEST(LoggablesTest, DateTimeHasItsFixedShape) {
    std::wstring text = LogDateTime().GetText();
    // Must stop the test on a wrong length, since the loop below indexes all 23 positions.
    ASSERT_EQ(text.size(), 23u);
    const wchar_t* shape = L"dddd.dd.dd dd:dd:dd.ddd";
    for (size_t i = 0; i < 23; ++i) {
        if (shape[i] == L'd')
            EXPECT_TRUE(text[i] >= L'0' && text[i] <= L'9') << i;
        else
            EXPECT_EQ(text[i], shape[i]) << i;
    }
}

TEST(LoggerTest, PrintFormatsAndRefusesEmptyOrOverlongText) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.Open(dir.Win(L"run.log")));
    EXPECT_TRUE(log.Print(L"%d-%d", 1, 2));
    EXPECT_FALSE(log.Print(L""));
    // The 1200 characters are refused as a whole: the byte check below finds only "1-2", with no
    // shortened part of this text.
    EXPECT_FALSE(log.Print(L"%ls", std::wstring(1200, L'x').c_str()));
    // The literal is split before "2" because \0 followed by a digit would be read as one octal
    // escape.
    EXPECT_EQ(ReadBytes(dir.path() / "run.log"), std::string("\xFF\xFE" "1\0-\0" "2\0", 8));
    log.Close();
    EXPECT_FALSE(log.Print(L"x"));  // never throws
}

}  // namespace
