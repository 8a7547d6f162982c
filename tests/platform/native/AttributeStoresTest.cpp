// DOS attributes where each file system keeps them: user.DOSATTRIB on ext4,
// the file system's own attributes on NTFS (ntfs-3g) and FAT, the defaults and
// one notice per drive where none are kept. These mount file systems, so they
// need root; each says why it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/msdos_fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compat/notices.h"
#include "compat/testing.h"
#include "platform/Win32.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

bool KernelHas(const std::string& type) {
    std::ifstream table("/proc/filesystems");
    std::string line;
    while (std::getline(table, line))
        if (line.size() >= type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
            return true;
    return false;
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system mounted for the length of a test; unmounted before the
// temporary directory that holds it goes.
class Mounted {
public:
    Mounted() = default;
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
    }
    bool Kernel(const char* type, const fs::path& at, unsigned long flags = 0, const char* source = "none") {
        fs::create_directories(at);
        if (mount(source, at.c_str(), type, flags, nullptr) != 0) return false;
        points_.push_back(at.string());
        return true;
    }
    bool Command(const std::string& command, const fs::path& at) {
        fs::create_directories(at);
        if (!Run(command)) return false;
        points_.push_back(at.string());
        return true;
    }

private:
    std::vector<std::string> points_;
};

struct NativeAttributes;

std::vector<std::wstring> g_notices;
void CollectNotice(const std::wstring& text) { g_notices.push_back(text); }

class AttributeStores : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting file systems needs root";
        g_notices.clear();
        wincompat::SetNoticeSink(CollectNotice);
    }
    void TearDown() override {
        wincompat::SetNoticeSink(nullptr);
        unsetenv("WINCOMPAT_DRIVES");
        wincompat::ReloadDrives();
        wincompat::ForgetAttributeStores();
    }
    // Read through searches and by path; written back with only the bits asked
    // for changed; no user.* xattr (on NTFS an alternate data stream) appears.
    void CheckNativeStore(const NativeAttributes& fsCase);
    void MapDrives(const std::string& mapping) {
        setenv("WINCOMPAT_DRIVES", mapping.c_str(), 1);
        wincompat::ReloadDrives();
        wincompat::ForgetAttributeStores();
    }
    // Every entry of a search of `pattern`: name -> attributes, in order.
    static std::vector<std::pair<std::wstring, DWORD>> Search(const std::wstring& pattern) {
        std::vector<std::pair<std::wstring, DWORD>> entries;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return entries;
        do entries.emplace_back(data.cFileName, data.dwFileAttributes);
        while (FindNextFileW(h, &data));
        FindClose(h);
        return entries;
    }

    TempDir tmp_;
    Mounted mounts_;  // after tmp_: unmounted first
};

// A drive on a file system that refuses user.* xattrs beside an ext4 one:
// after the first refusal no entry of that device is asked again, a mount
// point of another device inside it is, and the drive is reported once.
// tmpfs keeps user.* xattrs since Linux 6.6; where it does, it is read like ext4.
TEST_F(AttributeStores, DeviceWithoutXattrsIsAskedOnceAndReportedOnce) {
    for (const char* type : {"ramfs", "tmpfs"}) {
        SCOPED_TRACE(type);
        fs::path e = tmp_.path() / type / "e", f = tmp_.path() / type / "f";
        fs::create_directories(e);
        ASSERT_TRUE(mounts_.Kernel(type, f)) << std::strerror(errno);
        for (int i = 0; i < 40; ++i) {
            testing_support::WriteBytes(e / ("e" + std::to_string(i) + ".txt"), "x");
            testing_support::WriteBytes(f / ("f" + std::to_string(i) + ".txt"), "x");
        }
        testing_support::WriteBytes(f / ".dot", "x");
        // An ext4 directory hidden as Wine keeps it, mounted inside F.
        fs::path ext4Hidden = tmp_.path() / type / "ext4-hidden";
        fs::create_directories(ext4Hidden);
        ASSERT_EQ(setxattr(ext4Hidden.c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
        ASSERT_TRUE(mounts_.Kernel(nullptr, f / "inner", MS_BIND, ext4Hidden.c_str())) << std::strerror(errno);
        bool keepsXattrs = setxattr((f / "f0.txt").c_str(), "user.probe", "1", 1, 0) == 0;
        if (keepsXattrs) removexattr((f / "f0.txt").c_str(), "user.probe");
        MapDrives("E=" + e.string() + ";F=" + f.string());
        g_notices.clear();

        unsigned before = wincompat::AttributeStoreReads();
        auto eEntries = Search(L"E:\\*");
        EXPECT_EQ(eEntries.size(), 40u);
        EXPECT_EQ(wincompat::AttributeStoreReads() - before, 40u) << "every ext4 entry is asked";

        before = wincompat::AttributeStoreReads();
        auto fEntries = Search(L"F:\\*");
        ASSERT_EQ(fEntries.size(), 42u);
        unsigned fReads = wincompat::AttributeStoreReads() - before;
        for (const auto& [name, attributes] : fEntries) {
            SCOPED_TRACE(testing_support::fs::path(name).string());
            if (name == L"inner")
                EXPECT_EQ(attributes, DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
            else if (name == L".dot")
                EXPECT_EQ(attributes, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
            else
                EXPECT_EQ(attributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
        }
        if (keepsXattrs) {
            EXPECT_EQ(fReads, 42u);
            EXPECT_TRUE(g_notices.empty());
            ASSERT_TRUE(SetFileAttributesW(L"F:\\f1.txt", FILE_ATTRIBUTE_HIDDEN));
            EXPECT_EQ(GetFileAttributesW(L"F:\\f1.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN));
            continue;
        }
        // The first entry of F's own device and the mount point inside it.
        EXPECT_EQ(fReads, 2u);
        ASSERT_EQ(g_notices.size(), 1u);
        EXPECT_NE(g_notices[0].find(L"F:\\"), std::wstring::npos);
        // Hidden cannot be kept there; what the defaults already say can.
        EXPECT_FALSE(SetFileAttributesW(L"F:\\f1.txt", FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
        EXPECT_TRUE(SetFileAttributesW(L"F:\\.dot", FILE_ATTRIBUTE_HIDDEN));
        EXPECT_TRUE(SetFileAttributesW(L"F:\\f2.txt", FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(GetFileAttributesW(L"F:\\f2.txt"), DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
        char list[256];
        EXPECT_LE(listxattr((f / "f1.txt").c_str(), list, sizeof list), 0);
        Search(L"F:\\*");
        EXPECT_EQ(g_notices.size(), 1u) << "one notice per drive";
        EXPECT_EQ(Search(L"E:\\*").size(), 40u);
        EXPECT_EQ(g_notices.size(), 1u);
    }
}

// A file system with attributes of its own: how to read and write them from
// outside our layer, to set up and check each case.
struct NativeAttributes {
    const char* name;
    std::function<bool(Mounted&, const fs::path& image, const fs::path& at)> mount;
    std::function<uint32_t(const fs::path&)> get;
    std::function<void(const fs::path&, uint32_t)> set;
    uint32_t foreignBit;  // an attribute bit outside hidden/system/read-only/archive that must survive
};

uint32_t NtfsGet(const fs::path& p) {
    unsigned char v[4] = {};
    if (lgetxattr(p.c_str(), "system.ntfs_attrib_be", v, 4) != 4) return 0xFFFFFFFFu;
    return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
}
void NtfsSet(const fs::path& p, uint32_t a) {
    unsigned char v[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    ASSERT_EQ(lsetxattr(p.c_str(), "system.ntfs_attrib_be", v, 4, 0), 0) << std::strerror(errno);
}
uint32_t FatGet(const fs::path& p) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t a = 0xFFFFFFFFu;
    if (fd >= 0 && ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a) != 0) a = 0xFFFFFFFFu;
    if (fd >= 0) close(fd);
    return a;
}
void FatSet(const fs::path& p, uint32_t a) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a), 0) << std::strerror(errno);
    close(fd);
}

std::string SkipReason(const char* name) {
    if (std::string(name) == "ntfs-3g") {
        if (!KernelHas("fuseblk") || access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is not available here";
        if (!Run("command -v mkntfs") || !Run("command -v ntfs-3g")) return "ntfs-3g is not installed";
        return "";
    }
    if (!KernelHas("vfat")) return "the kernel has no vfat";
    if (!Run("command -v mkfs.vfat")) return "mkfs.vfat is not installed";
    return "";
}

const NativeAttributes kNative[] = {
    {"ntfs-3g",
     [](Mounted& m, const fs::path& image, const fs::path& at) {
         return Run("truncate -s 16M '" + image.string() + "' && mkntfs -F -Q -q '" + image.string() + "'") &&
                m.Command("ntfs-3g '" + image.string() + "' '" + at.string() + "'", at);
     },
     NtfsGet, NtfsSet, 0x2000 /* not content indexed */},
    {"vfat",
     [](Mounted& m, const fs::path& image, const fs::path& at) {
         return Run("truncate -s 16M '" + image.string() + "' && mkfs.vfat '" + image.string() + "'") &&
                m.Command("mount -o loop '" + image.string() + "' '" + at.string() + "'", at);
     },
     FatGet, FatSet, 0 /* FAT keeps no other bit a program may set */},
};

void AttributeStores::CheckNativeStore(const NativeAttributes& fsCase) {
    {
        fs::path at = tmp_.path() / fsCase.name;
        ASSERT_TRUE(fsCase.mount(mounts_, tmp_.path() / (std::string(fsCase.name) + ".img"), at));
        fs::create_directories(at / "Photos");
        testing_support::WriteBytes(at / "plan.txt", "plan");
        testing_support::WriteBytes(at / ".profile", "visible on Windows");
        fs::create_directories(at / "TRASHES");
        fsCase.set(at / "Photos", 0x10 | 0x20 | 0x2 | 0x1 | fsCase.foreignBit);
        fsCase.set(at / "plan.txt", 0x20 | 0x2 | 0x4 | fsCase.foreignBit);
        fsCase.set(at / ".profile", 0x20);
        MapDrives("E=" + at.string() + ":removable");

        const DWORD photos = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_READONLY;
        const DWORD plan = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        EXPECT_EQ(GetFileAttributesW(L"E:\\Photos"), photos);
        EXPECT_EQ(GetFileAttributesW(L"E:\\plan.txt"), plan);
        EXPECT_EQ(GetFileAttributesW(L"E:\\.profile"), DWORD(FILE_ATTRIBUTE_ARCHIVE)) << "a dot is no hiding here";
        for (const auto& [name, attributes] : Search(L"E:\\*")) {
            if (name == L"Photos") {
                EXPECT_EQ(attributes, photos);
            } else if (name == L"plan.txt") {
                EXPECT_EQ(attributes, plan);
            }
        }

        ASSERT_TRUE(SetFileAttributesW(L"E:\\Photos", photos & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)));
        EXPECT_EQ(fsCase.get(at / "Photos"), 0x10u | 0x20u | fsCase.foreignBit);
        EXPECT_EQ(GetFileAttributesW(L"E:\\Photos"), DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE));
        ASSERT_TRUE(SetFileAttributesW(L"E:\\TRASHES", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        EXPECT_EQ(fsCase.get(at / "TRASHES") & 0x37u, 0x16u);
        ASSERT_TRUE(SetFileAttributesW(L"E:\\plan.txt", FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(fsCase.get(at / "plan.txt") & ~0x80u, fsCase.foreignBit) << "only our bits change";

        for (const char* item : {"Photos", "plan.txt", "TRASHES", ".profile"}) {
            char list[1024];
            ssize_t n = llistxattr((at / item).c_str(), list, sizeof list);
            for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(list + i)) + 1)
                EXPECT_NE(std::strncmp(list + i, "user.", 5), 0) << item << ": " << (list + i);
        }
        EXPECT_TRUE(g_notices.empty());
    }
}

TEST_F(AttributeStores, NtfsThroughNtfs3g) {
    std::string why = SkipReason("ntfs-3g");
    if (!why.empty()) GTEST_SKIP() << why;
    CheckNativeStore(kNative[0]);
}

TEST_F(AttributeStores, FatThroughVfat) {
    std::string why = SkipReason("vfat");
    if (!why.empty()) GTEST_SKIP() << why;
    CheckNativeStore(kNative[1]);
}

}  // namespace
