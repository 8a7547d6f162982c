// The quarantine's trust on NTFS (ntfs-3g): the layer answers with the
// volume's own security descriptors, and a folder it makes for the
// quarantine gets the Administrators-and-SYSTEM descriptor written there.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quarantine/Quarantine.h"
#include "quarantine/QuarantineTrust.h"
#include "tests/support/MappedDrives.h"

namespace {

namespace fs = std::filesystem;

// Mounts a real NTFS image as C: and checks that folder trust follows the security descriptor
// stored on that volume, while D: stays on the host's own file system. Descriptors are put
// together byte by byte, SIDs inside ACEs inside an ACL, and travel to and from the volume through
// an extended attribute. The fixture mounts before it makes anything on C: and unmounts before the
// base class tears down. Without root or the NTFS tools the tests are skipped.
std::string Sid(uint8_t authority, std::initializer_list<uint32_t> subs) {
    // The authority is six bytes with the highest first, so a small value sits in the last one;
    // the sub-authorities follow in host order, which matches the format on a little-endian
    // machine.
    std::string out = {1, char(subs.size()), 0, 0, 0, 0, 0, char(authority)};
    for (uint32_t sub : subs) out.append(reinterpret_cast<const char*>(&sub), 4);
    return out;
}
const std::string kAdministrators = Sid(5, {32, 544}), kSystem = Sid(5, {18}), kEveryone = Sid(1, {0}),
                  kUser = Sid(5, {21, 7, 8, 9, 1001});

// Self-relative: owner, group SYSTEM, a DACL allowing each SID full access.
std::string Descriptor(const std::string& owner, std::initializer_list<std::string> allowed) {
    std::string aces;
    for (const std::string& sid : allowed) {
        // Header and mask take 8 bytes before the SID: for Administrators, whose SID is 16 bytes,
        // the ACE is 24.
        const uint16_t size = uint16_t(8 + sid.size());
        const uint32_t mask = 0x1F01FF;
        aces += std::string{0, 3} + std::string(reinterpret_cast<const char*>(&size), 2) +
                std::string(reinterpret_cast<const char*>(&mask), 4) + sid;
    }
    const uint16_t aclSize = uint16_t(8 + aces.size()), count = uint16_t(allowed.size());
    // Braces make these the two bytes 2 and 0, whereas the parentheses in std::string(2, '\0') ask
    // for two zero bytes.
    const std::string acl = std::string{2, 0} + std::string(reinterpret_cast<const char*>(&aclSize), 2) +
                            std::string(reinterpret_cast<const char*>(&count), 2) + std::string(2, '\0') + aces;
    // Offsets of owner, group, SACL and DACL from the start, with 0 for the absent SACL. With
    // Administrators as owner they are 20, 36, 0 and 48.
    const uint32_t offsets[4] = {20, uint32_t(20 + owner.size()), 0, uint32_t(20 + owner.size() + kSystem.size())};
    const uint16_t control = 0x8004;
    return std::string{1, 0} + std::string(reinterpret_cast<const char*>(&control), 2) +
           std::string(reinterpret_cast<const char*>(offsets), 16) + owner + kSystem + acl;
}

class NtfsDescriptors : public mapped_drives::MappedDrives {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting an NTFS image needs root";
        if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
            GTEST_SKIP() << "mkntfs and ntfs-3g (Debian's ntfs-3g) are not installed";
        Map({"C=c", "D=d"});
        image_ = tmp_.path() / "c.img";
        const std::string c = (tmp_.path() / "drives" / "c").string();
        // The image is a plain file and not a block device, which mkntfs accepts only with -F.
        const std::string make = "truncate -s 16M '" + image_.string() + "' && mkntfs -F -Q -q '" + image_.string() +
                                 "' >/dev/null 2>&1 && ntfs-3g '" + image_.string() + "' '" + c + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        mounted_ = c;
        // Made after the mount; made earlier, it would lie hidden beneath the mount point.
        Dir(L"C:\\ProgramData");
    }
    void TearDown() override {
        // mounted_ is set only once the mount succeeded, so a skipped or failed SetUp unmounts
        // nothing here.
        if (!mounted_.empty()) std::system(("umount '" + mounted_ + "' || umount -l '" + mounted_ + "'").c_str());
        MappedDrives::TearDown();
    }
    void Describe(const std::wstring& win, const std::string& descriptor) {
        ASSERT_EQ(setxattr(Host(win).c_str(), "system.ntfs_acl", descriptor.data(), descriptor.size(), 0), 0)
            << std::strerror(errno);
    }
    std::string Read(const std::wstring& win) {
        char buffer[512];
        const ssize_t size = getxattr(Host(win).c_str(), "system.ntfs_acl", buffer, sizeof buffer);
        // A failed read, also of a descriptor larger than the buffer, comes out as an empty
        // string.
        return size > 0 ? std::string(buffer, size_t(size)) : std::string();
    }
    fs::path image_;
    std::string mounted_;
};

TEST_F(NtfsDescriptors, TrustIsReadFromTheVolumesOwnDescriptor) {
    struct Row {
        const wchar_t* folder;
        std::string descriptor;  // empty: none written (D: keeps none)
        bool trusted;
        const wchar_t* why;
    } rows[] = {
        {L"C:\\ProgramData\\admins", Descriptor(kAdministrators, {kAdministrators, kSystem}), true, L""},
        {L"C:\\ProgramData\\everyone", Descriptor(kAdministrators, {kAdministrators, kEveryone}), false,
         L"owned by S-1-5-32-544; S-1-1-0 may write in it"},
        {L"C:\\ProgramData\\users", Descriptor(kUser, {kUser}), false, L"owned by S-1-5-21-7-8-9-1001"},
        // ntfs-3g's own default for a new folder: Everyone may write.
        {L"C:\\ProgramData\\made", "", false, L"owned by S-1-5-32-544; S-1-1-0 may write in it"},
        // Another file system: the mode bits stand for it, root's 0700 is Administrators' alone.
        {L"D:\\plain", "", true, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Host(row.folder).string());
        Dir(row.folder);
        if (!row.descriptor.empty()) Describe(row.folder, row.descriptor);
        if (row.folder[0] == L'D') fs::permissions(Host(row.folder), fs::perms::owner_all);
        std::wstring why;
        EXPECT_EQ(QuarantineFolderTrusted(row.folder, &why), row.trusted);
        EXPECT_EQ(why, row.why);
    }
}

TEST_F(NtfsDescriptors, AFolderMadeForTheQuarantineGetsItsDescriptorWritten) {
    ASSERT_TRUE(MakeNewAdministratorsOnlyDirectory(L"C:\\ProgramData\\DrovikCleaner"));
    const std::string written = Read(L"C:\\ProgramData\\DrovikCleaner");
    // The header alone is 20 bytes. A failed read stops here, before the copy of the control field
    // could run past the end.
    ASSERT_GE(written.size(), 20u);
    std::wstring why;
    EXPECT_TRUE(QuarantineFolderTrusted(L"C:\\ProgramData\\DrovikCleaner", &why)) << std::string(why.begin(), why.end());
    uint16_t control = 0;
    std::memcpy(&control, written.data() + 2, 2);
    EXPECT_TRUE(control & 0x1000) << "the parent's inheritable entries are shut out";
    // The mode bits say nothing on NTFS: Windows reads the descriptor.
    EXPECT_NE(written.find(kAdministrators), std::string::npos);
    EXPECT_EQ(written.find(kEveryone), std::string::npos);
}

}  // namespace
