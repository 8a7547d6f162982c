#include <gtest/gtest.h>

#include "platform/PathServices.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(GetFileNamePartTest, Cases) {
    EXPECT_EQ(GetFileNamePart(L"E:\\dir\\name.lnk"), L"name.lnk");
    EXPECT_EQ(GetFileNamePart(L"name.lnk"), L"name.lnk");
    EXPECT_EQ(GetFileNamePart(L"E:\\dir\\"), L"");
    // The text after the last backslash comes back as it stands; dot names are not resolved
    // against the parent.
    EXPECT_EQ(GetFileNamePart(L"E:\\.."), L"..");
    EXPECT_EQ(GetFileNamePart(L""), L"");
}

// A volume is swept from its drive letter wherever that stands in its
// list; one mounted only at folders has none to be swept from.
TEST(DriveRootAmongTest, TheLetterWhereverItStands) {
    struct Row {
        std::wstring list;
        const wchar_t* root;
        const wchar_t* folder;
    } rows[] = {
        {std::wstring(L"E:\\\0", 4), L"E:\\", L""},
        {std::wstring(L"C:\\mnt\\stick\\\0F:\\\0", 18), L"F:\\", L"C:\\mnt\\stick\\"},
        {std::wstring(L"C:\\mnt\\stick\\\0D:\\data\\\0", 23), L"", L"C:\\mnt\\stick\\"},
        {std::wstring(L"E:\\x\\\0", 6), L"", L"E:\\x\\"},
        {std::wstring(L"\0", 1), L"", L""},
    };
    for (const Row& row : rows) {
        std::wstring folder = L"stale";
        const std::wstring list = row.list + L'\0';
        EXPECT_EQ(DriveRootAmong(list.c_str(), &folder), row.root) << row.folder;
        EXPECT_EQ(folder, row.folder);
    }
}

TEST(GetEnvironmentVariableStringTest, SetEmptyAndUnset) {
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", L"C:\\Users\\x");
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), L"C:\\Users\\x");
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", L"");
    // Set-but-empty and unset both read as an empty string, so callers cannot tell the two apart.
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), L"");
    SetEnvironmentVariableW(L"DROVIK_TEST_VALUE", nullptr);
    EXPECT_EQ(GetEnvironmentVariableString(L"DROVIK_TEST_VALUE"), L"");
    // Far longer than MAX_PATH (260), so a reader with a fixed path-sized buffer would cut the
    // value or lose it.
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
    // Starts at a value success never reports, so the 0 below proves that the code was written.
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
    // 301 characters in all: the base, one backslash, then 300 minus the base's length. The base
    // must stay below 300, or the unsigned subtraction wraps.
    std::wstring overlong = base + L"\\" + std::wstring(300 - base.size(), L'x');
    std::wstring cut = overlong.substr(0, 259);
    ASSERT_GT(overlong.size(), 259u);
    int code = 0;
    EXPECT_FALSE(ShellDeletePath(overlong, &code));
    EXPECT_EQ(code, int(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(fs::exists(dir.path() / "victim"));
    std::wstring exactly(259, L'y');
    // Exactly 259 characters, the longest length not refused above; it still fails because nothing
    // of that name exists.
    EXPECT_FALSE(ShellDeletePath(dir.Win(L"") + L"\\" + exactly.substr(0, 259 - dir.Win(L"").size() - 1)));
}

#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit tests run in a 64-bit prefix, as WoW64 processes: a file that
// only SysWOW64 holds is seen through the System32 name, except while a guard
// has redirection off; once the guard is gone it is seen there again.
TEST(Wow64Test, GuardTurnsRedirectionOffAndBackOn) {
    ASSERT_TRUE(IsRunningUnderWow64());
    std::wstring windir = GetEnvironmentVariableString(L"WINDIR");
    ASSERT_FALSE(windir.empty());
    const std::wstring wow = windir + L"\\SysWOW64\\drovik-wow64-probe.txt";
    const std::wstring system32 = windir + L"\\System32\\drovik-wow64-probe.txt";
    // CREATE_ALWAYS replaces a probe left by an interrupted run. The handle is opened without
    // sharing, so it has to be closed before the delete at the end can work.
    HANDLE file = CreateFileW(wow.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_NE(GetFileAttributesW(system32.c_str()), INVALID_FILE_ATTRIBUTES);
    {
        // The inner scope ends the guard's life before the last lookup, which needs redirection
        // back on.
        Wow64RedirectionGuard guard;
        EXPECT_TRUE(guard.isWow64);
        EXPECT_TRUE(guard.disabled);
        EXPECT_EQ(GetFileAttributesW(system32.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_NE(GetFileAttributesW(system32.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(DeleteFileW(wow.c_str()));
}
#else
TEST(Wow64Test, ThisProcessIsNotUnderWow64AndTheGuardDoesNothing) {
    // The 64-bit and native test programs are never WoW64.
    EXPECT_FALSE(IsRunningUnderWow64());
    Wow64RedirectionGuard guard;
    EXPECT_FALSE(guard.isWow64);
    EXPECT_FALSE(guard.disabled);
}
#endif

}  // namespace
