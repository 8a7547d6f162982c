// The drive media probe against mapped drives of the Linux Win32 layer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "compat/fault.h"
#include "compat/testing.h"
#include "platform/NativeProbe.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Maps four temporary folders as drives: C with no type given, E as removable, F as other, and one
// volume without a letter. G stays unmapped, which the tests use as the drive that is not there.
class NativeProbeDrives : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"c", "e", "f", "r"}) fs::create_directories(tmp_.path() / d);
        std::string mappings = "C=" + (tmp_.path() / "c").string() + ";E=" + (tmp_.path() / "e").string() +
                           ":removable;F=" + (tmp_.path() / "f").string() + ":other;*=" +
                           (tmp_.path() / "r").string();
        // The mapping takes effect at the reload, so the variable must be set first. TearDown
        // keeps the same order, so that later tests do not inherit these folders.
        setenv("WINCOMPAT_DRIVES", mappings.c_str(), 1);
        wincompat::ReloadDrives();
        wincompat::ClearFaults();
    }
    void TearDown() override {
        wincompat::ClearFaults();
        unsetenv("WINCOMPAT_DRIVES");
        wincompat::ReloadDrives();
    }
    testing_support::TempDir tmp_;
};

TEST_F(NativeProbeDrives, MediaTypeOfEachDrive) {
    const std::pair<const wchar_t*, int> cases[] = {
        {L"C:\\", 3}, {L"c:\\", 3}, {L"E:\\", 2}, {L"e:\\", 2}, {L"F:\\", 0}, {L"G:\\", -1}};
    for (const auto& [root, kind] : cases) {
        // Clearing the faults also starts the call counts again, so the count below belongs to
        // this drive alone. G gives -1 because no volume was opened, hence no close; the other
        // drives need exactly one.
        wincompat::ClearFaults();
        EXPECT_EQ(QueryDriveMediaType(root), kind) << ::testing::PrintToString(std::wstring(root));
        // Whatever the answer, no handle outlives the probe.
        EXPECT_EQ(wincompat::CallCount("ZwClose"), kind == -1 ? 0u : 1u);
    }
}

TEST_F(NativeProbeDrives, RefusedPathsMakeNoNativeCall) {
    // These are an empty path, a digit for a letter, a root without its backslash and a folder.
    // The zero counts show that the path is checked before any native function is even looked up.
    for (const wchar_t* path : {L"", L"1:\\", L"E:", L"E:\\dir\\"}) EXPECT_EQ(QueryDriveMediaType(path), -1);
    EXPECT_EQ(wincompat::CallCount("GetProcAddress"), 0u);
    EXPECT_EQ(wincompat::CallCount("ZwCreateFile"), 0u);
}

TEST_F(NativeProbeDrives, FailuresGiveMinusOneAndCloseTheVolume) {
    // The calls stand in the order the probe makes them. The first three fail before a volume is
    // open, so there is nothing to close; when the device query fails, the volume is already open
    // and must be closed once.
    const struct {
        const char* call;
        unsigned closes;
    } cases[] = {{"GetModuleHandleW", 0}, {"GetProcAddress", 0}, {"ZwCreateFile", 0}, {"ZwDeviceIoControlFile", 1}};
    for (const auto& c : cases) {
        wincompat::ClearFaults();
        wincompat::InjectFault(c.call, 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
        EXPECT_EQ(QueryDriveMediaType(L"E:\\"), -1) << c.call;
        EXPECT_EQ(wincompat::CallCount("ZwClose"), c.closes) << c.call;
    }
}

// The layer holds callers to what Windows asks of a native open.
TEST_F(NativeProbeDrives, NativeOpenRules) {
    NtFileApi api;
    ASSERT_TRUE(api.Resolve());
    auto open = [&](std::wstring name, ACCESS_MASK access, ULONG options, HANDLE* handle) {
        UNICODE_STRING text{USHORT(name.size() * sizeof(WCHAR)), USHORT((name.size() + 1) * sizeof(WCHAR)),
                            &name[0]};
        OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr,
                                     nullptr};
        IO_STATUS_BLOCK status{};
        return api.createFile(handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, 7, FILE_OPEN_IF,
                              options, nullptr, 0);
    };
    // Starts as a value that is not null, so the check after the first refused open proves that
    // the call itself cleared the handle.
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Synchronous I/O needs SYNCHRONIZE among the access rights, and READ_CONTROL alone lacks it.
    // The open that succeeds below uses the same option with that right added.
    EXPECT_EQ(open(L"\\??\\E:", READ_CONTROL, FILE_SYNCHRONOUS_IO_NONALERT, &handle), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(open(L"\\??\\E:\\", READ_CONTROL, 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    // The volume without a letter has no drive name to be opened by.
    EXPECT_EQ(open(std::wstring(L"\\??\\") + L'\0' + L":", READ_CONTROL, 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(open(L"\\??\\e:", READ_CONTROL | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &handle), STATUS_SUCCESS);
    // The media type follows the 8-byte cylinder count in the geometry, hence offset 8. It is a
    // little-endian number, so its first byte is enough to tell the value 11.
    unsigned char geometry[40] = {};
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(api.deviceIoControlFile(handle, nullptr, nullptr, nullptr, &status, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX,
                                      nullptr, 0, geometry, sizeof geometry),
              STATUS_SUCCESS);
    EXPECT_EQ(geometry[8], 11);  // RemovableMedia
    EXPECT_EQ(api.close(handle), STATUS_SUCCESS);
    // The first close ended the handle, so a second one must be refused. This is how a double
    // close in a caller would show.
    EXPECT_NE(api.close(handle), STATUS_SUCCESS);
}

TEST_F(NativeProbeDrives, VolumeWithoutLetterComesWhereDeclared) {
    std::string mappings = "*=" + (tmp_.path() / "r").string() + ";E=" + (tmp_.path() / "e").string() + ";C=" +
                       (tmp_.path() / "c").string() + ";*=" + (tmp_.path() / "f").string();
    setenv("WINCOMPAT_DRIVES", mappings.c_str(), 1);
    wincompat::ReloadDrives();
    std::vector<std::wstring> roots;
    wchar_t name[MAX_PATH];
    HANDLE search = FindFirstVolumeW(name, MAX_PATH);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        // Zeroed on each pass, so a volume without a letter reads as an empty string. The call
        // fills in a list of strings, and push_back takes the first, which is the drive root.
        wchar_t paths[16] = {};
        DWORD length = 0;
        ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(name, paths, 16, &length));
        roots.push_back(paths);
    } while (FindNextVolumeW(search, name, MAX_PATH));
    // Read before the search is closed, since another call may change the last error. It tells a
    // list that ended from one that broke off.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    FindVolumeClose(search);
    // Letter order, with the first unlettered volume before E, its successor
    // in the declaration; the last one has no successor.
    EXPECT_EQ(roots, (std::vector<std::wstring>{L"C:\\", L"", L"E:\\", L""}));
}

}  // namespace
