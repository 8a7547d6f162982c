// The question before a file the clean judged the worm's comes back, and
// the command line of /quarantine and /giveback.
#include <gtest/gtest.h>

#include "app/Options.h"
#include "app/QuarantineOptions.h"
#include "log/LogFile.h"
#include "tests/support/TestConsole.h"
#include "tests/support/TestSupport.h"

namespace {

// Each /giveback: as it was given, which the request read from it keeps.
std::list<std::wstring> RequestTexts(const std::list<GiveBackRequest>& requests) {
    // Order and repeats are kept, so comparing the result with an expected list also checks the
    // order in which the options were given.
    std::list<std::wstring> texts;
    for (const GiveBackRequest& request : requests) texts.push_back(request.text);
    return texts;
}

// Only the number, kind and path are set here. The path is repeated in the text the first test
// expects, so a change to it has to be made there as well.
KeptRecord WormScript() {
    KeptRecord r;
    r.number = 1;
    r.kind = KeptKind::WormScript;
    r.path = L"E:\\.Trashes\\123\\abcdef.js";
    return r;
}

// Forced says yes and silent no without showing anything (forced wins, as
// in every box); on a console the box asks and the key decides.
TEST(QuarantineOptions, TheWormFileQuestionIsAnsweredByModeOrAsked) {
    // A case that should show nothing still reads the screen afterwards, so an unwanted question
    // is caught even when the answer happens to be right.
    struct Case {
        const char* name;
        bool silent, forced;
        wchar_t key;  // 0: none typed
        bool expected;
        bool shown;
    } cases[] = {
        {"forced", false, true, 0, true, false},        {"silent", true, false, 0, false, false},
        {"forced and silent", true, true, 0, true, false}, {"asked, yes", false, false, L'y', true, true},
        {"asked, no", false, false, L'n', false, true},  {"asked, no keyboard", false, false, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The screen is new for each case, so row 0 cannot hold the question of the case before.
        // At 100 columns the 74 characters of the file's line fit without wrapping, which the
        // check of row 1 needs.
        testing_support::GlobalTestConsole screen(100, 10);
        g_console.silent = c.silent;
        g_console.forced = c.forced;
        // The key comes once the question is up (the box empties the input first).
        wchar_t key = c.key;
        // The key is zeroed after the first read, so a box that reads again gets no second press.
        // For a lower-case letter, subtracting 32 gives the virtual key code: y is 0x79 and
        // becomes 0x59.
        wincompat::SetTestConsoleReadHook([&key] {
            if (key) wincompat::QueueTestKeyPress(uint16_t(key - 32), key);
            key = 0;
        });
        EXPECT_EQ(ConfirmWormFileGiveBack(WormScript()), c.expected);
        // The hook refers to this pass's local key, so it has to be removed before that variable
        // goes out of scope.
        wincompat::SetTestConsoleReadHook({});
        std::wstring top = testing_support::TestConsole::Row(0);
        EXPECT_EQ(top.rfind(L"Give back a file of the worm?", 0) == 0, c.shown) << top;
        if (c.shown)
            EXPECT_EQ(testing_support::TestConsole::Row(1).rfind(
                          L"E:\\.Trashes\\123\\abcdef.js was removed as the worm's script. Bring it back?", 0),
                      0u);
        // A key left in the queue would mean the box did not take it, or that it answered without
        // reading.
        EXPECT_EQ(wincompat::PendingTestEvents(), 0u);
    }
}

// Redirected output answers every other box yes; this one no, for every
// kind, each named as the clean took it.
TEST(QuarantineOptions, RedirectedOutputAnswersNo) {
    struct Case {
        KeptKind kind;
        const wchar_t* path;
        const char* text;
    } cases[] = {
        {KeptKind::WormScript, L"E:\\.Trashes\\123\\abcdef.js",
         "E:\\.Trashes\\123\\abcdef.js was removed as the worm's script."},
        {KeptKind::WormShortcut, L"E:\\Photos.lnk", "E:\\Photos.lnk was removed as the worm's shortcut."},
        {KeptKind::ScriptHostCopy, L"C:\\Users\\u\\Tools\\wscript.exe",
         "C:\\Users\\u\\Tools\\wscript.exe was removed as a copy of the script host."},
        {KeptKind::WormFolderFile, L"C:\\Users\\u\\abc\\x.dat",
         "C:\\Users\\u\\abc\\x.dat was removed as a file of the worm's folder."},
        {KeptKind::StartupEntry, L"C:\\Startup\\Windows Explorer.lnk",
         "C:\\Startup\\Windows Explorer.lnk was removed as the worm's Startup entry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing_support::GlobalTestConsole screen(100, 10);
        g_console.redirected = true;
        KeptRecord record = WormScript();
        record.kind = c.kind;
        record.path = c.path;
        // The answer starts as true, so the false expected below can only come from the call.
        bool answer = true;
        std::string out = testing_support::CaptureWideStdout([&] { answer = ConfirmWormFileGiveBack(record); });
        EXPECT_FALSE(answer);
        EXPECT_EQ(out, std::string("Give back a file of the worm?\r\n") + c.text + " Bring it back? [NO]\r\n");
    }
}

// Slash or dash and either letter case are accepted. An entry needs a colon followed by a number
// or a kind such as worm-script; a missing colon, a path before it or ../1 after it gives usage
// and no request.
TEST(QuarantineOptions, ListAndGiveBackOptionsAreReadAndABadEntryIsRefused) {
    testing_support::TempDir dir;
    ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    struct Case {
        std::vector<std::wstring> args;
        bool usage, list;
        std::list<std::wstring> giveBack;
        std::list<std::wstring> names;
    } cases[] = {
        {{L"/quarantine"}, false, true, {}, {}},
        {{L"-Quarantine", L"/GIVEBACK:20261216.154724.3120:2", L"/giveback:20261216.154724.3120:worm-script"},
         false, true, {L"20261216.154724.3120:2", L"20261216.154724.3120:worm-script"}, {}},
        {{L"/giveback"}, true, false, {}, {}},
        {{L"/giveback:20261216.154724.3120"}, true, false, {}, {}},
        {{L"/giveback:C:\\Windows\\System32:1"}, true, false, {}, {}},
        {{L"/giveback:20261216.154724.3120:../1"}, true, false, {}, {}},
        {{L"/norestart", L"x"}, false, false, {}, {L"x"}},
    };
    for (const auto& c : cases) {
        // The options are one shared object, so without the reset a list filled by one case would
        // still be there in the next.
        ResetRunOptions();
        std::vector<std::wstring> args = {L"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<wchar_t*> argv;
        // These pointers lead into the strings of args, so args must be complete before they are
        // taken and stay unchanged until parsing is over.
        for (auto& a : args) argv.push_back(a.data());
        RunOptions& options = GetRunOptions();
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(options.ParseCommandLine(int(argv.size()), argv.data()), c.usage);
        EXPECT_EQ(options.listQuarantine, c.list);
        EXPECT_EQ(RequestTexts(options.giveBack), c.giveBack);
        EXPECT_EQ(options.names, c.names);
    }
    ResetRunOptions();
    // The log is closed before it is read back, and the refused entry must appear in it exactly as
    // it was typed.
    g_logFile.Close();
    auto log = testing_support::LogMessages(dir.path() / "run.log");
    EXPECT_NE(std::find(log.begin(), log.end(), L"ERROR: Not a quarantine entry: /giveback:C:\\Windows\\System32:1"),
              log.end());
}

}  // namespace
