#include <gtest/gtest.h>

#include <regex>

#include "tests/cleaner/ScriptHostFixture.h"

namespace script_host_test {
namespace {

class ProfileDirectories : public ScriptHostMachine {
protected:
    bool Find(const std::wstring& directory) {
        uint32_t depth = 0;
        bool found = cleaner_->FindScriptHostCopy(directory, depth, 1);
        EXPECT_EQ(depth, 0u);
        return found;
    }
    void SetUp() override {
        ScriptHostMachine::SetUp();
        cleaner_ = std::make_unique<JsDrovikCleaner>();
        ASSERT_FALSE(cleaner_->checksum2.empty());
    }
    void TearDown() override {
        cleaner_.reset();
        ScriptHostMachine::TearDown();
    }
    // Messages after the reference checksum line, search handles shown as H.
    std::vector<std::wstring> CleanerMessages() {
        auto all = Messages();
        EXPECT_FALSE(all.empty());
        if (!all.empty()) all.erase(all.begin());
        for (auto& line : all) line = std::regex_replace(line, std::wregex(L", [0-9A-F]{8,16}\\)$"), L", H)");
        return all;
    }
    // The lines of a search that stopped at the copy `dir`\`name` below `start`.
    std::vector<std::wstring> Found(const std::wstring& start, const std::wstring& dir, const std::wstring& name) {
        return {L"INFO: Indicator of compromise has been found: " + Win(start + L"\\" + dir + L"\\" + name),
                L"INFO: DirWalkerIterator::cleanup('" + Win(start + L"\\" + dir) + L"', '" + name + L"', H)",
                L"INFO: DirWalkerIterator::cleanup('" + Win(start) + L"', '" + dir + L"', H)"};
    }

    std::unique_ptr<JsDrovikCleaner> cleaner_;
};

TEST_F(ProfileDirectories, CopyOneLevelDownIsFoundAndRemoved) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    Put(L"b_profile\\x\\notes.txt", "keep?");
    Put(L"b_profile\\other\\file.txt", "keep");
    ASSERT_TRUE(Find(Win(L"b_profile")));
    EXPECT_EQ(cleaner_->maliciousDirectories, std::set<std::wstring>{Win(L"b_profile\\x") + L"\\"});
    ASSERT_TRUE(cleaner_->RemoveMaliciousDirectories());
    EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
    EXPECT_TRUE(fs::exists(root() / "b_profile" / "other" / "file.txt"));
    auto expected = Found(L"b_profile", L"x", L"host.exe");
    expected.push_back(L"INFO: Malicious directories had been cleaned.");
    EXPECT_EQ(CleanerMessages(), expected);
}

TEST_F(ProfileDirectories, CopiesAtOtherDepthsAreNotFound) {
    for (const wchar_t* place : {L"b_profile\\host.exe", L"b_profile\\x\\y\\host.exe"}) {
        fs::remove_all(root() / "b_profile");
        Put(place, nativeHost_);
        EXPECT_FALSE(Find(Win(L"b_profile"))) << Narrow(place);
    }
    EXPECT_FALSE(Find(L""));
    EXPECT_TRUE(cleaner_->maliciousDirectories.empty());
    // The removal searches for itself and finds nothing to delete.
    EXPECT_TRUE(cleaner_->RemoveMaliciousDirectories());
    EXPECT_TRUE(fs::exists(root() / "b_profile" / "x" / "y" / "host.exe"));
    EXPECT_EQ(CleanerMessages(), std::vector<std::wstring>{L"INFO: No sign of malicious user profile directory."});
}

TEST_F(ProfileDirectories, OneSearchRecordsOneDirectory) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    Put(L"b_profile\\y\\host.exe", nativeHost_);
    ASSERT_TRUE(Find(Win(L"b_profile")));
    EXPECT_EQ(cleaner_->maliciousDirectories.size(), 1u);
}

TEST_F(ProfileDirectories, RemovalSearchesProfileAndAppDataItself) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    Put(L"a_appdata\\y\\host.exe", nativeHost_);
    ASSERT_TRUE(cleaner_->maliciousDirectories.empty());
    ASSERT_TRUE(cleaner_->RemoveMaliciousDirectories());
    EXPECT_EQ(cleaner_->maliciousDirectories,
              (std::set<std::wstring>{Win(L"a_appdata\\y") + L"\\", Win(L"b_profile\\x") + L"\\"}));
    EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
    EXPECT_FALSE(fs::exists(root() / "a_appdata" / "y"));
    EXPECT_TRUE(fs::exists(root() / "b_profile"));
    EXPECT_TRUE(fs::exists(root() / "a_appdata"));
    auto expected = Found(L"b_profile", L"x", L"host.exe");
    for (auto& line : Found(L"a_appdata", L"y", L"host.exe")) expected.push_back(line);
    expected.push_back(L"INFO: Malicious directories had been cleaned.");
    EXPECT_EQ(CleanerMessages(), expected);
}

TEST_F(ProfileDirectories, VanishedDirectoryFailsWithShellCode) {
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    ASSERT_TRUE(Find(Win(L"b_profile")));
    fs::remove_all(root() / "b_profile" / "x");
    EXPECT_FALSE(cleaner_->RemoveMaliciousDirectories());
    EXPECT_EQ(cleaner_->maliciousDirectories.size(), 1u);  // nothing is forgotten
    auto messages = CleanerMessages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_TRUE(std::regex_match(messages[3], std::wregex(L"ERROR: KWTWOUL03: error=[0-9A-F]{4,16}")))
        << Narrow(messages[3]);
    EXPECT_NE(messages[3], L"ERROR: KWTWOUL03: error=0000");
}

}  // namespace
}  // namespace script_host_test
