// The run's verdict table with a stand-in cleaner: detection status, the
// user's answers, cleaning status and the box mode decide the boxes shown,
// the log lines and the exit code.
#include "app/EntryPoint.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>

#include "app/ExitCodes.h"
#include "app/Options.h"
#include "app/RunSequence.h"
#include "compat/fault.h"
#include "compat/testing.h"
#include "log/LogFile.h"
#include "tests/support/TestConsole.h"
#include "tests/support/TestSupport.h"

namespace {

struct StandInState {
    int detect = CleanerStatus::NotFound;
    int clean = CleanerStatus::Success;
    int detectCalls = 0;
    int cleanCalls = 0;
    bool destroyed = false;
    bool throwOnDetect = false;
};
StandInState g_state;

// Answers from g_state and counts the calls to Detect and Clean. ListArtefacts borrows the clean
// field without touching cleanCalls, so a list run can return 3 items and still be checked for
// zero cleans.
class StandInCleaner : public IUsermodeCleaner, public ICustomArgumentParser, public IArtefactLister {
public:
    // List mode: as many items listed as a clean's status would be.
    int ListArtefacts() override { return g_state.clean; }
    ~StandInCleaner() override { g_state.destroyed = true; }
    int Detect() override {
        ++g_state.detectCalls;
        // Thrown after the count is raised, so a detection that fails still counts as a call.
        if (g_state.throwOnDetect) throw LoggerException{};
        return g_state.detect;
    }
    int Clean(ProgressIndicator&) override {
        ++g_state.cleanCalls;
        return g_state.clean;
    }
    std::wstring GetThreatName() override { return L"JS/Drovik"; }
    bool ParseCustomArguments(const std::list<std::wstring>&) override { return true; }
    void PrintCustomUsage() override {}
};

std::unique_ptr<IUsermodeCleaner> MakeStandIn() { return std::make_unique<StandInCleaner>(); }

// VerdictTable turns these into command line switches, except Redirected, which changes the state
// of the console instead.
enum class Mode { Console, Silent, Forced, SilentForced, Redirected, ListOnly, NoRestart, ForcedNoRestart };

struct Case {
    const char* name;
    Mode mode;
    int detect;
    int clean;  // in list mode, the number of items listed
    // An answer string has to be used up exactly: keys left over fail the test. In "yx" the y
    // accepts the cleaning and the x closes the box that reports the result.
    const char* answers;  // keys typed while boxes wait, in order
    std::vector<std::wstring> boxes;
    std::vector<std::wstring> log;  // after the scan announcement, up to the end
    int exit;
};

const std::wstring kQuestion = L"JS/Drovik found in your system.";
const std::wstring kStill = L"Threat Still Present";
const std::wstring kRestart = L"System Restart Required";
const std::wstring kRemoved = L"Threat Removed";

// Some rows traced: "q1Yx" shows that q and 1 are passed over until Y accepts, and x closes the
// last box. With "ynx" the y accepts the cleaning, status 3 brings the restart question, n
// declines it, and x closes a second box with the same title; the exit code is then 0, not 5. A
// failed detection, 4, ends a console run with 10, but under the forced switch the cleaning still
// goes ahead and its status decides the exit.
std::vector<Case> Cases() {
    return {
        {"detection failed", Mode::Console, 4, 0, "x", {L"Error Occured"}, {L"INFO: Detection failed"}, 10},
        {"not found", Mode::Console, 2, 0, "x", {L"Threat Not Found"}, {L"INFO: JS/Drovik not found"}, 2},
        {"found, answer no", Mode::Console, 0, 0, "nx", {kQuestion, kStill},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning canceled by user"}, 10},
        {"found, other keys then yes", Mode::Console, 0, 0, "q1Yx", {kQuestion, kRemoved},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 0"}, 0},
        {"cleaning failed", Mode::Console, 0, 4, "yx", {kQuestion, kStill},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 4", L"INFO: Cleaning failed"}, 10},
        {"restart wanted, yes", Mode::Console, 0, 3, "yy", {kQuestion, kRestart},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 3"}, 5},
        {"restart wanted, no", Mode::Console, 0, 3, "ynx", {kQuestion, kRestart, kRestart},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 3", L"INFO: Reboot canceled by user."}, 0},
        {"restart now", Mode::Console, 0, 1, "yx", {kQuestion, kRestart},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 1"}, 5},
        {"cleaned, status 2", Mode::Console, 0, 2, "yx", {kQuestion, kRemoved},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 2"}, 0},
        {"cleaned, unknown status", Mode::Console, 0, 7, "yx", {kQuestion, kRemoved},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 7"}, 0},
        {"detection 1 cleans unasked", Mode::Console, 1, 0, "x", {kRemoved}, {L"INFO: Cleaning status: 0"}, 0},
        {"detection 3 cleans unasked", Mode::Console, 3, 0, "x", {kRemoved},
         {L"INFO: JS/Drovik forced clean", L"INFO: Cleaning status: 0"}, 0},
        {"detection 9 cleans unasked", Mode::Console, 9, 0, "x", {kRemoved}, {L"INFO: Cleaning status: 0"}, 0},
        {"silent, infected", Mode::Silent, 0, 0, "", {}, {L"INFO: JS/Drovik found", L"INFO: Cleaning canceled by user"},
         10},
        {"silent, clean", Mode::Silent, 2, 0, "", {}, {L"INFO: JS/Drovik not found"}, 2},
        {"forced after not found, restart", Mode::Forced, 2, 3, "", {},
         {L"INFO: JS/Drovik forced clean", L"INFO: Cleaning status: 3"}, 5},
        {"forced after failure", Mode::Forced, 4, 0, "", {},
         {L"INFO: JS/Drovik forced clean", L"INFO: Cleaning status: 0"}, 0},
        {"forced wins over silent", Mode::SilentForced, 0, 0, "", {},
         {L"INFO: JS/Drovik forced clean", L"INFO: Cleaning status: 0"}, 0},
        {"redirected answers yes", Mode::Redirected, 0, 3, "", {},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 3"}, 5},
        {"list, items", Mode::ListOnly, 0, 3, "", {}, {}, 10},
        {"list, nothing", Mode::ListOnly, 2, 0, "", {}, {}, 2},
        {"list after failed detection", Mode::ListOnly, 4, 0, "", {}, {}, 10},
        // /norestart: the restart is left to whoever started the run; nothing is asked.
        {"no restart, restart wanted", Mode::NoRestart, 0, 3, "y", {kQuestion},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 3",
          L"INFO: Restart needed; left to the caller (/norestart)."}, 3010},
        {"no restart, forced, restart now", Mode::ForcedNoRestart, 2, 1, "", {},
         {L"INFO: JS/Drovik forced clean", L"INFO: Cleaning status: 1",
          L"INFO: Restart needed; left to the caller (/norestart)."}, 3010},
        {"no restart, removed", Mode::NoRestart, 0, 0, "yx", {kQuestion, kRemoved},
         {L"INFO: JS/Drovik found", L"INFO: Cleaning status: 0"}, 0},
        {"no restart, still present", Mode::ForcedNoRestart, 0, 4, "", {},
         {L"INFO: JS/Drovik forced clean", L"INFO: Cleaning status: 4", L"INFO: Cleaning failed"}, 10},
    };
}

// Box titles in screen order: a finished box leaves its title row above a
// text row that ends with the answer.
std::vector<std::wstring> BoxesOnScreen(int height) {
    std::vector<std::wstring> titles;
    // Starts at 1 because the title is read from the row above the answer.
    for (int y = 1; y < height; ++y) {
        std::wstring row = testing_support::TestConsole::Row(y);
        // Compares the end of the row's text, leaving out the blanks that pad it to the screen
        // width. For " [Yes]", 6 characters, the comparison starts at end + 1 - 6; the size check
        // before it keeps that unsigned subtraction from wrapping on a short row.
        auto ends = [&row](const std::wstring& tail) {
            size_t end = row.find_last_not_of(L' ');
            return end != std::wstring::npos && end + 1 >= tail.size() &&
                   row.compare(end + 1 - tail.size(), tail.size(), tail) == 0;
        };
        if (ends(L" [Yes]") || ends(L" [No]") || ends(L" [Ok]")) {
            std::wstring title = testing_support::TestConsole::Row(y - 1);
            // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the title
            // becomes empty.
            title.erase(title.find_last_not_of(L' ') + 1);
            titles.push_back(title);
        }
    }
    return titles;
}

class RunSequenceTest : public ::testing::Test {
protected:
    // The table tests also call this by hand for each case. They rely on the reopened log holding
    // nothing from the case before, because LogAfterScan takes the first scan announcement it
    // meets from the top.
    void SetUp() override {
        wincompat::ClearFaults();
        g_state = StandInState{};
        ResetRunOptions();
        // The single-instance lock is taken below this directory, so it has to be set before
        // RunSequence is called.
        setenv("WINCOMPAT_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
        ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    }
    void TearDown() override {
        g_logFile.Close();
        // A hook left in place would refer to a test's local variables after they are gone.
        wincompat::SetTestConsoleReadHook(nullptr);
        unsetenv("WINCOMPAT_RUNTIME_DIR");
        ResetRunOptions();
    }

    std::vector<std::wstring> LogAfterScan() {
        // Closed so that the file can be read whole. Call this once the run is over; anything
        // logged later needs the file opened again.
        g_logFile.Close();
        auto lines = testing_support::LogMessages(dir.path() / "run.log");
        auto scan = std::find(lines.begin(), lines.end(), L"INFO: Scanning for system infection...");
        // A recognisable line in place of an empty result, so a run that never reached the scan
        // can't pass for one that logged nothing after it.
        if (scan == lines.end()) return {L"(no scan announcement)"};
        return std::vector<std::wstring>(scan + 3, lines.end());  // after the rule and the empty line
    }

    testing_support::TempDir dir;
};

TEST_F(RunSequenceTest, VerdictTable) {
    // High enough for all the boxes of one run to stay on the screen, where BoxesOnScreen reads
    // them afterwards.
    constexpr int kHeight = 200;
    int index = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once for the whole test. Ending that round and
        // starting another gives each case its own state, options and log.
        TearDown();
        SetUp();
        // Each run takes the single-instance lock for good: a lock place of its own.
        setenv("WINCOMPAT_RUNTIME_DIR", (dir.path() / ("run" + std::to_string(index++))).c_str(), 1);
        g_state.detect = c.detect;
        g_state.clean = c.clean;
        testing_support::GlobalTestConsole console(120, kHeight);
        // Done after the console object is made, as that sets up g_console. With no cells there is
        // no screen to read back, which is why the box check further down leaves this mode out.
        if (c.mode == Mode::Redirected) {
            g_console.redirected = true;
            g_console.bufferSize = COORD{0, 0};
            g_console.cells.reset();
        }
        std::deque<wchar_t> answers(c.answers, c.answers + std::strlen(c.answers));
        // Hands over one key at a time, and only when no event is waiting. A box empties the input
        // before it asks, so keys queued all at once would be lost to the first box.
        wincompat::SetTestConsoleReadHook([&answers] {
            if (wincompat::PendingTestEvents() == 0 && !answers.empty()) {
                wchar_t key = answers.front();
                answers.pop_front();
                // towupper leaves digits and capitals as they are, so '1' and 'Y' in "q1Yx" get
                // their proper virtual-key codes too.
                wincompat::QueueTestKeyPress(uint16_t(std::towupper(key)), key);
            }
        });
        std::vector<std::wstring> args = {L"DrovikCleaner.exe"};
        if (c.mode == Mode::Silent || c.mode == Mode::SilentForced) args.push_back(L"/s");
        if (c.mode == Mode::Forced || c.mode == Mode::SilentForced || c.mode == Mode::ForcedNoRestart)
            args.push_back(L"-F");
        if (c.mode == Mode::NoRestart || c.mode == Mode::ForcedNoRestart) args.push_back(L"-NoRestart");
        if (c.mode == Mode::ListOnly) args.push_back(L"/n");
        // Built after the last push_back, since growing args could move the strings these pointers
        // lead to.
        std::vector<wchar_t*> argv;
        for (auto& a : args) argv.push_back(a.data());

        int code = RunSequence(int(argv.size()), argv.data(), MakeStandIn);

        EXPECT_EQ(code, c.exit);
        // One detection in every mode, the forced and list ones included, even where its result
        // doesn't decide what follows.
        EXPECT_EQ(g_state.detectCalls, 1);
        // Whether Clean had to run is read from the expected log: a row with a "Cleaning status"
        // line needs exactly one call, and a row without one needs none.
        bool removal = std::any_of(c.log.begin(), c.log.end(),
                                   [](const std::wstring& l) { return l.rfind(L"INFO: Cleaning status: ", 0) == 0; });
        EXPECT_EQ(g_state.cleanCalls, removal ? 1 : 0);
        EXPECT_TRUE(g_state.destroyed);
        // A key still here means that fewer boxes asked than the row expects.
        EXPECT_TRUE(answers.empty()) << "keys left unread";
        if (c.mode != Mode::Redirected) EXPECT_EQ(BoxesOnScreen(kHeight), c.boxes);
        EXPECT_EQ(LogAfterScan(), c.log);
        wincompat::SetTestConsoleReadHook(nullptr);
    }
}

// The summary's verdict word for each way a run ends, read while the
// cleaner still exists.
TEST_F(RunSequenceTest, SummaryNamesHowTheRunEnded) {
    // With the cleaner reporting a find, /s alone ends as declined because silent mode answers the
    // question with no. Status 3 is restarting with exit 5, and adding /norestart turns the same
    // status into restart_needed with 3010. No read hook is set, so none of these runs may depend
    // on a key.
    const struct {
        std::vector<std::wstring> args;
        int detect;
        int clean;
        const wchar_t* verdict;
        int exit;
    } cases[] = {
        {{L"/s"}, 2, 0, L"not_found", 2},
        {{L"/s"}, 0, 0, L"declined", 10},
        {{L"/f"}, 0, 0, L"removed", 0},
        {{L"/f"}, 0, 4, L"still_present", 10},
        {{L"/f"}, 0, 3, L"restarting", 5},
        {{L"/f", L"/norestart"}, 0, 3, L"restart_needed", 3010},
        {{L"/?"}, 0, 0, L"usage", 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        TearDown();
        SetUp();
        // The process keeps the lock of each run, so a shared directory would make the second case
        // end as already running.
        setenv("WINCOMPAT_RUNTIME_DIR", (dir.path() / ("summary" + std::to_string(index++))).c_str(), 1);
        // SetUp doesn't reset the summary, and without this the verdict of the previous case could
        // satisfy the check.
        GetRunSummary() = RunSummary{};
        g_state.detect = c.detect;
        g_state.clean = c.clean;
        testing_support::GlobalTestConsole console(120, 100);
        std::vector<std::wstring> args = {L"DrovikCleaner.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<wchar_t*> argv;
        for (auto& a : args) argv.push_back(a.data());
        EXPECT_EQ(RunSequence(int(argv.size()), argv.data(), MakeStandIn), c.exit);
        EXPECT_EQ(GetRunSummary().verdict, c.verdict);
        // With nothing else recorded in the summary, the line holds the verdict and the exit code
        // alone.
        EXPECT_EQ(SummaryLine(GetRunSummary(), c.exit),
                  std::wstring(L"Summary: verdict=") + c.verdict + L" exit=" + std::to_wstring(c.exit));
    }
}

TEST_F(RunSequenceTest, FaultUnwindsTheRunAndReleasesTheCleaner) {
    g_state.throwOnDetect = true;
    // Redirection can be switched off only in a 32-bit process on 64-bit Windows, so that has to
    // be simulated for the check below to mean anything.
    wincompat::SimulateWow64(true);
    std::vector<std::wstring> args = {L"DrovikCleaner.exe", L"/s"};
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The exception has to reach the caller, yet the cleaner must be destroyed and the redirection
    // restored on its way out.
    EXPECT_THROW(RunSequence(int(argv.size()), argv.data(), MakeStandIn), LoggerException);
    EXPECT_TRUE(g_state.destroyed);
    EXPECT_FALSE(wincompat::Wow64RedirectionDisabled()) << "redirection left off after the fault";
    wincompat::SimulateWow64(false);
}

TEST_F(RunSequenceTest, SecondInstanceStopsBeforeTheScan) {
    std::vector<std::wstring> args = {L"DrovikCleaner.exe", L"/s"};
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Detect answers NotFound by default, so the first run ends normally and leaves the lock
    // taken. An ASSERT, because the rest proves nothing without that lock.
    ASSERT_EQ(RunSequence(int(argv.size()), argv.data(), MakeStandIn), ExitNotInfected);
    // Starts the log again so that the announcement of the first run isn't found in place of the
    // second's.
    g_logFile.Close();
    ASSERT_TRUE(g_logFile.Open(dir.Win(L"run.log")));
    // This process holds the lock now, as a first instance would.
    EXPECT_EQ(RunSequence(int(argv.size()), argv.data(), MakeStandIn), ExitAlreadyRunning);
    // Still the one call of the first run: the second stopped before detection.
    EXPECT_EQ(g_state.detectCalls, 1);
    EXPECT_EQ(LogAfterScan(), std::vector<std::wstring>{L"(no scan announcement)"});
}

TEST_F(RunSequenceTest, UsageAndRejectedArgumentsEndWithOneBeforeTheCleanerRuns) {
    std::vector<std::wstring> args = {L"DrovikCleaner.exe", L"-h"};
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(RunSequence(int(argv.size()), argv.data(), MakeStandIn), ExitUsage);
    EXPECT_EQ(g_state.detectCalls, 0);
    // The cleaner is created even for a usage run, and has to be released although it never
    // detected anything.
    EXPECT_TRUE(g_state.destroyed);
}

}  // namespace
