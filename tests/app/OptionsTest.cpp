// The command line against mode bits, free names, announcements and usage.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "app/EntryPoint.h"
#include "app/Options.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace {

// Each /giveback: as it was given, which the request read from it keeps.
std::list<std::wstring> RequestTexts(const std::list<GiveBackRequest>& requests) {
    std::list<std::wstring> texts;
    for (const GiveBackRequest& request : requests) texts.push_back(request.text);
    return texts;
}

// The options and the log file are global to the process, so each test starts from reset options
// and its own log in a temporary folder.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRunOptions();
        // A fatal failure in SetUp keeps the test body from running, so no test reads a log that
        // was never opened.
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    }
    void TearDown() override {
        // The log lies inside dir, which is destroyed only after TearDown, so it is closed while
        // its folder still stands.
        g_logFile.Close();
        ResetRunOptions();
    }
    // Runs the real parser on args behind a program name and returns its usage flag. It does not
    // reset the options, so a second call in one test builds on the first; table tests must reset
    // between rows.
    bool Parse(std::vector<std::wstring> args, std::string* console = nullptr) {
        args.insert(args.begin(), L"C:\\tools\\DrovikCleaner.exe");
        std::vector<wchar_t*> argv;
        // The pointers lead into the strings of args, so the loop needs a reference and the vector
        // must not change after this. The program name is therefore inserted first.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        bool usage = false;
        // The count is taken from args, not argv, and so leaves out the closing null pointer, as
        // main's argc does.
        std::string out = testing_support::CaptureWideStdout([&] { usage = GetRunOptions().ParseCommandLine(int(args.size()), argv.data()); });
        if (console) *console = out;
        return usage;
    }
    std::vector<std::wstring> Log() { return testing_support::LogMessages(dir.path() / "run.log"); }

    testing_support::TempDir dir;
};

TEST_F(OptionsTest, CommandLines) {
    // flags is the whole expected mask, so a stray extra bit fails too. A usage request shows up
    // twice: /s /? gives SilentMode, the free name /? and a true return. Where no whole word
    // matches, the first letter can decide: -silent counts as /s, and /norestartx as /n.
    struct Case {
        std::vector<std::wstring> args;
        uint32_t flags;
        std::list<std::wstring> names;
        bool usage;
    } cases[] = {
        {{}, 0, {}, false},
        {{L"/S"}, SilentMode, {}, false},
        {{L"-silent"}, SilentMode, {}, false},
        {{L"/f", L"/s"}, ForcedMode | SilentMode, {}, false},
        {{L"/d", L"-N", L"/d"}, DebugMode | NoCleaningMode, {}, false},
        {{L"/x", L"-", L"/"}, 0, {L"/x", L"-", L"/"}, false},
        {{L"C:\\data", L"/n", L"x y"}, NoCleaningMode, {L"C:\\data", L"x y"}, false},
        {{L"/s", L"/?"}, SilentMode, {L"/?"}, true},
        {{L"-H"}, 0, {L"-H"}, true},
        {{L"/help", L"/f"}, ForcedMode, {L"/help"}, true},
        {{L"/\u00e4"}, 0, {L"/\u00e4"}, false},
        // Whole words first: /norestart is not /n, and /log takes a folder.
        {{L"/norestart"}, NoRestartMode, {}, false},
        {{L"-NoRestart", L"/n"}, NoRestartMode | NoCleaningMode, {}, false},
        {{L"/norestartx"}, NoCleaningMode, {}, false},
        {{L"/log:C:\\logs\\pc", L"/f"}, ForcedMode, {}, false},
        {{L"-LOG:\\\\server\\share"}, 0, {}, false},
        {{L"/log"}, 0, {L"/log"}, false},
        {{L"/logs:x"}, 0, {L"/logs:x"}, false},
        // /watch is a whole word too: no one-letter switch of its own, no prefix of it counts.
        {{L"/watch", L"/f"}, WatchMode | ForcedMode, {}, false},
        {{L"-WATCH", L"/n"}, WatchMode | NoCleaningMode, {}, false},
        {{L"/w"}, 0, {L"/w"}, false},
        {{L"/watching"}, 0, {L"/watching"}, false},
    };
    for (const auto& c : cases) {
        // The first row has no arguments, so args[0] may be read only after the empty check.
        SCOPED_TRACE(testing::PrintToString(c.args.empty() ? std::wstring() : c.args[0]));
        // Names pile up over calls to the parser, so without this each row would also see the
        // names of the rows before it.
        ResetRunOptions();
        EXPECT_EQ(Parse(c.args), c.usage);
        EXPECT_EQ(GetRunOptions().flags, c.flags);
        EXPECT_EQ(GetRunOptions().names, c.names);
    }
}

// The quarantine's options are whole words; a switch that only starts like
// one (an installer's /quiet, -q) is a free name and leaves the clean as it is.
TEST_F(OptionsTest, QuarantineWordsAndHabits) {
    const std::wstring run = L"20261216.154724.3120";
    // giveBack holds what follows the option word and its colon, in the case it was typed. A
    // refused give-back leaves both lists empty and asks for usage, yet the /f beside it still
    // sets its bit. Listing the quarantine is a field of its own and adds nothing to flags.
    struct Case {
        std::vector<std::wstring> args;
        uint32_t flags;
        bool list;
        std::list<std::wstring> giveBack;
        std::list<std::wstring> names;
        bool usage;
    } cases[] = {
        {{L"/f", L"/quiet"}, ForcedMode, false, {}, {L"/quiet"}, false},
        {{L"-q", L"/f"}, ForcedMode, false, {}, {L"-q"}, false},
        {{L"/qx"}, 0, false, {}, {L"/qx"}, false},
        {{L"/g"}, 0, false, {}, {L"/g"}, false},
        {{L"/g:" + run + L":1"}, 0, false, {}, {L"/g:" + run + L":1"}, false},
        {{L"/give:" + run + L":2"}, 0, false, {}, {L"/give:" + run + L":2"}, false},
        {{L"/quarantine"}, 0, true, {}, {}, false},
        {{L"/QUARANTINE", L"/s"}, SilentMode, true, {}, {}, false},
        {{L"/quarantines"}, 0, false, {}, {L"/quarantines"}, false},
        {{L"/giveback:" + run + L":3"}, 0, false, {run + L":3"}, {}, false},
        {{L"-GiveBack:" + run + L":worm-script", L"/f"}, ForcedMode, false, {run + L":worm-script"}, {}, false},
        {{L"/givebacks:" + run + L":3"}, 0, false, {}, {L"/givebacks:" + run + L":3"}, false},
        // A give-back that names no entry is refused, never run as a clean.
        {{L"/f", L"/giveback"}, ForcedMode, false, {}, {}, true},
        {{L"/f", L"/giveback:"}, ForcedMode, false, {}, {}, true},
        {{L"/giveback:" + run}, 0, false, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ResetRunOptions();
        EXPECT_EQ(Parse(c.args), c.usage);
        EXPECT_EQ(GetRunOptions().flags, c.flags);
        EXPECT_EQ(GetRunOptions().listQuarantine, c.list);
        EXPECT_EQ(RequestTexts(GetRunOptions().giveBack), c.giveBack);
        EXPECT_EQ(GetRunOptions().names, c.names);
    }
}

// cmd reads /log:"C:\My Logs\" /f /norestart as one argument (its \" is a
// quote inside it): the folder ends at the quote, and what follows is split
// as the runtime splits a command line. Each argument as the runtime hands it over.
TEST_F(OptionsTest, QuotedLogFolders) {
    // In the row with the tab, three backslashes and a quote become one backslash and a literal
    // quote, giving a\"b. Two backslashes and a quote become one backslash, and the quote opens a
    // group, giving c\d. The last pair of quotes is an empty name that still counts. A quote warns
    // even with nothing after it, while trailing blanks alone are trimmed silently.
    struct Case {
        std::wstring arg, folder;
        uint32_t flags;
        std::list<std::wstring> names;
        bool warned;
    } cases[] = {
        {L"/log:C:\\My Logs\" /f /norestart", L"C:\\My Logs", ForcedMode | NoRestartMode, {}, true},
        // A redirection after it leaves the blank before the '>' inside the quotes.
        {L"/log:C:\\My Logs\" ", L"C:\\My Logs", 0, {}, true},
        {L"/log:C:\\My Logs\"", L"C:\\My Logs", 0, {}, true},
        {L"/log:lg\\sub\\\"", L"lg\\sub\\", 0, {}, true},
        {L"/log:\"", L"", 0, {}, true},
        {L"/log:C:\\logs", L"C:\\logs", 0, {}, false},
        {L"/log:C:\\My Logs  ", L"C:\\My Logs", 0, {}, false},
        // The rest by the runtime's rules: quotes group, 2n+1 backslashes before a quote keep one.
        {L"/log:E:\\x\"\t/s  \"two words\" a\\\\\\\"b c\\\\\"d\" \"\"", L"E:\\x", SilentMode,
         {L"two words", L"a\\\"b", L"c\\d", L""}, true},
        {L"/log:E:\\x\" \"say \"\"hi\"\"\" /watch", L"E:\\x", WatchMode, {L"say \"hi\""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arg));
        std::vector<std::wstring> args = {L"DrovikCleaner.exe", c.arg};
        std::vector<wchar_t*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // The folder is asked for straight from the arguments, before any parsing; the check on
        // logFolder below then demands that the parser arrives at the same one.
        EXPECT_EQ(LogFolderArgument(2, argv.data()), c.folder);
        EXPECT_TRUE(DeploymentOptionsGiven(2, argv.data()));
        ResetRunOptions();
        // Opened anew for each row, because the checks below take log[0] as the first message of
        // this row.
        g_logFile.Close();
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
        std::string console;
        Parse({c.arg}, &console);
        EXPECT_EQ(GetRunOptions().logFolder, c.folder);
        EXPECT_EQ(GetRunOptions().flags, c.flags);
        EXPECT_EQ(GetRunOptions().names, c.names);
        const std::vector<std::wstring> log = Log();
        // rfind with position 0 matches only at the start, so this is a prefix test. Looking at
        // the first message also proves that the warning comes before the announcement of any
        // modes. Rows that log nothing need the empty check.
        const bool warned = !log.empty() && log[0].rfind(L"WARNING: The /log: folder held a quote (cmd reads \\\" as a "
                                                         L"quote inside the argument", 0) == 0;
        EXPECT_EQ(warned, c.warned) << testing::PrintToString(log);
        if (c.warned) {
            // Named as it arrived (the log writes a control character its own way).
            EXPECT_NE(log[0].find(L"after it: " + c.arg.substr(0, c.arg.find(L'\t'))), std::wstring::npos);
            // The second form advised doubles the last backslash, since a single one would turn
            // the closing quote into a literal quote inside the argument.
            EXPECT_NE(log[0].find(L". Type /log:\"C:\\My Logs\" or /log:\"C:\\My Logs\\\\\" instead."), std::wstring::npos);
            EXPECT_NE(console.find("The /log: folder held a quote"), std::string::npos);
        }
    }
}

TEST_F(OptionsTest, LogFolderIsReadBeforeTheOptions) {
    // One argument list serves three checks by passing a smaller count: 2 stops after /f, 3 takes
    // in the first folder, 4 the second as well. The count must stay within the four entries, as
    // no null pointer ends this array.
    std::vector<std::wstring> args = {L"DrovikCleaner.exe", L"/f", L"-Log:D:\\logs", L"/log:E:\\later"};
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(LogFolderArgument(3, argv.data()), L"D:\\logs");
    EXPECT_EQ(LogFolderArgument(4, argv.data()), L"E:\\later");  // the last one counts
    EXPECT_EQ(LogFolderArgument(2, argv.data()), L"");
    Parse({L"/log:D:\\logs"});
    EXPECT_EQ(GetRunOptions().logFolder, L"D:\\logs");
}

// Flags are replaced by each call while names are appended: /s then /d leaves DebugMode alone, but
// both a and b stay.
TEST_F(OptionsTest, ParseSetsFlagsAnewAndKeepsNames) {
    Parse({L"/s", L"a"});
    Parse({L"/d", L"b"});
    EXPECT_EQ(GetRunOptions().flags, uint32_t(DebugMode));
    EXPECT_EQ(GetRunOptions().names, (std::list<std::wstring>{L"a", L"b"}));
}

// Neither unknown switches nor a usage request print anything during parsing, not even the rules.
// The parser only returns that usage is wanted; PrintUsage writes it.
TEST_F(OptionsTest, NothingIsAnnouncedWithoutModes) {
    std::string console;
    Parse({L"/x", L"/?", L"name"}, &console);
    EXPECT_EQ(console, "");
    EXPECT_TRUE(Log().empty());
}

// The switches are given as n, d, s but announced as s, d, n, so the order comes from the mode
// bits and not from the command line.
TEST_F(OptionsTest, ModesAreAnnouncedInBitOrderBetweenRules) {
    std::string console;
    Parse({L"/n", L"/d", L"/s"}, &console);
    const std::string rule(80, '-');  // not a console: 80 dashes
    EXPECT_EQ(console, rule + "\r\nSilentMode Enabled\r\nDebugMode Enabled\r\nNoCleaningMode Enabled\r\n" + rule +
                           "\r\n\r\n");
    // The log gets the same lines as the console, with a warning prefix on each mode; the blank
    // line that closes the block arrives as an empty message.
    const std::wstring logRule(80, L'-');
    EXPECT_EQ(Log(), (std::vector<std::wstring>{logRule, L"WARNING: SilentMode Enabled", L"WARNING: DebugMode Enabled",
                                                 L"WARNING: NoCleaningMode Enabled", logRule, L""}));
}

TEST_F(OptionsTest, ForcedModeAnnouncement) {
    Parse({L"-F"});
    auto log = Log();
    // Rule, mode, rule and empty message make four. The check is fatal so that log[1] is read only
    // when it exists.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], L"WARNING: ForcedMode Enabled");
}

// PrintUsage leaves the program's own switches to this object, which has to write its lines to the
// console and the log alike, because the test compares both in full.
class CustomParser : public ICustomArgumentParser {
public:
    bool ParseCustomArguments(const std::list<std::wstring>&) override { return true; }
    void PrintCustomUsage() override {
        g_console << L"  /z - custom." << L"\r\n";
        // The date prefix is written by hand here. Log() hands messages back without it, so the
        // expected line below is the bare text.
        g_logFile << L"[" << g_logDateTime << L"] - " << L"  /z - custom." << L"\r\n";
    }
};

TEST_F(OptionsTest, UsageText) {
    CustomParser parser;
    std::string console = testing_support::CaptureWideStdout([&] { PrintUsage(parser); });
    const std::wstring program = GetModuleFileBaseName();
    // One list serves both outputs. Mind the commas when editing: neighbouring literals without
    // one join into a single line, as for /log:, while the kinds after worm-shortcut really are a
    // second line, indented by six blanks.
    const std::vector<std::wstring> lines = {L"",
                                             L"Usage:",
                                             program + L" [options] <filename(s) or directory name(s)>",
                                             L"",
                                             L"Options:",
                                             L"  /s - Silent mode.",
                                             L"  /f - Forced clean.",
                                             L"  /d - Debug mode.",
                                             L"  /n - Only list files for cleaning (don't clean).",
                                             L"  /log:<folder> - Write the run log in this folder, named with "
                                             L"the computer's name.",
                                             L"  /norestart - Never restart; exit with 3010 when a restart is "
                                             L"needed.",
                                             L"  /watch - After the run, clean every drive plugged in, until Esc "
                                             L"or q is pressed.",
                                             L"  /quarantine - List the quarantine: each run, each entry and its "
                                             L"state (nothing is cleaned).",
                                             L"  /giveback:<run>:<n> - Give back entry n of that run of the "
                                             L"quarantine (nothing is cleaned).",
                                             L"  /giveback:<run>:<n>:<folder> - Give it back into this folder "
                                             L"instead of where it was.",
                                             L"  /giveback:<run>:<kind> - Give back every kept entry of that kind "
                                             L"in that run: worm-shortcut,",
                                             L"      worm-script, script-host-copy, worm-folder-file or "
                                             L"startup-entry.",
                                             L"  /h or /? - Show usage.",
                                             L"",
                                             L"  /z - custom.",
                                             L""};
    EXPECT_EQ(Log(), lines);
    std::string expected;
    // Copying wide characters one by one into a narrow string works only for ASCII, so the usage
    // text and the test program's name have to stay within it.
    for (const auto& line : lines) expected += std::string(line.begin(), line.end()) + "\r\n";
    EXPECT_EQ(console, expected);
    // An empty name would be the same on both sides of the comparisons above and pass them, so it
    // is ruled out separately.
    EXPECT_FALSE(program.empty());
}

}  // namespace
