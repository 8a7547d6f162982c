/*
 * Checks that folders holding a copy of the script host are found one level below a profile and
 * that the clean takes out the worm's files and nothing else. FindScriptHostCopy records the
 * folder of each hit in a set, and RemoveMaliciousDirectories works through that set, or searches
 * for itself when nothing was recorded. Removed files go to quarantine under running numbers,
 * which the expected log lines spell out. Tests therefore place files first, then search, remove,
 * and look at the disk; the log comes last because reading it closes it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "tests/cleaner/ScriptHostFixture.h"
#ifndef _WIN32
#include "compat/fault.h"
#endif

namespace script_host_test {
namespace {

// Adds a cleaner to the synthetic machine, with a fixed quarantine folder and run name so that
// whole log lines can be compared.
class ProfileDirectories : public ScriptHostMachine {
protected:
    // The depth counter is passed by reference and must be back at 0 after the search, whether or
    // not a copy was found. The limit stays 1, which reaches b_profile\x\host.exe but not
    // b_profile\x\y\host.exe.
    bool Find(const std::wstring& directory) {
        uint32_t depth = 0;
        bool found = cleaner_->Profiles().FindScriptHostCopy(directory, depth, 1);
        EXPECT_EQ(depth, 0u);
        return found;
    }
    void SetUp() override {
        ScriptHostMachine::SetUp();
        // Constructing the cleaner computes the reference checksums, so the base SetUp must
        // already have written the script host, set WINDIR and opened the log.
        cleaner_ = std::make_unique<JsDrovikCleaner>();
        cleaner_->quarantineRoot = Win(L"quarantine") + L"\\";
        cleaner_->runTimestamp = L"20261216.101500.42";
        // Without a reference no file would count as a copy, and the tests that expect nothing to
        // be found would pass for the wrong reason.
        ASSERT_FALSE(cleaner_->Profiles().ScriptHost().checksum2.empty());
    }
    void TearDown() override {
        // The cleaner goes first, in the reverse order of SetUp, before the base class closes the
        // log.
        cleaner_.reset();
        ScriptHostMachine::TearDown();
    }
    // Messages after the reference checksum line, search handles shown as H,
    // without the profile scan's line per profile searched.
    std::vector<std::wstring> CleanerMessages() {
        // Reading the messages closes the log, so this is called once, after the last step that is
        // expected to log something.
        auto all = Messages();
        EXPECT_FALSE(all.empty());
        if (!all.empty()) all.erase(all.begin());
        // Handle values differ from run to run, so an ending such as ", 000001A4)" becomes ", H)"
        // before lines are compared. A line without such an ending stays as it is.
        std::vector<std::wstring> kept;
        for (auto& line : all)
            if (line.rfind(L"INFO: Profile searched: ", 0) != 0)
                kept.push_back(std::regex_replace(line, std::wregex(L", [0-9A-F]{8,16}\\)$"), L", H)"));
        return kept;
    }
    // The line of a search that met the copy `dir`\`name` below `start`.
    std::vector<std::wstring> Found(const std::wstring& start, const std::wstring& dir, const std::wstring& name) {
        return {L"INFO: Indicator of compromise has been found: " + Win(start + L"\\" + dir + L"\\" + name)};
    }
    // The number counts the files kept in this run, from 1: the first one ends in "as
    // 20261216.101500.42\1.bin".
    std::wstring Kept(const std::wstring& relative, int n) {
        return L"INFO: Kept in quarantine: " + Win(relative) + L" as 20261216.101500.42\\" + std::to_wstring(n) +
               L".bin";
    }
    // Asks for attributes rather than opening anything, so it serves files and folders alike.
    bool Exists(const std::wstring& relative) {
        return GetFileAttributesW(Win(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    std::unique_ptr<JsDrovikCleaner> cleaner_;
};

TEST_F(ProfileDirectories, CopyOneLevelDownIsFoundAndRemoved) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    // The script does not keep the folder alive: with only a copy and a script inside, x goes as a
    // whole.
    Put(L"b_profile\\x\\run_1.js", "// the worm's script");
    Put(L"b_profile\\other\\file.txt", "keep");
    ASSERT_TRUE(Find(Win(L"b_profile")));
    // Folders are recorded with a trailing backslash, so a file name can be appended directly.
    EXPECT_EQ(cleaner_->Profiles().Directories(), std::set<std::wstring>{Win(L"b_profile\\x") + L"\\"});
    ASSERT_TRUE(cleaner_->Profiles().RemoveMaliciousDirectories());
    EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
    EXPECT_TRUE(fs::exists(root() / "b_profile" / "other" / "file.txt"));
    auto expected = Found(L"b_profile", L"x", L"host.exe");
    // Both files are kept before the closing line, and the copy and the script each take a number
    // of their own.
    expected.push_back(Kept(L"b_profile\\x\\host.exe", 1));
    expected.push_back(Kept(L"b_profile\\x\\run_1.js", 2));
    expected.push_back(L"INFO: Malicious directories had been cleaned.");
    EXPECT_EQ(CleanerMessages(), expected);
}

TEST_F(ProfileDirectories, CopiesAtOtherDepthsAreNotFound) {
    for (const wchar_t* place : {L"b_profile\\host.exe", L"b_profile\\x\\y\\host.exe"}) {
        // Each pass starts from an empty profile. The second pass leaves x\y\host.exe in place,
        // and the checks after the loop rely on it.
        fs::remove_all(root() / "b_profile");
        Put(place, nativeHost_);
        EXPECT_FALSE(Find(Win(L"b_profile"))) << Narrow(place);
    }
    // An empty path is answered with no and, as the log check below shows, without an error line.
    EXPECT_FALSE(Find(L""));
    EXPECT_TRUE(cleaner_->Profiles().Directories().empty());
    // The removal searches for itself and finds nothing to delete.
    EXPECT_TRUE(cleaner_->Profiles().RemoveMaliciousDirectories());
    EXPECT_TRUE(fs::exists(root() / "b_profile" / "x" / "y" / "host.exe"));
    // This single line comes from the removal; the three searches before it add nothing to what is
    // compared.
    EXPECT_EQ(CleanerMessages(), std::vector<std::wstring>{L"INFO: No sign of malicious user profile directory."});
}

TEST_F(ProfileDirectories, OneSearchRecordsEveryCopyAndOneCleanRemovesThemAll) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    Put(L"b_profile\\y\\host.exe", nativeHost_);
    Put(L"b_profile\\z\\host.exe", nativeHost_);
    Put(L"b_profile\\Documents\\a.exe", nativeHost_);
    Put(L"b_profile\\Documents\\b.exe", nativeHost_);
    Put(L"b_profile\\Documents\\letter.txt", "the user's");
    ASSERT_TRUE(Find(Win(L"b_profile")));
    // Five copies make four folders, because a.exe and b.exe share Documents and the set holds
    // that folder once.
    EXPECT_EQ(cleaner_->Profiles().Directories().size(), 4u);
    // The worm sets read-only, hidden and system on its copies: cleared, they
    // go now, with no restart.
    for (const wchar_t* copy : {L"b_profile\\Documents\\a.exe", L"b_profile\\x\\host.exe"})
        ASSERT_TRUE(SetFileAttributesW(Win(copy).c_str(),
                                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(cleaner_->Profiles().RemoveMaliciousDirectories());
    for (const wchar_t* gone : {L"b_profile\\x", L"b_profile\\y", L"b_profile\\z", L"b_profile\\Documents\\a.exe",
                                L"b_profile\\Documents\\b.exe"})
        EXPECT_FALSE(Exists(gone)) << Narrow(gone);
    // Documents was recorded like the others but survives, since the letter is not the worm's.
    EXPECT_TRUE(Exists(L"b_profile\\Documents\\letter.txt"));
    for (const std::wstring& line : CleanerMessages()) EXPECT_EQ(line.find(L"Marked for deletion"), std::wstring::npos);
}

// A folder that holds anything besides the worm's copies and scripts is the
// user's: only those go, and the log says what kept the folder.
TEST_F(ProfileDirectories, UsersFolderKeepsEverythingButTheWormsFiles) {
    Put(L"b_profile\\My Papers\\wscript.exe", nativeHost_);
    Put(L"b_profile\\My Papers\\abc.js", "// the worm's script");
    Put(L"b_profile\\My Papers\\thesis.docx", "the user's thesis");
    // The name data.json contains ".js" without ending in it, so a script check that ignored the
    // end of the name would delete this file.
    Put(L"b_profile\\My Papers\\data.json", "{}");
    // A subfolder counts as foreign content too, and what lies in it must stay untouched.
    Put(L"b_profile\\My Papers\\old\\draft.docx", "the user's draft");
    ASSERT_TRUE(Find(Win(L"b_profile")));
    ASSERT_TRUE(cleaner_->Profiles().RemoveMaliciousDirectories());
    EXPECT_FALSE(Exists(L"b_profile\\My Papers\\wscript.exe"));
    EXPECT_FALSE(Exists(L"b_profile\\My Papers\\abc.js"));
    for (const wchar_t* kept : {L"b_profile\\My Papers\\thesis.docx", L"b_profile\\My Papers\\data.json",
                                L"b_profile\\My Papers\\old\\draft.docx"})
        EXPECT_TRUE(Exists(kept)) << Narrow(kept);
    const std::wstring folder = Win(L"b_profile\\My Papers") + L"\\";
    auto messages = CleanerMessages();
    // Each line is looked up on its own, so this test does not depend on the order in which the
    // folder's entries are handled.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        L"WARNING: Folder kept, it holds other files and folders: " + folder),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), L"INFO: Script host copy deleted: " + folder + L"wscript.exe"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), L"INFO: Worm script deleted: " + folder + L"abc.js"),
              messages.end());
}

#ifndef _WIN32
// A worm folder holding links goes entry by entry, each link as the link
// itself by its handle in the held folder: nothing goes by its path.
TEST_F(ProfileDirectories, LinksInTheWormsFolderGoAsLinksNeverTheirTargets) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    Put(L"outside\\keep.txt", "outside the profile");
    // One link leads to a folder and one to a file, both outside the profile; a removal that
    // followed either would destroy keep.txt.
    fs::create_directory_symlink(root() / "outside", root() / "b_profile" / "x" / "dir-link");
    fs::create_symlink(root() / "outside" / "keep.txt", root() / "b_profile" / "x" / "file-link");
    ASSERT_TRUE(Find(Win(L"b_profile")));
    wincompat::ClearFaults();
    ASSERT_TRUE(cleaner_->Profiles().RemoveMaliciousDirectories());
    for (const char* byPath : {"DeleteFileW", "RemoveDirectoryW", "SHFileOperationW"})
        EXPECT_EQ(wincompat::CallCount(byPath), 0u) << byPath;
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // count as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "b_profile" / "x")));
    EXPECT_TRUE(fs::exists(root() / "outside" / "keep.txt"));
    // The copy is kept; a link holds no bytes of its own, and nothing of its target is kept.
    const auto messages = CleanerMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), Kept(L"b_profile\\x\\host.exe", 1)), messages.end());
    for (const char* link : {"dir-link", "file-link"})
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            L"INFO: Link deleted, nothing of it to keep: " + Win(L"b_profile\\x\\") +
                                std::wstring(link, link + std::strlen(link))),
                  messages.end())
            << link;
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::wstring& m) { return m.rfind(L"INFO: Kept in quarantine: ", 0) == 0; }),
              1);
    // The copy took number 1, so a link kept by mistake would have been stored as 2.bin.
    EXPECT_FALSE(fs::exists(root() / "quarantine" / "20261216.101500.42" / "2.bin"));
}
#endif

TEST_F(ProfileDirectories, RemovalSearchesProfileAndAppDataItself) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    Put(L"a_appdata\\y\\host.exe", nativeHost_);
    // Nothing has been recorded yet, so whatever the removal finds below comes from its own
    // search.
    ASSERT_TRUE(cleaner_->Profiles().Directories().empty());
    ASSERT_TRUE(cleaner_->Profiles().RemoveMaliciousDirectories());
    EXPECT_EQ(cleaner_->Profiles().Directories(),
              (std::set<std::wstring>{Win(L"a_appdata\\y") + L"\\", Win(L"b_profile\\x") + L"\\"}));
    EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
    EXPECT_FALSE(fs::exists(root() / "a_appdata" / "y"));
    EXPECT_TRUE(fs::exists(root() / "b_profile"));
    EXPECT_TRUE(fs::exists(root() / "a_appdata"));
    // Two orders meet here. The search visits the profile before the application data, so the
    // found lines start with b_profile, while removal follows the sorted set, so a_appdata gets
    // number 1 and b_profile number 2.
    auto expected = Found(L"b_profile", L"x", L"host.exe");
    for (auto& line : Found(L"a_appdata", L"y", L"host.exe")) expected.push_back(line);
    expected.push_back(Kept(L"a_appdata\\y\\host.exe", 1));
    expected.push_back(Kept(L"b_profile\\x\\host.exe", 2));
    expected.push_back(L"INFO: Malicious directories had been cleaned.");
    EXPECT_EQ(CleanerMessages(), expected);
}

// Gone before its removal: nothing to remove, and the removal says so with
// the code of a folder that is not there.
TEST_F(ProfileDirectories, VanishedDirectoryFailsAsNotFound) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    ASSERT_TRUE(Find(Win(L"b_profile")));
    // The folder disappears behind the cleaner's back, after it was recorded and before the
    // removal reaches it.
    fs::remove_all(root() / "b_profile" / "x");
    EXPECT_FALSE(cleaner_->Profiles().RemoveMaliciousDirectories());
    EXPECT_EQ(cleaner_->Profiles().Directories().size(), 1u);  // nothing is forgotten
    auto messages = CleanerMessages();
    // The first message is the hit from the search and the second the failed removal. The count is
    // asserted because the next line indexes into the list.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], L"ERROR: KWTWOUL03: error=0002") << Narrow(messages[1]);
}

}  // namespace
}  // namespace script_host_test
