// Recognising the worm's shortcuts and script by their bytes and paths.
#include <gtest/gtest.h>

#include <map>

#include "cleaner/JsDrovikCleaner.h"
#include "platform/PathNames.h"
#include "log/LogFile.h"
#include "tests/cleaner/WormShortcutBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using worm_fixture::BuildShortcut;
using worm_fixture::ShortcutRecipe;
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
    // Anywhere in the first 64 KiB, up to the last byte read; "shell32.dll"
    // is 11 bytes of marker.
    std::string farBack = BuildShortcut({900, true, Replaced(2, 5000, L"shell32.dll")});
    std::string acrossFirstRead = BuildShortcut({900, true, Replaced(2, 4096 - 5, L"shell32.dll")});
    std::string endsAtLastByte = BuildShortcut({700, true, WithoutText(2)}) +
                                 worm_fixture::Utf16Le(L"shell32.dll").substr(0, 11);
    std::string cutShort = endsAtLastByte.substr(0, endsAtLastByte.size() - 1);
    std::string endsAtLimit = BuildShortcut({70000, true, Replaced(2, 65536 - 11, L"shell32.dll")});
    std::string pastLimit = BuildShortcut({70000, true, Replaced(2, 65536 - 10, L"shell32.dll")});
    // Only the icon location, which the shell rewrites, matches in either
    // case; the texts the worm writes itself keep their case, so a user's
    // script link with ".tra" in a name is not the worm's.
    std::string userSync = BuildShortcut({700, true, {{0x80, L"C:\\Windows\\system32\\cmd.exe"},
                                                      {0x120, L"/c wscript.exe E:\\Scripts\\sync.transfer.vbs"},
                                                      {0x220, L"%SystemRoot%\\system32\\shell32.dll"}}});
    std::string upperCase = BuildShortcut({700, true, {{0x80, L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE"},
                                                       {0x120, L"/C START WSCRIPT.EXE .TRASHES\\123\\X.JS"},
                                                       {0x220, L"%SYSTEMROOT%\\SYSTEM32\\SHELL32.DLL"}}});
    std::string mixedCase = BuildShortcut({700, true, Replaced(2, 0x220, L"%SystemRoot%\\System32\\SHELL32.dll")});
    std::string wideLetter = BuildShortcut({700, true, Replaced(2, 0x220, L"s\u0148ell32.dll")});

    const struct {
        const wchar_t* name;
        std::string bytes;
        bool expected;
    } cases[] = {
        {L"worm.lnk", worm, true},
        {L"capital.LNK", worm, true},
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
        {L"far.lnk", farBack, true},
        {L"across.lnk", acrossFirstRead, true},
        {L"lastbyte.lnk", endsAtLastByte, true},
        {L"cutshort.lnk", cutShort, false},
        {L"limit.lnk", endsAtLimit, true},
        {L"pastlimit.lnk", pastLimit, false},
        {L"upper.lnk", upperCase, false},
        {L"usersync.lnk", userSync, false},
        {L"mixed.lnk", mixedCase, true},
        {L"wide.lnk", wideLetter, false},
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

// Links as the shell-link API writes them: the item's name in the worm's
// arguments puts the icon location far back, past 768 bytes for long names.
TEST_F(ShortcutCheck, LinksWrittenByTheShellAreJudgedByTheirMarkers) {
    const auto fixtures = worm_fixture::LinkFixtures();
    ASSERT_EQ(fixtures.size(), 19u);
    for (const auto& f : fixtures) {
        ASSERT_GT(f.bytes.size(), 500u) << f.file;
        std::wstring path = tmp_.Win(std::wstring(f.file.begin(), f.file.end()));
        testing_support::WriteBytes(testing_support::HostPath(path), f.bytes);
        EXPECT_EQ(IsMaliciousShortcut(DirWalkerEntry{path, false, true, 0, f.bytes.size()}), f.kind != "user")
            << f.file;
    }
    EXPECT_TRUE(Messages().empty());
}

// The search's size stands for the file's: under 20 bytes the link cannot
// pass and is not opened, whatever is on disk by now.
TEST_F(ShortcutCheck, SizeFromTheSearchSparesTheOpen) {
    const std::wstring worm = tmp_.Win(L"worm.lnk");
    testing_support::WriteBytes(testing_support::HostPath(worm), worm_fixture::WormShortcut());
    EXPECT_FALSE(IsMaliciousShortcut(DirWalkerEntry{worm, false, true, 0, 19}));
    EXPECT_TRUE(IsMaliciousShortcut(DirWalkerEntry{worm, false, true, 0, 20}));
    EXPECT_FALSE(IsMaliciousShortcut(DirWalkerEntry{tmp_.Win(L"gone.lnk"), false, true, 0, 0}));

    // The walker hands on the size the search reported.
    testing_support::WriteBytes(testing_support::HostPath(tmp_.Win(L"short.lnk")), worm_fixture::LinkHeader());
    std::map<std::wstring, uint64_t> sizes;
    DirWalker walker;
    ASSERT_EQ(walker.Init(tmp_.Win()), 0);
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (entry.isDirectory || entry.path.size() < 4 || entry.path.compare(entry.path.size() - 4, 4, L".lnk") != 0)
            continue;
        sizes[entry.path] = entry.size;
        EXPECT_EQ(IsMaliciousShortcut(entry), entry.path == worm);
    }
    EXPECT_EQ(sizes, (std::map<std::wstring, uint64_t>{{worm, worm_fixture::WormShortcut().size()},
                                                       {tmp_.Win(L"short.lnk"), 20}}));
    EXPECT_TRUE(Messages().empty());  // the missing one was never opened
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

TEST(BytePattern, FirstOffsetWithWildcardsUpToTheLast) {
    unsigned char buffer[768] = {};
    const unsigned char pattern[] = {'a', '?', 'c'};
    buffer[700] = 'a', buffer[701] = 'x', buffer[702] = 'c';
    buffer[500] = 'a', buffer[501] = 'c', buffer[502] = 'c';
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer, 768), 500);
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer, 502), -1);  // the window ends inside the match
    buffer[500] = 0;
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer, 768), 700);
    buffer[700] = 0;
    buffer[765] = 'a', buffer[766] = 'b', buffer[767] = 'c';  // ends at the last byte
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer, 768), 765);
    EXPECT_EQ(FindBytePattern(pattern, 3, buffer, 767), -1);

    EXPECT_EQ(FindBytePattern(nullptr, 3, buffer, 768), -1);
    EXPECT_EQ(FindBytePattern(pattern, 3, nullptr, 768), -1);
    const unsigned char zeros[768] = {};
    std::vector<unsigned char> longPattern(769, 0);
    EXPECT_EQ(FindBytePattern(longPattern.data(), 769, zeros, 768), -1);
    EXPECT_EQ(FindBytePattern(longPattern.data(), 768, zeros, 768), 0);
    EXPECT_EQ(FindBytePattern(pattern, 0, zeros, 0), 0);
}

TEST(BytePattern, AsciiLettersMatchInEitherCaseOtherBytesExactly) {
    auto find = [](const std::string& pattern, const std::string& data) {
        return FindBytePattern(reinterpret_cast<const unsigned char*>(pattern.data()), pattern.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size());
    };
    EXPECT_EQ(find("shell32", "xxSHELL32"), 2);
    EXPECT_EQ(find("SHELL32", "xxsHeLl32"), 2);
    EXPECT_EQ(find("Az", "aZ"), 0);
    // Folding by setting bit 0x20 would take these for '3', '.', 'e' and '@'.
    EXPECT_EQ(find("shell3", std::string("shell\x13", 6)), -1);
    EXPECT_EQ(find("d.", std::string("d\x0e", 2)), -1);
    EXPECT_EQ(find("e", "\x45"), 0);
    EXPECT_EQ(find("e", "\xc5"), -1);
    EXPECT_EQ(find("@", "`"), -1);
    EXPECT_EQ(find("[", "{"), -1);
    // A UTF-16LE letter is its letter byte and a zero byte: a wider character is no match.
    EXPECT_EQ(find(std::string("h\0", 2), std::string("H\x01", 2)), -1);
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
        // Searched: a long path's prefix stands before the drive letter.
        {L"\\\\?\\E:\\.Trashes\\123\\a.js", true},
        // The name's folder is the last one: "x.js" is no numbered folder.
        {L"E:\\.Trashes\\001\\x.js\\s.js", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(IsWormScript(path), expected) << ::testing::PrintToString(std::wstring(path));
}

// The keeper hands back kept paths folded (upper case on Windows, lower in
// the Linux layer): a worm script is still one there, a user's file is not.
TEST(PathFunctions, KeptWormScriptIsJudgedInItsFoldedSpelling) {
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"E:\\.Trashes\\123\\abcdef.js", true},
        {L"E:\\.Trashes\\123\\A_9.js", true},
        {L"E:\\.Trashes\\501\\data.json", false},
        {L"E:\\.Trashes\\123\\a-b.js", false},
        {L"E:\\.Trashes\\123\\.js", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(IsKeptWormScript(FoldedName(path)), expected) << ::testing::PrintToString(std::wstring(path));
}

}  // namespace
