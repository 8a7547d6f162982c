#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/FolderDrives.h"
#include "compat/host.h"
#include "compat/testing.h"
#include "platform/NativeProbe.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

bool FakeDirectory(const std::wstring& path) {
    static const std::set<std::wstring> existing = {L"/tmp", L"/f", L"/n", L"/home", L"/q"};
    return existing.count(path) > 0;
}

// Options start with '/' on Windows, absolute folders on Linux: a known
// option word wins, even where a folder of its name exists.
TEST(FolderArguments, OptionWordsWinAndPathsAreFolders) {
    struct Row {
        const wchar_t* argument;
        bool folder;
    };
    const Row rows[] = {
        {L"/f", false},          {L"/n", false},
        {L"/F", false},          {L"-n", false},
        {L"/q", false},          {L"/quarantine", false},
        {L"/silent", false},     {L"/norestart", false},
        {L"/log:/tmp/logs", false}, {L"/g:20261216.154724.3120:1", false},
        {L"/x", false},          {L"-", false},
        {L"/media/x", true},     {L"/tmp", true},
        {L"/tmp/", true},        {L"/home", true},
        {L"./stick", true},      {L"stick", true},
        {L"/nonexistent/dir", true}, {L"C:\\data", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsFolderArgument(row.argument, FakeDirectory), row.folder)
            << wincompat::HostText(row.argument);
}

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs as the kernel lays it out: /sys/dev/block/<major:minor> links to
// the device's folder, a partition's folder lies in its disk's.
class RemovableMounts : public ::testing::Test {
protected:
    void Device(const std::string& majorMinor, const std::string& folder, bool removableDisk,
                bool partition) {
        const fs::path sys = tmp_.path() / "sys";
        const fs::path at = sys / "devices/pci0000:00/usb1" / folder;
        fs::create_directories(at);
        if (partition) Write(at / "partition", "1\n");
        Write((partition ? at.parent_path() : at) / "removable", removableDisk ? "1\n" : "0\n");
        fs::create_directories(sys / "dev/block");
        fs::create_symlink(at, sys / "dev/block" / majorMinor);
    }
    testing_support::TempDir tmp_;
};

TEST_F(RemovableMounts, OnlyWholeFileSystemsOfRemovableDisksOnceEach) {
    Device("8:1", "block/sda/sda1", false, true);
    Device("8:17", "block/sdb/sdb1", true, true);
    Device("8:32", "block/sdc", true, false);
    const fs::path mountinfo = tmp_.path() / "mountinfo";
    Write(mountinfo,
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "30 22 0:25 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
          "41 22 8:17 / /media/u/STICK\\040ONE rw,nosuid shared:20 - vfat /dev/sdb1 rw,uid=1000\n"
          "42 22 8:17 /photos /mnt/photos rw shared:20 - vfat /dev/sdb1 rw\n"
          "43 22 8:17 / /run/media/u/STICK rw shared:21 - vfat /dev/sdb1 rw\n"
          "44 22 8:32 / /mnt/card rw shared:22 master:3 - exfat /dev/sdc rw\n"
          "garbage\n");
    const auto found = wincompat::FindRemovableMounts(mountinfo.string(), (tmp_.path() / "sys").string());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].mountPoint, "/media/u/STICK ONE");
    EXPECT_EQ(found[0].source, "/dev/sdb1");
    EXPECT_EQ(found[0].type, "vfat");
    EXPECT_EQ(found[1].mountPoint, "/mnt/card");
    EXPECT_EQ(found[1].type, "exfat");
}

// Folders take the letters from E: on that the mapping leaves free.
TEST(MappedFolders, TakeTheFreeLettersFromEInOrder) {
    testing_support::TempDir tmp;
    for (const char* name : {"c", "e", "one", "two"}) fs::create_directories(tmp.path() / name);
    const std::string root = tmp.path().string();
    setenv("WINCOMPAT_DRIVES", ("C=" + root + "/c;E=" + root + "/e:removable").c_str(), 1);
    wincompat::ReloadDrives();
    std::vector<wchar_t> letters;
    ASSERT_TRUE(wincompat::MapRemovableFolders({root + "/one", root + "/two"}, &letters));
    EXPECT_EQ(std::wstring(letters.begin(), letters.end()), L"FG");
    EXPECT_EQ(wincompat::DriveFolder(L'E'), root + "/e");
    EXPECT_EQ(wincompat::DriveFolder(L'G'), root + "/two");
    EXPECT_EQ(QueryDriveMediaType(L"G:\\"), 2);  // removable media
    std::vector<std::string> many(30, root + "/one");
    EXPECT_FALSE(wincompat::MapRemovableFolders(many, &letters));
    wincompat::ForgetMappedFolders();
    unsetenv("WINCOMPAT_DRIVES");
    wincompat::ReloadDrives();
    EXPECT_EQ(wincompat::DriveFolder(L'G'), "");
}

// The XDG base directory rules: an absolute XDG_DATA_HOME, else ~/.local/share.
TEST(UserDataFolder, FromXdgDataHomeOrHome) {
    struct Row {
        const char* data;  // null: unset
        const char* home;
        const char* folder;
    };
    const Row rows[] = {
        {"/srv/data", "/home/u", "/srv/data"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"relative/data", "/home/u/", "/home/u/.local/share"},
        {"", nullptr, ""},
    };
    const char* savedData = getenv("XDG_DATA_HOME");
    const char* savedHome = getenv("HOME");
    const std::string data = savedData ? savedData : "", home = savedHome ? savedHome : "";
    for (const Row& row : rows) {
        if (row.data) setenv("XDG_DATA_HOME", row.data, 1); else unsetenv("XDG_DATA_HOME");
        if (row.home) setenv("HOME", row.home, 1); else unsetenv("HOME");
        EXPECT_EQ(wincompat::UserDataFolder(), row.folder) << (row.data ? row.data : "(unset)");
    }
    if (savedData) setenv("XDG_DATA_HOME", data.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    if (savedHome) setenv("HOME", home.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
