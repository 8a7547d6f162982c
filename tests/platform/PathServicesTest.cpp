#include <gtest/gtest.h>

#include "platform/PathServices.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(GetFileNamePartTest, Cases) {
    EXPECT_EQ(GetFileNamePart(L"E:\\dir\\name.lnk"), L"name.lnk");
    EXPECT_EQ(GetFileNamePart(L"name.lnk"), L"name.lnk");
    EXPECT_EQ(GetFileNamePart(L"E:\\dir\\"), L"");
    EXPECT_EQ(GetFileNamePart(L"E:\\.."), L"..");
    EXPECT_EQ(GetFileNamePart(L""), L"");
}

TEST(GetEnvironmentVariableStringTest, SetEmptyAndUnset) {
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", L"C:\\Users\\x");
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), L"C:\\Users\\x");
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", L"");
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), L"");
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", nullptr);
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), L"");
    std::wstring longValue(3000, L'v');
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", longValue.c_str());
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), longValue);
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", nullptr);
}

TEST(ShellDeletePathTest, RemovesAWholeTree) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "tree" / "a" / "b");
    testing_support::WriteBytes(dir.path() / "tree" / "a" / "b" / "f.txt", "x");
    testing_support::WriteBytes(dir.path() / "tree" / "g.txt", "y");
    ASSERT_TRUE(SetFileAttributesW(dir.Win(L"tree\\g.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
    int code = -1;
    EXPECT_TRUE(ShellDeletePath(dir.Win(L"tree\\"), &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
}

TEST(ShellDeletePathTest, MissingPathFailsWithTheShellsCode) {
    testing_support::TempDir dir;
    int code = 0;
    EXPECT_FALSE(ShellDeletePath(dir.Win(L"missing"), &code));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(ShellDeletePath(dir.Win(L"missing")));  // no result pointer needed
}

TEST(ShellDeletePathTest, OverlongPathIsRefusedNotCut) {
    testing_support::TempDir dir;
    // A path whose first 259 characters name an existing directory: cutting it
    // short would delete that directory.
    std::wstring base = dir.Win(L"victim");
    fs::create_directories(dir.path() / "victim");
    std::wstring overlong = base + L"\\" + std::wstring(300 - base.size(), L'x');
    std::wstring cut = overlong.substr(0, 259);
    ASSERT_GT(overlong.size(), 259u);
    int code = 0;
    EXPECT_FALSE(ShellDeletePath(overlong, &code));
    EXPECT_EQ(code, int(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(fs::exists(dir.path() / "victim"));
    std::wstring exactly(259, L'y');
    EXPECT_FALSE(ShellDeletePath(dir.Win(L"") + L"\\" + exactly.substr(0, 259 - dir.Win(L"").size() - 1)));
}

TEST(Wow64Test, ThisProcessIsNotUnderWow64AndTheGuardDoesNothing) {
    // The test programs are 64-bit (or native), never WoW64.
    EXPECT_FALSE(IsRunningUnderWow64());
    Wow64RedirectionGuard guard;
    EXPECT_FALSE(guard.isWow64);
    EXPECT_FALSE(guard.disabled);
}

}  // namespace
