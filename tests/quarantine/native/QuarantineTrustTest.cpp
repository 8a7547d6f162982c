// The owner rule of the quarantine's folders. On Linux a folder's uid is its
// owner: 0 stands for Administrators, another uid for a user (S-1-5-21-0-0-0-<uid>).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "quarantine/QuarantineGiveBack.h"
#include "quarantine/QuarantineTrust.h"
#include "hash/Sha1.h"
#include "tests/support/MappedDrives.h"

namespace {

namespace fs = std::filesystem;
using mapped_drives::Contains;

// The same text names the run folder under root_ and, with ":1" added, the give-back request for
// record 1 of that run.
const std::wstring kRun = L"20261216.154724.3120";
// A uid other than 0, so its folders belong to neither Administrators nor the user running the
// test; it shows up as the last part of the expected S-1-5-21-0-0-0-65534.
constexpr uid_t kNobody = 65534;

class QuarantineTrustTest : public mapped_drives::MappedDrives {
protected:
    // The drives are mapped before the root is asked for. The root ends in a backslash, so the
    // tests append kRun to it directly.
    void SetUp() override {
        Map({"C=c", "E=e:removable"});
        root_ = QuarantineRoot();
        ASSERT_EQ(root_, L"C:\\ProgramData\\DrovikCleaner\\Quarantine\\");
    }
    // lchown changes a link itself, not its target, and sets the group to the same number. Giving
    // a file away needs root. A failed ASSERT here leaves only this helper, and the test goes on.
    void Own(const std::wstring& win, uid_t uid) { ASSERT_EQ(lchown(Host(win).c_str(), uid, uid), 0); }
    std::wstring root_;
};

TEST_F(QuarantineTrustTest, TrustsOnlyARealFolderOfAdministratorsOrThisUser) {
    Dir(L"C:\\ProgramData\\mine");
    Dir(L"C:\\ProgramData\\theirs");
    Own(L"C:\\ProgramData\\theirs", kNobody);
    Put(L"C:\\ProgramData\\file", "x");
    // The DACL the Linux layer reads from the mode bits: Everyone for the
    // other class, Users for a group other than root's.
    Dir(L"C:\\ProgramData\\shared");
    // Mode 0777 leaves the owner as it was, so the reason names a good owner first and then the
    // SID that may write.
    fs::permissions(Host(L"C:\\ProgramData\\shared"), fs::perms::all);
    Dir(L"C:\\ProgramData\\group");
    fs::permissions(Host(L"C:\\ProgramData\\group"), fs::perms::owner_all | fs::perms::group_all);
    // With mode 0770 the other class has no rights, so group 100 is the one writer left to report.
    ASSERT_EQ(lchown(Host(L"C:\\ProgramData\\group").c_str(), 0, 100), 0);
    Dir(L"C:\\ProgramData\\readable");
    // Mode 0755: reading and entering by others does not cost a folder its trust, only writing
    // does.
    fs::permissions(Host(L"C:\\ProgramData\\readable"), fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
    fs::create_directory_symlink(Host(L"C:\\ProgramData\\mine"), Host(L"C:\\ProgramData\\link"));
    struct Case {
        std::wstring folder;
        bool trusted;
        std::wstring why;
    } cases[] = {
        {L"C:\\ProgramData\\mine\\", true, L""},
        {L"C:\\ProgramData\\theirs", false, L"owned by S-1-5-21-0-0-0-65534"},
        {L"C:\\ProgramData\\shared", false, L"owned by S-1-5-32-544; S-1-1-0 may write in it"},
        {L"C:\\ProgramData\\group", false, L"owned by S-1-5-32-544; S-1-5-32-545 may write in it"},
        {L"C:\\ProgramData\\readable", true, L""},
        {L"C:\\ProgramData\\link", false, L"a link, not a folder"},  // to a folder it would trust
        {L"C:\\ProgramData\\file", false, L"a file, not a folder"},
        {L"C:\\ProgramData\\none", false, L"not there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing_support::HostPath(c.folder).string());
        // Empty again for each case, so the trusted rows also show that no reason is given on
        // success.
        std::wstring why;
        EXPECT_EQ(QuarantineFolderTrusted(c.folder, &why), c.trusted);
        EXPECT_EQ(why, c.why);
    }
}

TEST_F(QuarantineTrustTest, ChainStopsAtTheFirstFolderNotTrustedAndPassesMissingOnes) {
    std::wstring folder, why;
    EXPECT_TRUE(QuarantineChainTrusted(root_, kRun, &folder, &why));  // nothing made yet
    Dir(root_ + kRun);
    EXPECT_TRUE(QuarantineChainTrusted(root_, kRun, &folder, &why));

    // Only the run folder changes hands. An empty run ends the chain at the root, which still
    // passes; with kRun the chain fails at the last step. The folder comes back with a trailing
    // backslash although kRun has none.
    Own(root_ + kRun, kNobody);
    EXPECT_TRUE(QuarantineChainTrusted(root_, L"", &folder, &why));
    EXPECT_FALSE(QuarantineChainTrusted(root_, kRun, &folder, &why));
    EXPECT_EQ(folder, root_ + kRun + L"\\");

    // The chain also covers the folder above the root: Quarantine keeps its good owner, yet the
    // result is false and names the parent.
    Own(L"C:\\ProgramData\\DrovikCleaner", kNobody);
    EXPECT_FALSE(QuarantineChainTrusted(root_, L"", &folder, &why));
    EXPECT_EQ(folder, L"C:\\ProgramData\\DrovikCleaner\\");
    EXPECT_EQ(why, L"owned by S-1-5-21-0-0-0-65534");
}

// A run folder someone else made, with a manifest of theirs: nothing of it
// is given back or listed.
TEST_F(QuarantineTrustTest, GivesBackAndListsNothingFromARunFolderNotTrusted) {
    const std::string bytes = "planted library";
    // The record fits the planted bytes in size and SHA-1, so a refusal cannot be put down to
    // damaged content.
    KeptRecord r;
    r.number = 1;
    r.kind = KeptKind::WormFolderFile;
    r.size = bytes.size();
    hash::Sha1 sha1;
    sha1.Update(bytes.data(), uint32_t(bytes.size()));
    uint8_t digest[hash::Sha1::kDigestSize];
    sha1.GetDigest(digest, sizeof digest);
    r.sha1 = DigestToHex(digest);
    r.path = L"E:\\app\\helper.dll";
    Put(root_ + kRun + L"\\1.bin", bytes);
    Put(root_ + kRun + L"\\manifest.txt", "# manifest\r\n" + FormatKeptLine(r));
    // Only the folder is handed over, after its files are in place; 1.bin and manifest.txt keep
    // the owner they were written with.
    Own(root_ + kRun, kNobody);

    GiveBackRequest request;
    ASSERT_TRUE(ParseGiveBackRequest(kRun + L":1", &request));
    // The callback accepts every record, so the one refusal does not come from it.
    GiveBackOutcome outcome = GiveBack(root_, request, [](const KeptRecord&) { return true; });
    EXPECT_EQ(outcome.given, 0);
    EXPECT_EQ(outcome.refused, 1);
    EXPECT_FALSE(fs::exists(Host(L"E:\\app")));
    // -1 sets a refused listing apart from an empty one, which would count 0.
    EXPECT_EQ(ListQuarantine(root_), -1);

    // The test runs as root, an administrator.
    const std::wstring line = L"ERROR: Quarantine folder not trusted (owned by S-1-5-21-0-0-0-65534; an "
                              L"administrator's run trusts only a folder that Administrators or SYSTEM own), "
                              L"nothing read from it: " + root_ + kRun + L"\\";
    auto log = Messages();
    // One line comes from GiveBack and one from ListQuarantine; each call has to report the folder
    // for itself.
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 2);
    for (const auto& m : log) EXPECT_EQ(m.find(L"helper.dll"), std::wstring::npos);
}

}  // namespace
