// The drive sweep over volumes of the Linux Win32 layer: detection, cleaning
// and the volumes and directories it must pass over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

#include "platform/PathServices.h"
#include "tests/support/MappedDrives.h"

namespace mapped_drives {
namespace {

class DriveSweep : public MappedDrives {
protected:
    void SetUp() override {
        UseEmptyWindir();
        cleaner_ = NewCleaner();
    }
    JsDrovikCleaner& cleaner() { return *cleaner_; }

    std::unique_ptr<JsDrovikCleaner> cleaner_;
};

TEST_F(DriveSweep, InfectedStickIsDetectedUntouchedThenCleaned) {
    Map({"C=c", "E=e:removable", "F=f:other", "G=g:removable"});
    Infect(L"E:\\");
    Infect(L"F:\\");  // neither removable nor fixed media: never looked at
    Infect(L"G:\\");
    auto before = Snapshot(tmp_.path() / "drives");

    EXPECT_TRUE(cleaner().Drives().SweepVolumes(true));
    EXPECT_EQ(Snapshot(tmp_.path() / "drives"), before);
    auto lines = CleanerMessages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"INFO: Processing 'C:\\'...");
    EXPECT_EQ(lines[1], L"INFO: Processing 'E:\\'...");
    EXPECT_TRUE(lines[2] == L"INFO: Found malicious file: E:\\Photos.lnk" ||
                lines[2] == L"INFO: Found malicious file: E:\\plan.docx.lnk" ||
                lines[2] == L"INFO: Malware's infectious file: E:\\.Trashes\\123\\abcdef.js")
        << ::testing::PrintToString(lines[2]);

    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    for (const wchar_t* root : {L"E:\\", L"G:\\"}) {
        std::wstring r = root;
        EXPECT_EQ(testing_support::ReadBytes(Host(r + L"Photos\\cat.jpg")), "meow");
        EXPECT_FALSE(Attributes(r + L"Photos") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(testing_support::ReadBytes(Host(r + L"plan.docx")), "plan");
        EXPECT_EQ(Attributes(r + L"Photos.lnk"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(Attributes(r + L"plan.docx.lnk"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(Attributes(r + L".Trashes"), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_NE(Attributes(L"F:\\Photos.lnk"), INVALID_FILE_ATTRIBUTES);
    lines = CleanerMessages();
    const std::vector<std::wstring> tail = {
        L"INFO: Drovik's script directory cleaned.",
        L"INFO: Directory removed: 'G:\\.Trashes'",
        L"INFO: Drive disinfected successfully: G:\\",
    };
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::wstring>(lines.end() - 3, lines.end()), tail);
    EXPECT_TRUE(Contains(lines, L"INFO: Malware's infectious file: G:\\.Trashes\\123\\abcdef.js"));
    for (const wchar_t* line : {L"INFO: Processing 'E:\\'...", L"INFO: Drovik's script directory cleaned.",
                                L"INFO: Directory removed: 'E:\\.Trashes'",
                                L"INFO: Drive disinfected successfully: E:\\"})
        EXPECT_TRUE(Contains(lines, line)) << ::testing::PrintToString(std::wstring(line));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::wstring& l) { return l.rfind(L"INFO: Processing file: '", 0) == 0; }),
              4);
}

TEST_F(DriveSweep, EmptyTrashesIsNoFindingButIsRemoved) {
    Map({"E=e:removable"});
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
    Put(L"E:\\notes.txt", "user");
    EXPECT_FALSE(cleaner().Drives().SweepVolumes(true));
    EXPECT_EQ(CleanerMessages(),
              (std::vector<std::wstring>{L"INFO: Processing 'E:\\'...", L"ERROR: KWTPDC02: E:\\.Trashes"}));
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    EXPECT_EQ(Attributes(L"E:\\.Trashes"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CleanerMessages(),
              (std::vector<std::wstring>{L"INFO: Processing 'E:\\'...", L"INFO: Directory removed: 'E:\\.Trashes'",
                                         L"INFO: Drive disinfected successfully: E:\\"}));
}

TEST_F(DriveSweep, TrashesWithUserItemsStaysVisibleAndCounts) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    Put(L"E:\\.Trashes\\older.txt", "the user's own");
    ASSERT_TRUE(SetFileAttributesW(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                                                        FILE_ATTRIBUTE_SYSTEM));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    DWORD attributes = Attributes(L"E:\\.Trashes");
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
              FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\older.txt")), "the user's own");
    auto lines = CleanerMessages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              L"WARNING: Trashes directory not empty. Most likely the user had got such dir before infection");
    EXPECT_EQ(lines.back(), L"INFO: Drive disinfected successfully: E:\\");
}

// A numbered folder the worm's script was kept from, left by a clean for a
// file of the user's beside the script, goes once that file is gone: the
// keeper names the kept paths folded, and the script's name is judged so.
TEST_F(DriveSweep, ScriptFolderTheQuarantineHoldsAScriptFromGoesOnceEmpty) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    Put(L"E:\\.Trashes\\123\\readme.txt", "the user's");
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    EXPECT_EQ(Attributes(L"E:\\.Trashes\\123\\abcdef.js"), INVALID_FILE_ATTRIBUTES);
    ASSERT_NE(Attributes(L"E:\\.Trashes\\123"), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(DeleteFileW(L"E:\\.Trashes\\123\\readme.txt"));
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    cleaner_ = NewCleaner();
    cleaner().runTimestamp = L"20261216.101600.43";
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    EXPECT_EQ(Attributes(L"E:\\.Trashes"), INVALID_FILE_ATTRIBUTES);
    const auto lines = CleanerMessages();
    EXPECT_TRUE(Contains(lines, L"INFO: Directory removed: 'E:\\.Trashes\\123'"));
    EXPECT_TRUE(Contains(lines, L"INFO: Drive disinfected successfully: E:\\"));
}

// The first directory listed on a stick ("System Volume Information" on a
// real one) holds no finding; the shortcuts after it must still be seen.
TEST_F(DriveSweep, CleanFirstDirectoryDoesNotHideLaterShortcuts) {
    Map({"E=e:removable"});
    Put(L"E:\\System Volume Information\\IndexerVolumeGuid", "{guid}", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);  // the user's items only: no script to find
    Put(L"E:\\.Trashes\\Photos\\cat.jpg", "meow");
    const std::vector<std::wstring> names = {L"Photos.lnk", L"a.lnk", L"b.lnk", L"c.lnk", L"d.lnk",
                                             L"e.lnk",      L"f.lnk", L"g.lnk", L"h.lnk"};
    for (const auto& name : names) Put(L"E:\\" + name, worm_fixture::WormShortcut());
    // Keep only shortcuts that the directory search lists after a directory.
    bool directorySeen = false;
    size_t kept = 0;
    {
        std::vector<std::pair<std::wstring, bool>> order;
        DirWalker walker;
        ASSERT_EQ(walker.Init(L"E:\\"), 0);
        for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it)
            order.emplace_back((*it).path, (*it).isDirectory);
        for (const auto& [path, isDirectory] : order) {
            directorySeen = directorySeen || isDirectory;
            if (!isDirectory && !directorySeen)
                fs::remove(Host(path));
            else if (!isDirectory)
                ++kept;
        }
    }
    ASSERT_GT(kept, 0u);
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(true));
    auto lines = CleanerMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(L"INFO: Found malicious file: E:\\", 0), 0u) << ::testing::PrintToString(lines[1]);
}

// A volume without a usable mount path is logged and passed over.
TEST_F(DriveSweep, VolumeWithoutPathIsSkipped) {
    const struct {
        unsigned nth;  // failing use of GetVolumePathNamesForVolumeNameW, 0 for none
        uint32_t error;
        const wchar_t* line;
    } cases[] = {{0, 0, L"ERROR: KWTSRD03c"},
                 {1, ERROR_ACCESS_DENIED, L"ERROR: KWTSRD03c"},
                 {2, ERROR_ACCESS_DENIED, L"ERROR: KWTSRD03b, e: 5"},
                 // The code is a signed decimal.
                 {2, 0xE0000001u, L"ERROR: KWTSRD03b, e: -536870911"}};
    for (const auto& c : cases) {
        Unmap();
        Map({c.nth ? "D=d" : "*=reserved", "E=e:removable"});
        Infect(L"E:\\");
        if (c.nth)
            wincompat::InjectFault("GetVolumePathNamesForVolumeNameW", c.nth, c.error, wincompat::FaultMode::Once);
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(true)) << c.nth;
        auto lines = CleanerMessages();
        ASSERT_EQ(lines.size(), 3u) << c.nth;
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1], L"INFO: Processing 'E:\\'...");
    }
}

// Windows 2000 has no mount path query: each volume's drive root is found
// through the drive letters, a volume without one is passed over as ever,
// and the infected stick behind it is detected and cleaned.
TEST_F(DriveSweep, WithoutTheMountPathQueryDrivesAreFoundByTheirLetters) {
    Map({"C=c", "*=reserved", "E=e:removable"});
    Infect(L"E:\\");
    wincompat::SimulateWindows2000(true);
    bool detected = cleaner().Drives().SweepVolumes(true);
    auto detection = CleanerMessages();
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    bool cleaned = cleaner().Drives().SweepVolumes(false);
    wincompat::SimulateWindows2000(false);
    auto cleaning = CleanerMessages();

    EXPECT_TRUE(detected);
    ASSERT_EQ(detection.size(), 4u);
    EXPECT_EQ(detection[0], L"INFO: Processing 'C:\\'...");
    EXPECT_EQ(detection[1], L"ERROR: KWTSRD03c");
    EXPECT_EQ(detection[2], L"INFO: Processing 'E:\\'...");
    EXPECT_TRUE(cleaned);
    EXPECT_TRUE(Contains(cleaning, L"INFO: Drive disinfected successfully: E:\\"));
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\plan.docx")), "plan");
    EXPECT_EQ(wincompat::CallCount("GetVolumePathNamesForVolumeNameW"), 0u);
}

// A detection that finds a shortcut two levels down leaves one search open
// per level; each closes naming the entry its loop stood on when it
// returned: the shortcut in its own directory, and above it the entry after
// the subdirectory that held the finding (no line where that was the last).
TEST_F(DriveSweep, CleanupLinesNameTheEntryEachLevelStoodOn) {
    Map({"E=e:removable"});
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
    Put(L"E:\\a\\b\\worm.lnk", worm_fixture::WormShortcut());
    for (const wchar_t* name : {L"1.txt", L"2.txt", L"3.txt", L"4.txt", L"5.txt", L"6.txt"}) {
        Put(L"E:\\a\\" + std::wstring(name), "user");
        Put(L"E:\\" + std::wstring(name), "user");
    }
    // The name after `name` in the order the search lists `directory`.
    auto after = [](const std::wstring& directory, const std::wstring& name) {
        std::vector<std::wstring> names;
        DirWalker walker;
        EXPECT_EQ(walker.Init(directory), 0);
        for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it)
            names.push_back(GetFileNamePart((*it).path));
        auto at = std::find(names.begin(), names.end(), name);
        EXPECT_NE(at, names.end());
        return at == names.end() || at + 1 == names.end() ? std::wstring() : *(at + 1);
    };
    std::vector<std::wstring> expected = {L"INFO: Processing 'E:\\'...",
                                          L"INFO: Found malicious file: E:\\a\\b\\worm.lnk",
                                          L"INFO: DirWalkerIterator::cleanup('E:\\a\\b', 'worm.lnk', H)"};
    std::wstring next = after(L"E:\\a", L"b");
    if (!next.empty()) expected.push_back(L"INFO: DirWalkerIterator::cleanup('E:\\a', '" + next + L"', H)");
    next = after(L"E:\\", L"a");
    if (!next.empty()) expected.push_back(L"INFO: DirWalkerIterator::cleanup('E:', '" + next + L"', H)");
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));

    EXPECT_TRUE(cleaner().Drives().SweepVolumes(true));
    auto lines = Messages();
    for (auto& line : lines) line = std::regex_replace(line, std::wregex(L", [0-9A-F]{8,16}\\)$"), L", H)");
    EXPECT_EQ(lines, expected);
}

TEST_F(DriveSweep, VolumeSearchFailures) {
    Map({"E=e:removable", "F=f:removable"});
    Infect(L"F:\\");
    wincompat::InjectFault("FindFirstVolumeW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    EXPECT_FALSE(cleaner().Drives().SweepVolumes(true));
    wincompat::InjectFault("FindNextVolumeW", 1, ERROR_GEN_FAILURE, wincompat::FaultMode::Once);
    EXPECT_FALSE(cleaner().Drives().SweepVolumes(true));
    EXPECT_EQ(CleanerMessages(), (std::vector<std::wstring>{L"ERROR: KWTSRD01: err: 00000005",
                                                            L"INFO: Processing 'E:\\'...",
                                                            L"ERROR: KWTSRD04: 0000001F"}));
    EXPECT_EQ(wincompat::CallCount("FindVolumeClose"), 1u);
}

// Nothing outside the drive is reached through a link: not a .Trashes that is
// one, and not a folder of the drive that leads elsewhere.
TEST_F(DriveSweep, LinksLeadingOffTheDriveAreNotFollowed) {
    Map({"E=e:removable", "F=f:removable"});
    fs::create_directories(Outside() / "trash");
    fs::create_directories(Outside() / "shared");
    testing_support::WriteBytes(Outside() / "trash" / "Photos", "outside");
    fs::create_directories(Outside() / "trash" / "123");
    testing_support::WriteBytes(Outside() / "trash" / "123" / "abcdef.js", "outside");
    testing_support::WriteBytes(Outside() / "shared" / "Secret.lnk", worm_fixture::WormShortcut());
    fs::create_directory_symlink(Outside() / "trash", Host(L"E:\\.Trashes"));
    Put(L"E:\\Photos.lnk", worm_fixture::WormShortcut());
    Infect(L"F:\\");
    fs::create_directory_symlink(Outside() / "shared", Host(L"F:\\shared"));
    // On older Windows a shell delete of the script directory would follow it.
    fs::create_directory_symlink(Outside() / "shared", Host(L"F:\\.Trashes\\123\\link"));
    // A worm shortcut's name on the drive, as a link to a file outside it.
    fs::create_symlink(Outside() / "shared" / "Secret.lnk", Host(L"F:\\Bait.lnk"));
    Put(L"F:\\.Trashes\\Bait", "the user's bait");
    auto outside = Snapshot(Outside());

    // A .Trashes that is a link: the worm's shortcut beside it is found, and
    // stays (its item lies behind the link); the drive is not disinfected.
    EXPECT_TRUE(cleaner().Drives().ProcessDrive(L"E:\\", true));
    EXPECT_TRUE(cleaner().Drives().ProcessDrive(L"E:\\", false));
    EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, 1);
    {
        auto lines = CleanerMessages();
        EXPECT_TRUE(Contains(lines, L"ERROR: KWTPDC03: E:\\.Trashes (a link, not followed)"));
        EXPECT_TRUE(Contains(lines, L"WARNING: Drive not fully disinfected: E:\\ (.Trashes is a link, not followed)"));
    }
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    EXPECT_EQ(Snapshot(Outside()), outside);
    EXPECT_NE(Attributes(L"E:\\Photos.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(fs::is_symlink(Host(L"E:\\.Trashes")));
    auto lines = CleanerMessages();
    // The script goes; the link beside it is not the worm's, so its folder stays.
    EXPECT_EQ(Attributes(L"F:\\.Trashes\\123\\abcdef.js"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Contains(lines, L"WARNING: Drovik's script directory kept, it holds files that are not the worm's: "
                                L"F:\\.Trashes\\123\\"));
    EXPECT_TRUE(Contains(lines, L"INFO: Drive disinfected successfully: F:\\"));
    EXPECT_TRUE(fs::is_symlink(Host(L"F:\\.Trashes\\123\\link")));
    EXPECT_TRUE(fs::is_symlink(Host(L"F:\\Bait.lnk")));
    EXPECT_EQ(testing_support::ReadBytes(Host(L"F:\\.Trashes\\Bait")), "the user's bait");
    for (const auto& line : lines) EXPECT_EQ(line.find(L"shared"), std::wstring::npos);
}

TEST_F(DriveSweep, OneUndeletableShortcutEndsTheDrivesCleaning) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    // Both items move first (a file's rename; a folder's attributes on its
    // handle, then its rename), then the batch's deletes: the fourth call is
    // the first delete.
    wincompat::InjectFault("ZwSetInformationFile", 4, ERROR_ACCESS_DENIED,
                           wincompat::FaultMode::Once);
    EXPECT_FALSE(cleaner().Drives().SweepVolumes(false));
    auto lines = CleanerMessages();
    // Both shortcuts are kept in one batch, flushed, then deleted: the first
    // delete fails, the other goes, and the walk stops there.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::wstring& l) { return l.rfind(L"INFO: Processing file: '", 0) == 0; }),
              2);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind(L"ERROR: KWTDBF03: E:\\", 0), 0u);
    EXPECT_EQ(lines.back(), L"ERROR: KWTPDC02: E:\\.Trashes");
    EXPECT_NE(Attributes(L"E:\\.Trashes\\123\\abcdef.js"), INVALID_FILE_ATTRIBUTES);  // the script stays
    const std::wstring failed = lines[lines.size() - 2].substr(std::wstring(L"ERROR: KWTDBF03: ").size());
    EXPECT_NE(Attributes(failed), INVALID_FILE_ATTRIBUTES);
    int shortcutsLeft = (Attributes(L"E:\\Photos.lnk") != INVALID_FILE_ATTRIBUTES) +
                        (Attributes(L"E:\\plan.docx.lnk") != INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(shortcutsLeft, 1);  // the one that failed
    EXPECT_EQ(cleaner().Drives().Result().done.shortcutsDeleted, 1);
}

// A user's folder with a three-digit name, hidden by the worm as
// .Trashes\1NN with a script of the user's inside, is the user's item whether
// or not it can go back: the worm's script folder is the one past it.
TEST_F(DriveSweep, UsersNumberedFolderIsNeverTheScriptDirectory) {
    for (bool placeTaken : {false, true}) {
        SCOPED_TRACE(placeTaken ? "place taken" : "restorable");
        Unmap();
        Map({"E=e:removable"});
        Infect(L"E:\\");
        // Several, so that the search lists some of them before the worm's 123.
        for (const wchar_t* number : {L"100", L"101", L"102", L"110", L"111", L"120", L"130", L"140", L"150"}) {
            std::wstring n = number;
            Put(L"E:\\.Trashes\\" + n + L"\\app.js", "the user's app");
            Put(L"E:\\" + n + L".lnk", worm_fixture::WormShortcut());
            if (placeTaken) Put(L"E:\\" + n + L"\\newer.txt", "the user's newer folder");
        }
        cleaner_ = NewCleaner();
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
        for (const wchar_t* number : {L"100", L"101", L"102", L"110", L"111", L"120", L"130", L"140", L"150"}) {
            std::wstring n = number;
            std::wstring app = (placeTaken ? L"E:\\.Trashes\\" : L"E:\\") + n + L"\\app.js";
            EXPECT_EQ(testing_support::ReadBytes(Host(app)), "the user's app") << ::testing::PrintToString(app);
        }
        EXPECT_EQ(Attributes(L"E:\\.Trashes\\123"), INVALID_FILE_ATTRIBUTES);
        auto lines = CleanerMessages();
        EXPECT_TRUE(Contains(lines, L"INFO: Malware's infectious file: E:\\.Trashes\\123\\abcdef.js"));
        EXPECT_TRUE(Contains(lines, L"INFO: Drovik's script directory cleaned."));
        // Items that could not go back leave the drive's clean incomplete.
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, placeTaken ? 1 : 0);
    }
}

// The trash of a Mac's user 501: its .json and .jsx are not the worm's, and a
// worm script among them goes alone; the folder stays with the user's files.
TEST_F(DriveSweep, ScriptDirectoryWithOtherFilesKeepsThem) {
    Map({"E=e:removable"});
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
    Put(L"E:\\.Trashes\\501\\data.json", "{}");
    Put(L"E:\\.Trashes\\501\\app.jsx", "<App/>");
    EXPECT_FALSE(cleaner().Drives().SweepVolumes(true));
    EXPECT_FALSE(Contains(CleanerMessages(), L"INFO: Malware's infectious file: E:\\.Trashes\\501\\data.json"));

    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    Put(L"E:\\.Trashes\\501\\abcdef.js", "/* stand-in for the worm script */", FILE_ATTRIBUTE_READONLY);
    Put(L"E:\\.Trashes\\501\\sub\\notes.txt", "the user's notes");
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    EXPECT_EQ(Attributes(L"E:\\.Trashes\\501\\abcdef.js"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\501\\data.json")), "{}");
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\501\\app.jsx")), "<App/>");
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\501\\sub\\notes.txt")), "the user's notes");
    auto lines = CleanerMessages();
    EXPECT_TRUE(Contains(lines, L"WARNING: Drovik's script directory kept, it holds files that are not the worm's: "
                                L"E:\\.Trashes\\501\\"));
    EXPECT_FALSE(Contains(lines, L"INFO: Drovik's script directory cleaned."));
    EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, 0);
}

// Folders the walk cannot see into are named. Outside .Trashes they are none
// of the worm's (it runs as the user and names what it makes as Win32 does):
// the drive is cleaned and reported disinfected. Inside .Trashes one may
// hide a user's item or a script: the drive is then not reported disinfected,
// and everything the walk can reach is still cleaned.
TEST_F(DriveSweep, DirectoriesTheWalkCannotSeeAreNamedAndPassedOver) {
    std::wstring deep;
    for (int i = 0; i < 600; ++i) deep += L"\\d";
    std::wstring deepLine = L"KWTWD02: E:\\deep";
    for (int i = 1; i < 512; ++i) deepLine += L"\\d";
    const struct {
        const char* what;
        std::wstring folder;
        std::wstring line;
    } cases[] = {
        // Searched, '*' and '?' are wildcards: the parent would be listed again.
        {"star", L"E:\\odd*name", L"WARNING: KWTWD01: E:\\odd*name (its name cannot be opened through Win32, not entered)"},
        {"question mark", L"E:\\what?", L"WARNING: KWTWD01: E:\\what? (its name cannot be opened through Win32, not entered)"},
        // Deeper than the walk goes (a level holds one open search).
        {"deep", L"E:\\deep" + deep, L"WARNING: " + deepLine + L" (nested past 512 levels, not entered)"},
        {"unlistable", L"E:\\System Volume Information", L"WARNING: KWTWD01: E:\\System Volume Information (cannot be listed, error 5)"},
        {"unlistable in .Trashes", L"E:\\.Trashes\\S-1-5-21", L"ERROR: KWTWD01: E:\\.Trashes\\S-1-5-21 (cannot be listed, error 5)"},
        {"star in .Trashes", L"E:\\.Trashes\\odd*name", L"ERROR: KWTWD01: E:\\.Trashes\\odd*name (its name cannot be opened through Win32, not entered)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool inTrashes = c.folder.rfind(L"E:\\.Trashes\\", 0) == 0;
        Unmap();
        Map({"E=e:removable"});
        Infect(L"E:\\");
        Put(c.folder + L"\\inside.txt", "the user's");
        if (c.folder.find(L"Information") != std::wstring::npos || c.folder.find(L"S-1-5") != std::wstring::npos)
            wincompat::DenyListing(Host(c.folder).string());
        cleaner_ = NewCleaner();
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
        EXPECT_EQ(testing_support::ReadBytes(Host(c.folder + L"\\inside.txt")), "the user's");
        EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\Photos\\cat.jpg")), "meow");
        EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\plan.docx")), "plan");
        EXPECT_EQ(Attributes(L"E:\\.Trashes\\123"), INVALID_FILE_ATTRIBUTES);
        auto lines = CleanerMessages();
        EXPECT_TRUE(Contains(lines, c.line)) << ::testing::PrintToString(lines);
        EXPECT_TRUE(Contains(lines, L"INFO: Drovik's script directory cleaned."));
        EXPECT_EQ(Contains(lines, L"INFO: Drive disinfected successfully: E:\\"), !inTrashes);
        EXPECT_EQ(Contains(lines, L"WARNING: Drive not fully disinfected: E:\\ (a folder of .Trashes could not be "
                                  L"looked into)"),
                  inTrashes);
        EXPECT_LT(lines.size(), 20u);  // one walk of the drive, not a listing of the root over and over
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, inTrashes ? 1 : 0);
    }
}

// A folder the walk cannot see into counts for the verdict only while it may
// hide something of the worm's: one in .Trashes that stays there, or one
// outside whose twin stays in .Trashes (the worm's items came from there, so
// it may hold their shortcuts). One that came back with the user's item is
// the user's; nothing is ever lost.
TEST_F(DriveSweep, AFolderNotSeenIntoCountsOnlyWhileItMayHideTheWorm) {
    const struct {
        const wchar_t* denied;
        const wchar_t* line;
        const wchar_t* verdict;
    } cases[] = {
        {L"E:\\.Trashes\\Photos", L"ERROR: KWTWD01: E:\\.Trashes\\Photos (cannot be listed, error 5)",
         L"INFO: Drive disinfected successfully: E:\\"},
        {L"E:\\work", L"ERROR: KWTWD01: E:\\work (cannot be listed, error 5)",
         L"WARNING: Drive not fully disinfected: E:\\ (a folder that may hold worm shortcuts could not be looked into)"},
        {L"E:\\System Volume Information", L"WARNING: KWTWD01: E:\\System Volume Information (cannot be listed, error 5)",
         L"INFO: Drive disinfected successfully: E:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.denied)));
        Unmap();
        Map({"E=e:removable"});
        Infect(L"E:\\");
        Put(L"E:\\.Trashes\\work\\notes.txt", "notes");
        Put(L"E:\\work\\notes.txt.lnk", worm_fixture::WormShortcut());
        Dir(L"E:\\System Volume Information");
        wincompat::DenyListing(Host(c.denied).string());
        cleaner_ = NewCleaner();
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
        auto lines = CleanerMessages();
        // The walk meets .Trashes\Photos only when it lists .Trashes before
        // Photos.lnk brings the folder back: the file system's order decides.
        const bool photos = std::wstring(c.denied) == L"E:\\.Trashes\\Photos";
        if (!photos) EXPECT_TRUE(Contains(lines, c.line)) << ::testing::PrintToString(lines);
        EXPECT_TRUE(Contains(lines, c.verdict)) << ::testing::PrintToString(lines);
        EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\Photos\\cat.jpg")), "meow");
        const bool workSeen = std::wstring(c.denied) != L"E:\\work";
        EXPECT_EQ(testing_support::ReadBytes(Host(workSeen ? L"E:\\work\\notes.txt" : L"E:\\.Trashes\\work\\notes.txt")),
                  "notes");
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, workSeen ? 0 : 1);
    }
}

// Names Win32 would change on the way (a trailing dot or space) or take for a
// device (aux, con.txt, nul.lnk) are written freely by Linux and macOS: the
// sweep reaches each as the file it is, brings the items back, and never
// opens a device.
TEST_F(DriveSweep, NamesWin32WouldMapElsewhereAreReachedAsTheyAre) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    const wchar_t* const items[] = {L"report.", L"notes ", L"aux", L"con.txt", L"LPT1.log"};
    // The test's own paths are literal too.
    auto put = [this](const std::wstring& win, const std::string& bytes) { Put(LongPath(win), bytes); };
    auto host = [this](const std::wstring& win) { return Host(LongPath(win)); };
    auto content = [](const std::wstring& name) { return "the user's " + std::string(name.begin(), name.end()); };
    for (const wchar_t* item : items) {
        std::wstring name = item;
        put(L"E:\\.Trashes\\" + name, content(name));
        put(L"E:\\" + name + L".lnk", worm_fixture::WormShortcut());
    }
    put(L"E:\\thesis\\aux\\thesis.aux", "LaTeX's own");  // a folder LaTeX writes
    put(L"E:\\thesis\\aux\\ch1.lnk", worm_fixture::WormShortcut());
    put(L"E:\\.Trashes\\thesis\\aux\\ch1", "chapter one");
    put(L"E:\\nul.lnk", worm_fixture::BuildShortcut({700, true, {{0x80, L"C:\\Windows\\System32\\cmd.exe"}}}));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    for (const wchar_t* item : items) {
        std::wstring name = item;
        EXPECT_EQ(testing_support::ReadBytes(host(L"E:\\" + name)), content(name));
        EXPECT_FALSE(fs::exists(host(L"E:\\" + name) += ".lnk"));
    }
    EXPECT_EQ(testing_support::ReadBytes(host(L"E:\\thesis\\aux\\ch1")), "chapter one");
    EXPECT_EQ(testing_support::ReadBytes(host(L"E:\\thesis\\aux\\thesis.aux")), "LaTeX's own");
    EXPECT_TRUE(fs::exists(host(L"E:\\nul.lnk")));
    auto lines = CleanerMessages();
    for (const auto& line : lines) EXPECT_EQ(line.find(L"KWT"), std::wstring::npos) << ::testing::PrintToString(line);
    EXPECT_TRUE(Contains(lines, L"INFO: Drive disinfected successfully: E:\\"));
    EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, 0);
}

// A nested item back in its folder leaves its folders of .Trashes empty:
// they go, deepest first, and .Trashes after them. Any other folder there is
// the user's, empty or not: one inside an item that stays, and one that no
// restore emptied (its shortcut lost).
TEST_F(DriveSweep, OnlyFoldersARestoreEmptiedAreRemoved) {
    for (bool userFolders : {false, true}) {
        SCOPED_TRACE(userFolders ? "with the user's empty folders" : "only emptied folders");
        Unmap();
        Map({"E=e:removable"});
        Infect(L"E:\\");
        Put(L"E:\\.Trashes\\docs\\sub\\plan.txt", "the user's plan", FILE_ATTRIBUTE_HIDDEN);
        Put(L"E:\\docs\\sub\\plan.txt.lnk", worm_fixture::WormShortcut());
        if (userFolders) {
            Dir(L"E:\\.Trashes\\Empty\\inner");  // its place taken: stays, whole
            Put(L"E:\\Empty.lnk", worm_fixture::WormShortcut());
            Dir(L"E:\\empty");
            Dir(L"E:\\.Trashes\\work\\old");  // no shortcut stands for it
        }
        cleaner_ = NewCleaner();
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
        EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\docs\\sub\\plan.txt")), "the user's plan");
        EXPECT_EQ(Attributes(L"E:\\.Trashes\\docs"), INVALID_FILE_ATTRIBUTES);
        auto lines = CleanerMessages();
        auto sub = std::find(lines.begin(), lines.end(), L"INFO: Directory removed: 'E:\\.Trashes\\docs\\sub'");
        auto docs = std::find(lines.begin(), lines.end(), L"INFO: Directory removed: 'E:\\.Trashes\\docs'");
        EXPECT_LT(sub, docs);
        EXPECT_NE(docs, lines.end());
        if (userFolders) {
            EXPECT_TRUE(Attributes(L"E:\\.Trashes\\Empty\\inner") & FILE_ATTRIBUTE_DIRECTORY);
            EXPECT_TRUE(Attributes(L"E:\\.Trashes\\work\\old") & FILE_ATTRIBUTE_DIRECTORY);
            EXPECT_TRUE(Contains(lines, L"WARNING: Trashes directory not empty. Most likely the user had got such "
                                        L"dir before infection"));
        } else {
            EXPECT_EQ(Attributes(L"E:\\.Trashes"), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(lines[lines.size() - 2], L"INFO: Directory removed: 'E:\\.Trashes'");
        }
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, userFolders ? 1 : 0);
    }
}

// A drive whose root cannot be read (an empty card reader, a locked volume)
// is named and passed over: nothing of the worm can be seen there. Only when
// detection found the worm on it does the clean that cannot reach it leave
// the drive infected, with a line that names it; so does a drive that the
// clean's volume enumeration no longer finds.
TEST_F(DriveSweep, DriveNotReadyCountsOnlyWhenDetectionFoundTheWormThere) {
    const struct {
        const char* what;
        bool detectedFirst;
        const char* call;
        DWORD error;
        std::vector<std::wstring> cleanLines;
    } cases[] = {
        {"empty card reader", false, "GetFileAttributesW", ERROR_NOT_READY,
         {L"INFO: Processing 'E:\\'...", L"WARNING: Drive not ready or not readable, passed over: E:\\ (error 21)"}},
        {"found, then not ready", true, "GetFileAttributesW", ERROR_NOT_READY,
         {L"INFO: Processing 'E:\\'...", L"WARNING: Drive not ready or not readable, passed over: E:\\ (error 21)",
          L"ERROR: KWTSRD05: E:\\"}},
        {"found, then no volume list", true, "FindFirstVolumeW", ERROR_ACCESS_DENIED,
         {L"ERROR: KWTSRD01: err: 00000005", L"ERROR: KWTSRD05: E:\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unmap();
        Map({"E=e:removable"});
        Infect(L"E:\\");
        cleaner_ = NewCleaner();
        if (c.detectedFirst) {
            EXPECT_TRUE(cleaner().Drives().SweepVolumes(true));
            ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
        }
        wincompat::InjectFault(c.call, 1, c.error, wincompat::FaultMode::Once);
        EXPECT_FALSE(cleaner().Drives().SweepVolumes(false));
        EXPECT_EQ(CleanerMessages(), c.cleanLines);
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, c.detectedFirst ? 1 : 0);
        EXPECT_NE(Attributes(L"E:\\Photos.lnk"), INVALID_FILE_ATTRIBUTES);
    }
}

// A stick that met two infected PCs holds two script folders, and a Mac's
// trash may hold a .js listed before them: every unclaimed numbered folder's
// scripts go in one run; a folder that holds anything else stays.
TEST_F(DriveSweep, EveryScriptFolderIsCleanedInOneRun) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    Put(L"E:\\.Trashes\\456\\qwerty.js", "/* a second infection's script */");
    Put(L"E:\\.Trashes\\501\\widget.js", "the Mac user's widget");
    Put(L"E:\\.Trashes\\501\\notes.txt", "the Mac user's notes");
    Put(L"E:\\.Trashes\\900\\zzz.js", "/* a third */");

    // Listed first: one line per folder, nothing changed.
    auto before = Snapshot(tmp_.path() / "drives");
    EXPECT_GT(cleaner().ListArtefacts(), 0);
    EXPECT_EQ(Snapshot(tmp_.path() / "drives"), before);
    auto listed = CleanerMessages();
    for (const wchar_t* line : {L"INFO: Script directory to delete: E:\\.Trashes\\123\\",
                                L"INFO: Script directory to delete: E:\\.Trashes\\456\\",
                                L"INFO: Script directory to delete: E:\\.Trashes\\900\\",
                                L"INFO: Script to delete: E:\\.Trashes\\501\\widget.js"})
        EXPECT_TRUE(Contains(listed, line)) << ::testing::PrintToString(std::wstring(line));

    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    for (const wchar_t* gone : {L"E:\\.Trashes\\123", L"E:\\.Trashes\\456", L"E:\\.Trashes\\900",
                                L"E:\\.Trashes\\501\\widget.js"})
        EXPECT_EQ(Attributes(gone), INVALID_FILE_ATTRIBUTES) << ::testing::PrintToString(std::wstring(gone));
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\501\\notes.txt")), "the Mac user's notes");
    auto lines = CleanerMessages();
    EXPECT_TRUE(Contains(lines, L"WARNING: Drovik's script directory kept, it holds files that are not the worm's: "
                                L"E:\\.Trashes\\501\\"));
    EXPECT_TRUE(Contains(lines, L"INFO: Drive disinfected successfully: E:\\"));
    EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, 0);
}

// A shortcut that cannot be read may be the worm's: with an item of its name
// in .Trashes, that item stays hidden and the drive is not disinfected; with
// none, it is only named.
TEST_F(DriveSweep, UnreadableShortcutStandingForAHiddenItemLeavesTheDriveInfected) {
    for (bool itemHidden : {true, false}) {
        SCOPED_TRACE(itemHidden ? "item in .Trashes" : "no item");
        Unmap();
        Map({"E=e:removable"});
        Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
        Put(L"E:\\.Trashes\\123\\abcdef.js", "/* stand-in for the worm script */");
        Put(L"E:\\report.txt.lnk", worm_fixture::WormShortcut());
        if (itemHidden) Put(L"E:\\.Trashes\\report.txt", "the user's report");
        cleaner_ = NewCleaner();
        // The walk opens the shortcut in its held folder; its one read, the
        // sweep's first, fails.
        wincompat::InjectFault("ReadFile", 1, ERROR_SHARING_VIOLATION, wincompat::FaultMode::Once);
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
        auto lines = CleanerMessages();
        EXPECT_TRUE(Contains(lines, L"ERROR: KWTIIBLF01: E:\\report.txt.lnk"));
        EXPECT_EQ(Contains(lines, L"ERROR: KWTIIBLF02: E:\\report.txt.lnk"), itemHidden);
        EXPECT_EQ(Contains(lines, L"INFO: Drive disinfected successfully: E:\\"), !itemHidden);
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, itemHidden ? 1 : 0);
        if (itemHidden) {
            EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\report.txt")), "the user's report");
        }
    }
}

// A second infection hid the first one's shortcut in .Trashes and stands a
// shortcut of its own for it: the first shortcut comes back, then is taken
// for what it is at its place, and the user's item follows it. Listed once.
TEST_F(DriveSweep, ShortcutHiddenByASecondInfectionIsFollowedToTheItem) {
    for (bool outerShortcut : {true, false}) {
        SCOPED_TRACE(outerShortcut ? "with the second shortcut" : "the second shortcut lost");
        Unmap();
        Map({"E=e:removable"});
        Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
        Put(L"E:\\.Trashes\\Photos\\cat.jpg", "meow");
        Put(L"E:\\.Trashes\\Photos.lnk", worm_fixture::WormShortcut(), FILE_ATTRIBUTE_HIDDEN);
        if (outerShortcut) Put(L"E:\\Photos.lnk.lnk", worm_fixture::WormShortcut());
        Put(L"E:\\.Trashes\\123\\abcdef.js", "/* stand-in for the worm script */");
        cleaner_ = NewCleaner();

        auto before = Snapshot(tmp_.path() / "drives");
        cleaner().ListArtefacts();
        EXPECT_EQ(Snapshot(tmp_.path() / "drives"), before);
        auto listed = CleanerMessages();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), L"INFO: Shortcut to delete: E:\\Photos.lnk"), 1);
        EXPECT_EQ(std::count(listed.begin(), listed.end(),
                             L"INFO: Item to restore: 'E:\\.Trashes\\Photos.lnk' to 'E:\\Photos.lnk'"),
                  1);
        EXPECT_TRUE(Contains(listed, L"INFO: Item to restore: 'E:\\.Trashes\\Photos' to 'E:\\Photos'"));
        EXPECT_FALSE(Contains(listed, L"INFO: Shortcut to delete: E:\\.Trashes\\Photos.lnk"));

        ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
        EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
        EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\Photos\\cat.jpg")), "meow");
        for (const wchar_t* gone : {L"E:\\Photos.lnk.lnk", L"E:\\Photos.lnk", L"E:\\.Trashes"})
            EXPECT_EQ(Attributes(gone), INVALID_FILE_ATTRIBUTES) << ::testing::PrintToString(std::wstring(gone));
        EXPECT_TRUE(Contains(CleanerMessages(), L"INFO: Drive disinfected successfully: E:\\"));
        EXPECT_EQ(cleaner().Drives().Result().drivesLeftInfected, 0);
    }
}

// A FIFO by a shortcut's name is no file: opening it neither blocks nor
// succeeds, and the sweep passes it over.
TEST_F(DriveSweep, FifoNamedLikeAShortcutDoesNotBlock) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    const fs::path fifo = Host(L"E:\\x.lnk");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    auto open = std::async(std::launch::async, [] {
        HANDLE h = CreateFileW(L"E:\\x.lnk", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return std::make_pair(h, error);
    });
    if (open.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // releases the blocked open
        open.wait();
        if (writer >= 0) close(writer);
        FAIL() << "CreateFileW blocked on a FIFO";
    }
    auto [handle, error] = open.get();
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, DWORD(ERROR_CANT_ACCESS_FILE));
    EXPECT_TRUE(cleaner().Drives().SweepVolumes(false));
    // Its find data gives no size, too small for a shortcut: the sweep never opens it.
    EXPECT_FALSE(Contains(CleanerMessages(), L"ERROR: KWTIIBLF01: E:\\x.lnk"));
    struct stat st;
    EXPECT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// One failed file-system call anywhere in a drive's clean, once or from then
// on: nothing of the user's is lost, a drive reported disinfected is clean,
// and a second, fault-free clean finishes what the first left (a worm
// shortcut that could not be kept, a script or folder the first could not
// see). Every use of each call is failed in turn, on a fresh drive each time.
TEST_F(DriveSweep, EveryFailedCallOfACleanIsFinishedByTheNext) {
    const std::map<std::wstring, std::string> items = {
        {L"E:\\Photos\\cat.jpg", "meow"}, {L"E:\\plan.docx", "plan"}, {L"E:\\work\\notes.txt", "notes"}};
    auto infect = [this] {
        Infect(L"E:\\");
        Put(L"E:\\.Trashes\\work\\notes.txt", "notes");
        Put(L"E:\\work\\notes.txt.lnk", worm_fixture::WormShortcut());
    };
    // Each item back in place or still hidden, with its bytes.
    auto lost = [this, &items] {
        std::vector<std::wstring> out;
        for (const auto& [place, bytes] : items) {
            const std::wstring hidden = L"E:\\.Trashes\\" + place.substr(3);
            std::error_code ec;
            bool there = fs::is_regular_file(Host(place), ec) && testing_support::ReadBytes(Host(place)) == bytes;
            bool still = fs::is_regular_file(Host(hidden), ec) && testing_support::ReadBytes(Host(hidden)) == bytes;
            if (!there && !still) out.push_back(place);
        }
        return out;
    };
    // What one uninterrupted clean leaves: every item back, no shortcut, no
    // .Trashes. A run refused a folder's removal may leave folders of
    // .Trashes empty (`emptyFoldersLeft`): nothing of the worm's is in them.
    auto clean = [this, &items](bool emptyFoldersLeft = false) {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(Host(L"E:\\"))) {
            const bool inTrashes = e.path().string().find("/.Trashes") != std::string::npos;
            if (e.path().extension() == ".lnk" || (inTrashes && !(emptyFoldersLeft && e.is_directory())))
                left.push_back(e.path().string());
        }
        for (const auto& [place, bytes] : items)
            if (!fs::is_regular_file(Host(place))) left.push_back(testing_support::HostPath(place).string());
        return left;
    };
    Map({"E=e:removable"});
    infect();
    ASSERT_TRUE(cleaner().Drives().SweepVolumes(false));
    ASSERT_EQ(clean(), std::vector<std::string>{});
    std::map<std::string, unsigned> uses;
    for (const char* call : {"GetFileAttributesW", "FindFirstFileW", "FindNextFileW", "CreateFileW",
                             "ZwCreateFile", "ZwSetInformationFile", "ZwQueryDirectoryFile"}) {
        uses[call] = wincompat::CallCount(call);
        ASSERT_GT(uses[call], 0u) << call;
    }
    for (const auto& [call, count] : uses) {
        for (unsigned nth = 1; nth <= count; ++nth) {
            for (auto mode : {wincompat::FaultMode::Once, wincompat::FaultMode::Persistent}) {
                SCOPED_TRACE(call + ":" + std::to_string(nth) + (mode == wincompat::FaultMode::Once ? ":once" : ":persistent"));
                Unmap();
                Map({"E=e:removable"});
                infect();
                cleaner_ = NewCleaner();
                wincompat::InjectFault(call, nth, ERROR_ACCESS_DENIED, mode);
                cleaner().Drives().SweepVolumes(false);
                wincompat::ClearFaults();
                EXPECT_EQ(lost(), std::vector<std::wstring>{});
                if (Contains(CleanerMessages(), L"INFO: Drive disinfected successfully: E:\\"))
                    EXPECT_EQ(clean(true), std::vector<std::string>{});
                ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
                cleaner_ = NewCleaner();
                cleaner().runTimestamp = L"20261216.101600.43";
                cleaner().Drives().SweepVolumes(false);
                EXPECT_EQ(lost(), std::vector<std::wstring>{});
                EXPECT_EQ(clean(), std::vector<std::string>{});
            }
        }
    }
}

// 30 volumes: only the first 25 are examined. Z: stays the host's root,
// where the run log lies.
TEST_F(DriveSweep, AtMostTwentyFiveVolumes) {
    for (wchar_t infected : {L'X', L'Y'}) {
        Unmap();
        std::vector<std::string> items = {"*=none0"};  // first, before A
        for (char letter = 'A'; letter <= 'Y'; ++letter)
            items.push_back(std::string(1, letter) + "=" + std::string(1, char(letter + 32)));
        for (int i = 1; i < 5; ++i) items.push_back("*=none" + std::to_string(i));
        Map(items);
        Infect(std::wstring(1, infected) + L":\\");
        EXPECT_EQ(cleaner().Drives().SweepVolumes(true), infected == L'X');
        // Detection stops at the infected X before it asks for the 26th volume.
        EXPECT_EQ(wincompat::CallCount("FindNextVolumeW"), infected == L'X' ? 24u : 25u);
        auto lines = CleanerMessages();
        EXPECT_EQ(lines[0], L"ERROR: KWTSRD03c");
        EXPECT_TRUE(Contains(lines, L"INFO: Processing 'X:\\'..."));
        EXPECT_FALSE(Contains(lines, L"INFO: Processing 'Y:\\'..."));
    }
}

}  // namespace
}  // namespace mapped_drives
