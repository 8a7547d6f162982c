#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/FolderDrives.h"
#include "compat/host.h"
#include "compat/testing.h"
#include "log/PrintableText.h"
#include "platform/NativeProbe.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

bool FakeDirectory(const std::wstring& path) {
    static const std::set<std::wstring> existing = {L"/tmp", L"/f", L"/n", L"/home", L"/q"};
    return existing.count(path) > 0;
}

// A Linux name as every output shows it: each byte that is no part of a
// character (not UTF-8, an overlong form, a surrogate, past Unicode) as \xHH,
// controls escaped, and every other character as it is. The name itself
// still round-trips to its bytes.
TEST(LinuxNames, ShownWithEveryByteThatIsNoCharacterEscaped) {
    struct Row {
        const char* bytes;
        const wchar_t* shown;
    } rows[] = {
        {"/media/u/\xD0\x9B\xD0\xB5\xD1\x82\xD0\xBE \xF0\x9F\x98\x80", L"/media/u/\u041B\u0435\u0442\u043E \U0001F600"},
        {"/mnt/a\tb\x7F", L"/mnt/a\\x09b\\x7F"},
        {"/mnt/\xFF\xC3(", L"/mnt/\\xFF\\xC3("},
        {"/mnt/\xC0\xAF", L"/mnt/\\xC0\\xAF"},              // an overlong '/'
        {"/mnt/\xED\xA0\x80", L"/mnt/\\xED\\xA0\\x80"},      // a surrogate
        {"/mnt/\xF4\x90\x80\x80", L"/mnt/\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"/mnt/\xC2\x85\xE2\x80\xA8", L"/mnt/\\x85\\u2028"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        const std::wstring wide = wincompat::WideText(row.bytes);
        EXPECT_EQ(PrintableText(wide), row.shown);
        EXPECT_EQ(wincompat::HostText(wide), row.bytes);
    }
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
// the device's folder, a partition's folder lies in its disk's, and each
// device folder on the way names its bus in a `subsystem` link.
class RemovableMounts : public ::testing::Test {
protected:
    void Device(const std::string& majorMinor, const std::string& folder, bool removableDisk,
                bool partition) {
        const fs::path sys = tmp_.path() / "sys";
        const fs::path at = sys / "devices" / folder;
        fs::create_directories(at);
        if (partition) Write(at / "partition", "1\n");
        Write((partition ? at.parent_path() : at) / "removable", removableDisk ? "1\n" : "0\n");
        fs::create_directories(sys / "dev/block");
        fs::create_symlink(at, sys / "dev/block" / majorMinor);
    }
    // The device folder `folder` (under devices/) hangs on this bus.
    void Bus(const std::string& folder, const std::string& bus) {
        const fs::path sys = tmp_.path() / "sys";
        fs::create_directories(sys / "bus" / bus);
        fs::create_symlink(sys / "bus" / bus, sys / "devices" / folder / "subsystem");
    }
    testing_support::TempDir tmp_;
};

// Counted: a disk that says it is removable, or one attached through a bus
// it is unplugged from (USB disk enclosures say they are not removable).
// Not counted: a fixed disk on PCI or SCSI, a loop device, tmpfs, a bind
// mount of a stick's folder, a second mount of a stick already found.
TEST_F(RemovableMounts, RemovableOrHotPluggableDisksOnceEach) {
    const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
    Device("8:1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", false, true);
    Bus("pci0000:00/0000:00:17.0", "pci");
    Bus("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "scsi");
    Device("8:17", "pci0000:00/0000:00:14.0/usb1/1-2/block/sdb/sdb1", true, true);
    Device("8:32", "pci0000:00/0000:00:14.0/usb1/1-3/block/sdc", true, false);
    Device("8:49", usb + "/block/sdd/sdd1", false, true);
    Bus("pci0000:00/0000:00:14.0/usb2/2-1", "usb");
    Bus(usb, "scsi");
    Device("179:1", "platform/sdhci/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", false, true);
    Bus("platform/sdhci/mmc_host/mmc0/mmc0:0001", "mmc");
    Device("7:0", "virtual/block/loop0", false, false);
    const fs::path mountinfo = tmp_.path() / "mountinfo";
    Write(mountinfo,
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "30 22 0:25 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
          "41 22 8:17 / /media/u/STICK\\040ONE rw,nosuid shared:20 - vfat /dev/sdb1 rw,uid=1000\n"
          "42 22 8:17 /photos /mnt/photos rw shared:20 - vfat /dev/sdb1 rw\n"
          "43 22 8:17 / /run/media/u/STICK rw shared:21 - vfat /dev/sdb1 rw\n"
          "44 22 8:32 / /mnt/card rw shared:22 master:3 - exfat /dev/sdc rw\n"
          "garbage\n"
          "45 22 8:49 / /media/u/BIG\\011DISK\\134x rw shared:23 - ntfs3 /dev/sdd1 rw\n"
          "46 22 179:1 / /media/u/SD rw shared:24 - vfat /dev/mmcblk0p1 rw\n"
          "47 22 7:0 / /mnt/image rw shared:25 - ext4 /dev/loop0 rw\n");
    const auto found = wincompat::FindRemovableMounts(mountinfo.string(), (tmp_.path() / "sys").string());
    struct Row {
        const char* mountPoint;
        const char* source;
        const char* type;
        const char* how;
    };
    const Row rows[] = {
        {"/media/u/STICK ONE", "/dev/sdb1", "vfat", "removable"},
        {"/mnt/card", "/dev/sdc", "exfat", "removable"},
        {"/media/u/BIG\tDISK\\x", "/dev/sdd1", "ntfs3", "hot-pluggable"},
        {"/media/u/SD", "/dev/mmcblk0p1", "vfat", "hot-pluggable"},
    };
    ASSERT_EQ(found.size(), std::size(rows));
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].mountPoint, rows[i].mountPoint);
        EXPECT_EQ(found[i].source, rows[i].source);
        EXPECT_EQ(found[i].type, rows[i].type);
        EXPECT_EQ(found[i].how, rows[i].how) << rows[i].mountPoint;
    }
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
