// Names compared as Windows compares them, on both hosts: the Linux layer's
// case folding and Windows' own (wine64) must agree on these rows.
#include <gtest/gtest.h>

#include "platform/PathNames.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

TEST(SameNameTest, LetterCaseBeyondAscii) {
    struct Case {
        const wchar_t *a, *b;
        bool same;
    } cases[] = {
        {L"C:\\USERS\\JOSÉ", L"C:\\users\\José", true},
        {L"C:\\Users\\Дмитрий", L"C:\\USERS\\ДМИТРИЙ", true},
        {L"C:\\Users\\ΣΟΦΊΑ", L"c:\\users\\σοφία", true},
        {L"C:\\Users\\josé", L"C:\\Users\\jose", false},  // an accent is no letter case
        {L"C:\\Users\\strasse", L"C:\\Users\\STRAßE", false},  // ß is one letter, SS two
        {L"C:\\Users\\a", L"C:\\Users\\a\\", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameName(c.a, c.b), c.same) << Narrow(c.a) << " / " << Narrow(c.b);
        EXPECT_EQ(FoldedName(c.a) == FoldedName(c.b), c.same) << Narrow(c.a);
    }
}

TEST(IsSameOrInsideTest, NameByName) {
    EXPECT_TRUE(IsSameOrInside(L"C:\\USERS\\JOSÉ\\AppData", L"C:\\users\\José"));
    EXPECT_TRUE(IsSameOrInside(L"C:\\Users\\José", L"C:\\users\\JOSÉ\\"));
    EXPECT_FALSE(IsSameOrInside(L"C:\\Users\\JoséB", L"C:\\Users\\José"));
    EXPECT_TRUE(IsSameOrInside(L"C:\\Windows", L"C:\\"));
}

TEST(WholePathTest, SpellingsOfOneFolder) {
    testing_support::TempDir dir;
    std::wstring base = dir.Win(L"");
    while (!base.empty() && base.back() == L'\\') base.pop_back();
    const std::wstring folder = dir.Win(L"Data");
    std::filesystem::create_directories(testing_support::HostPath(folder));
    for (const std::wstring& spelling :
         {folder, folder + L"\\", folder + L"\\\\", folder + L".", folder + L". .", base + L"\\.\\Data",
          base + L"\\x\\..\\Data", L"\\\\?\\" + folder, base + L"\\DATA"}) {
        EXPECT_TRUE(SameName(WholePath(spelling), folder)) << Narrow(spelling);
        // Each name as its folder spells it.
        EXPECT_EQ(WholePath(spelling).substr(WholePath(spelling).size() - 4), L"Data") << Narrow(spelling);
    }
    // Below what exists, as written.
    EXPECT_TRUE(SameName(WholePath(folder + L"\\Not\\There\\"), folder + L"\\Not\\There"));
    EXPECT_EQ(WholePath(L"relative\\path"), L"");
    EXPECT_EQ(WholePath(L"\\\\server\\share"), L"");
}

}  // namespace
