// Recognising the worm's shortcuts and script by their bytes and paths.
#include <gtest/gtest.h>

#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "tests/cleaner/WormShortcutBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using worm_fixture::BuildShortcut;
using worm_fixture::ShortcutSpec;
using worm_fixture::WormTexts;

std::vector<std::pair<size_t, std::wstring>> WithoutText(size_t index) {
    auto texts = WormTexts();
    texts.erase(texts.begin() + index);
    return texts;
}

std::vector<std::pair<size_t, std::wstring>> Replaced(size_t index, size_t offset, const std::wstring& text) {
    auto texts = WormTexts();
    texts[index] = {offset, text};
    return texts;
}

class ShortcutCheck : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_logFile.Open(tmp_.Win(L"run.log"))); }
    void TearDown() override { g_logFile.Close(); }
    std::vector<std::wstring> Messages() {
        g_logFile.Close();
        return testing_support::LogMessages(tmp_.path() / "run.log");
    }
    TempDir tmp_;
};

TEST_F(ShortcutCheck, HeaderAndMarkersDecide) {
    std::string worm = worm_fixture::WormShortcut();
    std::string otherClassId = worm;
    otherClassId[19] = 0x47;  // the 20th byte is not compared
    std::string wrongHeader = worm;
    wrongHeader[12] = 0x00;
    std::string tooShort = worm.substr(0, 19);
    // Each marker in turn: the texts hold cmd.exe, wscript.exe with .Trashes,
    // and shell32.dll.
    std::string noCmd = BuildShortcut({700, true, WithoutText(0)});
    std::string noWscript = BuildShortcut({700, true, Replaced(1, 0x120, L"/c start .Trashes\\123\\abcdef.js")});
    std::string noTrashes = BuildShortcut({700, true, Replaced(1, 0x120, L"/c start wscript.exe 123\\abcdef.js")});
    std::string noShell32 = BuildShortcut({700, true, WithoutText(2)});
    // The user's own shortcut to the command interpreter.
    std::string userCmd = BuildShortcut({700, true, {{0x80, L"C:\\Windows\\System32\\cmd.exe"}}});
    std::string cmdDotAlone = BuildShortcut({700, true, Replaced(0, 0x80, L"cmd.")});
    std::string cmdAlmost = BuildShortcut({700, true, Replaced(0, 0x80, L"cmd")});
    std::string oddOffsets = BuildShortcut({700, true, {{0x81, L"cmd.exe"}, {0x101, L"wscript.exe .Trashes"},
                                                        {0x1F3, L"shell32.dll"}}});
    // "shell32.dll" as 11 bytes: starting at 757 it ends exactly at byte 768.
    std::string atLastOffset = BuildShortcut({900, true, Replaced(2, 768 - 11, L"shell32.dll")});
    std::string beforeLastOffset = BuildShortcut({900, true, Replaced(2, 768 - 12, L"shell32.dll")});

    const struct {
        const wchar_t* name;
        std::string bytes;
        bool expected;
    } cases[] = {
        {L"worm.lnk", worm, true},
        {L"upper.LNK", worm, true},
        {L"class.lnk", otherClassId, true},
        {L"header.lnk", wrongHeader, false},
        {L"short.lnk", tooShort, false},
        {L"empty.lnk", "", false},
        {L"nocmd.lnk", noCmd, false},
        {L"nowscript.lnk", noWscript, false},
        {L"notrashes.lnk", noTrashes, false},
        {L"noshell32.lnk", noShell32, false},
        {L"usercmd.lnk", userCmd, false},
        {L"cmddot.lnk", cmdDotAlone, true},
        {L"cmd.lnk", cmdAlmost, false},
        {L"odd.lnk", oddOffsets, true},
        {L"last.lnk", atLastOffset, false},
        {L"beforelast.lnk", beforeLastOffset, true},
        {L"worm.lnk.txt", worm, false},
        {L"worm.lnkx", worm, false},
        {L"worm", worm, false},
    };
    for (const auto& c : cases) {
        std::wstring path = tmp_.Win(c.name);
        testing_support::WriteBytes(testing_support::HostPath(path), c.bytes);
        EXPECT_EQ(IsMaliciousShortcut(DirWalkerEntry{path, false, true}), c.expected)
            << testing_support::HostPath(path).string();
    }
    EXPECT_TRUE(Messages().empty());  // every file opened, none failed
}

TEST_F(ShortcutCheck, UnopenableShortcutIsLoggedAndOtherNamesAreNeverOpened) {
    fs::create_directory(tmp_.path() / "folder.lnk");
    const std::wstring missing = tmp_.Win(L"missing.lnk");
    const std::wstring folder = tmp_.Win(L"folder.lnk");
    EXPECT_FALSE(IsMaliciousShortcut(DirWalkerEntry{missing, false, true}));
    EXPECT_FALSE(IsMaliciousShortcut(DirWalkerEntry{folder, false, true}));
    // Would be logged as unopenable if they were opened at all.
    EXPECT_FALSE(IsMaliciousShortcut(DirWalkerEntry{tmp_.Win(L"missing.lnk.txt"), false, true}));
    EXPECT_FALSE(IsMaliciousShortcut(DirWalkerEntry{tmp_.Win(L"missing"), false, true}));
    EXPECT_EQ(Messages(),
              (std::vector<std::wstring>{L"ERROR: KWTIIBLF01: " + missing, L"ERROR: KWTIIBLF01: " + folder}));
}

TEST(BytePattern, FirstOffsetWithWildcardsAndNeverTheLast) {
    unsigned char buffer[768] = {};
    const unsigned char pattern[] = {'a', '?', 'c'};
    buffer[700] = 'a', buffer[701] = 'x', buffer[702] = 'c';
    buffer[500] = 'a', buffer[501] = 'c', buffer[502] = 'c';
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer), 500);
    buffer[500] = 0;
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer), 700);
    buffer[700] = 0;
    buffer[765] = 'a', buffer[766] = 'b', buffer[767] = 'c';  // offset 768 - 3
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer), -1);
    buffer[764] = 'a', buffer[765] = 'b', buffer[766] = 'c';  // offset 768 - 4
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer), 764);

    EXPECT_EQ(FindBytePattern(nullptr, 3, buffer), -1);
    EXPECT_EQ(FindBytePattern(pattern, 3, nullptr), -1);
    const unsigned char zeros[768] = {};
    std::vector<unsigned char> longPattern(769, 0);
    EXPECT_EQ(FindBytePattern(longPattern.data(), 769, zeros), -1);
    EXPECT_EQ(FindBytePattern(longPattern.data(), 768, zeros), -1);  // offset 0 is the last one
    EXPECT_EQ(FindBytePattern(longPattern.data(), 767, zeros), 0);
}

TEST(BytePattern, MatchAtReportsWhereAnUnbrokenRunEnds) {
    auto match = [](const std::string& data, const std::string& pattern) {
        return MatchBytePatternAt(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<const unsigned char*>(pattern.data()), pattern.size());
    };
    EXPECT_EQ(match("abc", "abc"), 0);
    EXPECT_EQ(match("xxabc", "abc"), 2);
    EXPECT_EQ(match("xxa?c", "a?c"), 2);
    EXPECT_EQ(match("xyz", "a?c"), -1);
    EXPECT_EQ(match("ab", "abc"), -1);
    // A mismatch restarts the pattern after the byte that broke the run.
    EXPECT_EQ(match("aab", "ab"), -1);
}

TEST(PathFunctions, ExtensionIsTextAfterTheLastDot) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"E:\\Photos.lnk", L"lnk"}, {L"E:\\plan.docx.LNK", L"LNK"}, {L"E:\\dir.x\\file", L"x\\file"},
        {L"E:\\file", L""},          {L"E:\\file.", L""},            {L"", L""},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(GetFileExtension(path), extension) << path;
}

TEST(PathFunctions, WormScriptPatternIsSearchedNotMatched) {
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"E:\\.Trashes\\123\\abcdef.js", true},
        {L"e:\\.Trashes\\000\\A_9.js", true},
        // The name ends at ".js": a Mac's trash of user 501 holds the user's .json and .jsx files.
        {L"E:\\.Trashes\\123\\a.jsx", false},
        {L"E:\\.Trashes\\501\\data.json", false},
        {L"E:\\.Trashes\\123\\a.js\\inner.txt", false},
        {L"E:\\.Trashes\\123\\a.js.txt", false},
        {L"E:\\.Trashes\\1234\\a.js", false},
        {L"E:\\.Trashes\\12\\a.js", false},
        {L"E:\\.trashes\\123\\a.js", false},
        {L"E:\\.Trashes\\123\\a.JS", false},
        {L"E:\\.Trashes\\123\\.js", false},
        {L"E:\\.Trashes\\123\\a-b.js", false},
        {L"E:\\.Trashes\\123\\\u00e9.js", false},
        {L"E:\\sub\\.Trashes\\123\\a.js", false},
        {L"1:\\.Trashes\\123\\a.js", false},
        {L"E:\\.Trashes\\123\\", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(IsWormScript(path), expected) << ::testing::PrintToString(std::wstring(path));
}

}  // namespace
