// Whom an administrator's run trusts with the quarantine, and whom a user's
// run does: the owner and every ACE that may change the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "quarantine/QuarantineTrust.h"

namespace {

// Checks the trust rule on an owner SID and a DACL alone, with no folder on disk. Two small
// holders build SIDs and ACLs in memory, and the test passes them to QuarantineDescriptorTrusted
// in two tables: owners crossed with elevation, then DACLs under an owner that passes. The tables
// keep raw pointers into the holders, so the holders must outlive both loops.
struct Sid {
    PSID sid = nullptr;
    Sid(BYTE authority, std::vector<DWORD> subs) {
        SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
        // The count is taken before the list is padded to the eight arguments the call requires;
        // taken afterwards it would be 8 for every SID.
        const BYTE count = BYTE(subs.size());
        subs.resize(8, 0);
        EXPECT_TRUE(AllocateAndInitializeSid(&a, count, subs[0], subs[1], subs[2], subs[3], subs[4], subs[5], subs[6],
                                             subs[7], &sid));
    }
    ~Sid() { FreeSid(sid); }
    // A copy would free the same SID a second time.
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
};

// kRead and kWrite share the bits 0x00120000, so a mask that merely overlaps kWrite does not yet
// let anyone write; the "everyone reads" row depends on that.
constexpr DWORD kRead = 0x00120089, kWrite = 0x00120116, kAddFile = 0x0002;

struct Acl {
    // DWORDs give the alignment an ACL needs, and 256 of them make the 1024 bytes InitializeAcl is
    // told about.
    std::unique_ptr<DWORD[]> buffer{new DWORD[256]()};
    PACL get() { return reinterpret_cast<PACL>(buffer.get()); }
    Acl(std::initializer_list<std::pair<PSID, DWORD>> aces) {
        EXPECT_TRUE(InitializeAcl(get(), 1024, ACL_REVISION));
        for (const auto& ace : aces) EXPECT_TRUE(AddAccessAllowedAceEx(get(), ACL_REVISION, 3, ace.second, ace.first));
    }
};

TEST(QuarantineTrustRule, AnAdministratorsRunTrustsOnlyWhatTheUserCannotHaveMadeOrWriteIn) {
    const Sid admins(5, {32, 544}), system(5, {18}), user(5, {21, 1, 2, 3, 1001}), other(5, {21, 1, 2, 3, 1002}),
        users(5, {32, 545}), authenticated(5, {11}), everyone(1, {0}), creatorOwner(3, {0});
    Acl adminsOnly({{admins.sid, FILE_ALL_ACCESS}, {system.sid, FILE_ALL_ACCESS}});
    Acl usersMayWrite({{admins.sid, FILE_ALL_ACCESS}, {users.sid, kRead | kWrite}});
    // Owners x DACLs x elevated or not.
    const struct {
        const char* owner;
        PSID sid;
        bool adminsOnlyElevated, adminsOnlyUser;
    } owners[] = {
        {"Administrators", admins.sid, true, true},
        {"SYSTEM", system.sid, true, true},
        {"the user", user.sid, false, true},
        {"another user", other.sid, false, false},
    };
    for (const auto& o : owners) {
        for (bool elevated : {true, false}) {
            SCOPED_TRACE(std::string(o.owner) + (elevated ? ", elevated" : ", not elevated"));
            std::wstring why;
            EXPECT_EQ(QuarantineDescriptorTrusted(o.sid, TRUE, adminsOnly.get(), user.sid, elevated, &why),
                      elevated ? o.adminsOnlyElevated : o.adminsOnlyUser)
                << std::string(why.begin(), why.end());
            // Write access for a whole group spoils even a good owner, and in the user's own run
            // too.
            EXPECT_FALSE(QuarantineDescriptorTrusted(o.sid, TRUE, usersMayWrite.get(), user.sid, elevated, &why));
        }
    }
    // Who may write, under an owner the run trusts.
    Acl userWrites({{admins.sid, FILE_ALL_ACCESS}, {user.sid, kAddFile}});
    // Whoever may rewrite the DACL can grant himself the rest, so this counts as writing.
    Acl authenticatedWritesDac({{authenticated.sid, 0x00040000 /* WRITE_DAC */}});
    // The generic bit is stored as it is, so looking at the specific file rights alone would miss
    // it.
    Acl everyoneAll({{everyone.sid, 0x10000000 /* GENERIC_ALL */}});
    Acl creatorOwnerAll({{creatorOwner.sid, FILE_ALL_ACCESS}});
    Acl everyoneReads({{admins.sid, FILE_ALL_ACCESS}, {everyone.sid, kRead}});
    const struct {
        const char* what;
        BOOL present;
        PACL dacl;
        bool elevated, trusted;
        std::wstring why;
    } dacls[] = {
        {"the user may write", TRUE, userWrites.get(), true, false,
         L"owned by S-1-5-32-544; S-1-5-21-1-2-3-1001 may write in it"},
        {"... in the user's own run", TRUE, userWrites.get(), false, true, L""},
        {"Authenticated Users", TRUE, authenticatedWritesDac.get(), true, false,
         L"owned by S-1-5-32-544; S-1-5-11 may write in it"},
        {"Everyone", TRUE, everyoneAll.get(), false, false, L"owned by S-1-5-32-544; S-1-1-0 may write in it"},
        {"CREATOR OWNER", TRUE, creatorOwnerAll.get(), true, false, L"owned by S-1-5-32-544; S-1-3-0 may write in it"},
        {"everyone reads", TRUE, everyoneReads.get(), true, true, L""},
        {"a null DACL", TRUE, nullptr, true, false, L"owned by S-1-5-32-544; anyone may write in it"},
        {"no DACL", FALSE, nullptr, true, false, L"owned by S-1-5-32-544; anyone may write in it"},
    };
    for (const auto& d : dacls) {
        SCOPED_TRACE(d.what);
        // Fresh for each row, as a trusted row expects it to stay empty.
        std::wstring why;
        EXPECT_EQ(QuarantineDescriptorTrusted(admins.sid, d.present, d.dacl, user.sid, d.elevated, &why), d.trusted);
        EXPECT_EQ(why, d.why);
    }
    std::wstring why;
    EXPECT_FALSE(QuarantineDescriptorTrusted(other.sid, TRUE, adminsOnly.get(), user.sid, true, &why));
    // The DACL here has no foreign writer, so the reason ends after the owner.
    EXPECT_EQ(why, L"owned by S-1-5-21-1-2-3-1002");
}

}  // namespace
