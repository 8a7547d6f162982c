// Folders held open without delete sharing, in the Linux Win32 layer: Windows
// lets no one rename or replace such a folder; here another process can, so
// a path through the held folder must still reach that folder and never a
// link put in its place.
#include <gtest/gtest.h>
#include <algorithm>
#include <stdlib.h>

#include "compat/fault.h"
#include "compat/testing.h"
#include "log/LogFile.h"
#include "platform/DirWalker.h"
#include "platform/HeldFolders.h"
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

// By name in a folder given by its handle: the folder swapped for a link
// changes nothing; a rename replaces nothing; a delete takes the name.
TEST_F(HeldFolderTest, NamesInAFolderGivenByItsHandleStayInThatFolder) {
    HANDLE tools = Hold(L"E:\\user\\Tools");
    ASSERT_NE(tools, INVALID_HANDLE_VALUE);
    testing_support::WriteBytes(tmp_.path() / "e" / "user" / "Tools" / "taken.txt", "the user's");
    SwapForLink();
    auto open = [&](const wchar_t* name, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* out) {
        std::wstring buffer = name;
        UNICODE_STRING objectName{USHORT(buffer.size() * sizeof(WCHAR)), USHORT(buffer.size() * sizeof(WCHAR)),
                                  &buffer[0]};
        OBJECT_ATTRIBUTES attributes{};
        attributes.Length = sizeof attributes;
        attributes.RootDirectory = tools;
        attributes.ObjectName = &objectName;
        IO_STATUS_BLOCK io{};
        return ZwCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, 0, disposition,
                            options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    };
    auto rename = [&](HANDLE file, const std::wstring& name) {
        struct {
            unsigned char replace;
            HANDLE root;
            ULONG length;
            WCHAR name[32];
        } info{0, tools, ULONG(name.size() * sizeof(WCHAR)), {}};
        std::copy(name.begin(), name.end(), info.name);
        IO_STATUS_BLOCK io{};
        return ZwSetInformationFile(file, &io, &info, sizeof info, 10);
    };
    HANDLE file = nullptr;
    ASSERT_EQ(open(L"new.tmp", GENERIC_READ | GENERIC_WRITE | DELETE, 2 /* create */, 0x40, &file), STATUS_SUCCESS);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "bytes", 5, &written, nullptr));
    EXPECT_EQ(rename(file, L"taken.txt"), NTSTATUS(0xC0000035u));  // collision
    EXPECT_EQ(rename(file, L"notes.txt"), STATUS_SUCCESS);
    HANDLE again = nullptr;
    EXPECT_EQ(open(L"NOTES.TXT", GENERIC_READ, 2, 0x40, &again), NTSTATUS(0xC0000035u));
    CloseHandle(file);

    HANDLE sub = nullptr;
    ASSERT_EQ(open(L"sub", GENERIC_READ, 3 /* open or create */, 0x1, &sub), STATUS_SUCCESS);
    EXPECT_EQ(open(L"sub\\x", GENERIC_READ, 2, 0x40, &again), NTSTATUS(0xC0000033u));  // one name only
    EXPECT_EQ(open(L"notes.txt", GENERIC_READ, 1, 0x1, &again), NTSTATUS(0xC0000103u));  // not a folder
    ASSERT_EQ(open(L"taken.txt", DELETE, 1, 0x40, &again), STATUS_SUCCESS);
    unsigned char remove = 1;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(ZwSetInformationFile(again, &io, &remove, 1, 13), STATUS_SUCCESS);
    CloseHandle(again);
    CloseHandle(sub);
    CloseHandle(tools);

    EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));
    const fs::path away = tmp_.path() / "e" / "user" / "Tools.away";
    EXPECT_EQ(testing_support::ReadBytes(away / "notes.txt"), "bytes");
    EXPECT_TRUE(fs::is_directory(away / "sub"));
    EXPECT_FALSE(fs::exists(away / "taken.txt"));
    EXPECT_FALSE(fs::exists(away / "new.tmp"));
}

// The shell's delete of a tree leaves it through no link: not one put in
// place of a folder on the way, nor one put in place of the tree itself,
// which goes as the link.
TEST_F(HeldFolderTest, AShellDeleteOfATreeNeverLeadsThroughALink) {
    struct Row {
        const char* what;
        const wchar_t* path;
        const char* linkAt;  // below e/user, swapped for a link to `elsewhere`
        bool deleted;
    };
    const Row rows[] = {
        {"the tree itself a link", L"E:\\user\\Tools", "Tools", true},
        {"a folder on the way a link", L"E:\\user\\Tools\\Worm", "Tools", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path user = tmp_.path() / "e" / "user";
        fs::remove_all(user);
        fs::remove_all(tmp_.path() / "elsewhere");
        fs::create_directories(user / "Tools" / "Worm");
        testing_support::WriteBytes(user / "Tools" / "Worm" / "run.js", "worm");
        fs::create_directories(tmp_.path() / "elsewhere" / "Worm");
        testing_support::WriteBytes(tmp_.path() / "elsewhere" / "Worm" / "run.js", "the system's");
        testing_support::WriteBytes(tmp_.path() / "elsewhere" / "kernel.dll", "the system's");
        fs::rename(user / row.linkAt, user / (std::string(row.linkAt) + ".away"));
        fs::create_directory_symlink(tmp_.path() / "elsewhere", user / row.linkAt);
        std::wstring from = std::wstring(row.path) + L'\0';
        from.push_back(L'\0');
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = from.c_str();
        op.fFlags = FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
        EXPECT_EQ(SHFileOperationW(&op) == 0, row.deleted);
        EXPECT_EQ(testing_support::ReadBytes(tmp_.path() / "elsewhere" / "Worm" / "run.js"), "the system's");
        EXPECT_EQ(testing_support::ReadBytes(tmp_.path() / "elsewhere" / "kernel.dll"), "the system's");
        EXPECT_EQ(fs::is_symlink(user / row.linkAt), !row.deleted);
    }
}

// A folder listed by its handle, held from the drive's root down: listed
// only as itself, and what stands at its name or on its way said.
TEST_F(HeldFolderTest, AHeldListingListsOnlyTheFolderItself) {
    testing_support::TempDir logs;
    ASSERT_TRUE(g_logFile.Open(logs.Win(L"run.log")));
    const fs::path user = tmp_.path() / "e" / "user";
    testing_support::WriteBytes(user / "Tools" / "run.js", "worm");
    fs::create_directories(user / "Tools" / "sub");
    testing_support::WriteBytes(user / "notes.txt", "the user's");
    testing_support::WriteBytes(tmp_.path() / "elsewhere" / "kernel.dll", "the system's");
    fs::create_directory_symlink(tmp_.path() / "elsewhere", user / "Link");
    struct Row {
        const char* what;
        const wchar_t* path;
        HeldListing step;
        std::vector<std::wstring> names;  // when listed
        std::wstring why;                 // when refused
    };
    const Row rows[] = {
        {"a folder", L"E:\\user\\Tools\\", HeldListing::Listed, {L"E:\\user\\Tools\\run.js", L"E:\\user\\Tools\\sub"}, L""},
        {"a link at its name", L"E:\\user\\Link", HeldListing::Refused, {}, L"a link stands at its name: E:\\user\\Link"},
        {"a link on its way", L"E:\\user\\Link\\sub", HeldListing::Missing, {}, L""},
        {"a file at its name", L"E:\\user\\notes.txt", HeldListing::Refused, {}, L"a file stands at its name: E:\\user\\notes.txt"},
        {"nothing there", L"E:\\user\\gone", HeldListing::Missing, {}, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::wstring> names;
        std::wstring why;
        EXPECT_EQ(ListHeldDirectory(row.path, [&names](const DirWalkerEntry& e) { names.push_back(e.path); }, &why),
                  row.step);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.names);
        EXPECT_EQ(why, row.why);
    }
    // Through a link on the way to a folder that is there behind it: refused, never listed.
    fs::create_directories(tmp_.path() / "elsewhere" / "System");
    std::wstring why;
    bool listed = false;
    EXPECT_EQ(ListHeldDirectory(L"E:\\user\\Link\\System", [&listed](const DirWalkerEntry&) { listed = true; }, &why),
              HeldListing::Refused);
    EXPECT_FALSE(listed);
    EXPECT_EQ(why, L"a link stands on its way: E:\\user\\Link");
    // A listing cut short says so and tells nothing.
    wincompat::ClearFaults();
    wincompat::InjectFault("ZwQueryDirectoryFile", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    DWORD error = 0;
    listed = false;
    EXPECT_EQ(ListHeldDirectory(L"E:\\user\\Tools", [&listed](const DirWalkerEntry&) { listed = true; }, &why, &error),
              HeldListing::Failed);
    wincompat::ClearFaults();
    EXPECT_FALSE(listed);
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    g_logFile.Close();
}

}  // namespace

namespace {

// A folder held once for many files: asked again (in any case) it is the
// same handle, with no walk from the root; once what it lies in is
// forgotten (moved by the clean), the next ask walks again and sees what
// stands there now.
TEST_F(HeldFolderTest, AKeptWayServesEveryAskUntilItsFolderIsForgotten) {
    held::HeldWayCache ways;
    HANDLE first = nullptr, again = nullptr;
    std::wstring why;
    DWORD error = 0;
    ASSERT_EQ(ways.Hold(L"E:\\user\\Tools", &first, &why, &error), held::HeldWay::Step::Held);
    ways.Forget(L"E:\\us");  // another folder's name, though it starts the same
    SwapForLink();
    EXPECT_EQ(ways.Hold(L"E:\\USER\\tools\\", &again, &why, &error), held::HeldWay::Step::Held);
    EXPECT_EQ(again, first);
    ways.Forget(L"E:\\user");
    EXPECT_EQ(ways.Hold(L"E:\\user\\Tools", &again, &why, &error), held::HeldWay::Step::Refused);
    EXPECT_NE(why.find(L"a link stands on its way"), std::wstring::npos) << ::testing::PrintToString(why);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ways.Hold(L"E:\\user\\None", &again, &why, &error), held::HeldWay::Step::Missing);
}

}  // namespace
