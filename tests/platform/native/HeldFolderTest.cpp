// Folders held open without delete sharing, in the Linux Win32 layer: Windows
// lets no one rename or replace such a folder; here another process can, so
// a path through the held folder must still reach that folder and never a
// link put in its place.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "compat/testing.h"
#include "platform/Win32.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class HeldFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_.path() / "e" / "user" / "Tools");
        fs::create_directories(tmp_.path() / "elsewhere");
        setenv("WINCOMPAT_DRIVES", ("E=" + (tmp_.path() / "e").string()).c_str(), 1);
        wincompat::ReloadDrives();
    }
    void TearDown() override {
        unsetenv("WINCOMPAT_DRIVES");
        wincompat::ReloadDrives();
    }
    static HANDLE Hold(const wchar_t* path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
        return CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    // What another process does behind the layer's back: the folder moved
    // away and a link to another folder in its place.
    void SwapForLink() {
        const fs::path tools = tmp_.path() / "e" / "user" / "Tools";
        fs::rename(tools, tmp_.path() / "e" / "user" / "Tools.away");
        fs::create_directory_symlink(tmp_.path() / "elsewhere", tools);
    }
    testing_support::TempDir tmp_;
};

TEST_F(HeldFolderTest, APathThroughAHeldFolderReachesItAfterItIsSwappedForALink) {
    HANDLE user = Hold(L"E:\\user");
    HANDLE tools = Hold(L"\\\\?\\E:\\user\\Tools");
    ASSERT_NE(user, INVALID_HANDLE_VALUE);
    ASSERT_NE(tools, INVALID_HANDLE_VALUE);
    SwapForLink();

    EXPECT_EQ(GetFileAttributesW(L"E:\\user\\Tools"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    HANDLE file = CreateFileW(L"E:\\user\\TOOLS\\new.tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "bytes", 5, &written, nullptr));
    CloseHandle(file);
    EXPECT_TRUE(SetFileAttributesW(L"E:\\user\\Tools\\new.tmp", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_TRUE(MoveFileW(L"E:\\user\\Tools\\new.tmp", L"\\\\?\\E:\\user\\Tools\\notes.txt"));
    EXPECT_TRUE(CreateDirectoryW(L"E:\\user\\Tools\\sub", nullptr));
    EXPECT_EQ(GetFileAttributesW(L"E:\\user\\Tools\\notes.txt") & FILE_ATTRIBUTE_HIDDEN, DWORD(FILE_ATTRIBUTE_HIDDEN));

    EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));
    const fs::path away = tmp_.path() / "e" / "user" / "Tools.away";
    EXPECT_EQ(testing_support::ReadBytes(away / "notes.txt"), "bytes");
    EXPECT_TRUE(fs::is_directory(away / "sub"));

    // Once let go, the name is resolved as it stands again: the link.
    CloseHandle(tools);
    EXPECT_EQ(GetFileAttributesW(L"E:\\user\\Tools") & FILE_ATTRIBUTE_REPARSE_POINT,
              DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
    CloseHandle(user);
}

// Opened as itself, a link shows as one on its handle; a folder opened so
// that it may be deleted is not held.
TEST_F(HeldFolderTest, ALinkOpenedAsItselfShowsAsOneAndADeleteSharedFolderIsNotHeld) {
    HANDLE shared = Hold(L"E:\\user\\Tools", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    SwapForLink();
    HANDLE link = Hold(L"E:\\user\\Tools");
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(link, &info));
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
    CloseHandle(link);
    HANDLE followed = CreateFileW(L"E:\\user\\Tools", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(followed, &info));
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    CloseHandle(followed);
    CloseHandle(shared);
}

}  // namespace
