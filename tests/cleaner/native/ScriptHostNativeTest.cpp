// Script host checks observed through the Linux Win32 layer's hooks.
#include <gtest/gtest.h>

#include <algorithm>

#include "compat/fault.h"
#include "compat/testing.h"
#include "tests/cleaner/ScriptHostFixture.h"

namespace script_host_test {
namespace {

class ScriptHostNative : public ScriptHostMachine {
protected:
    void SetUp() override {
        ScriptHostMachine::SetUp();
        wincompat::ClearFaults();
    }
    void TearDown() override {
        wincompat::ClearFaults();
        wincompat::SimulateWow64(false);
        ScriptHostMachine::TearDown();
    }
    // A copy of the script host under the profile, found first, and one
    // under APPDATA, whose directory comes first in ascending order.
    void FindTwoCopies(JsDrovikCleaner& cleaner) {
        Put(L"b_profile\\x\\host.exe", nativeHost_);
        Put(L"a_appdata\\y\\host.exe", nativeHost_);
        uint32_t depth = 0;
        ASSERT_TRUE(cleaner.Profiles().FindScriptHostCopy(Win(L"b_profile"), depth, 1));
        ASSERT_TRUE(cleaner.Profiles().FindScriptHostCopy(Win(L"a_appdata"), depth, 1));
    }
};

TEST_F(ScriptHostNative, FileAtTheLimitIsNeverRead) {
    const std::pair<size_t, unsigned> cases[] = {{262144, 0}, {262143, 16}, {0, 0}};
    for (const auto& [size, reads] : cases) {
        std::wstring path = Put(L"f\\file.bin", FakeHost(size, 5));
        unsigned before = wincompat::CallCount("ReadFile");
        std::wstring checksum;
        EXPECT_TRUE(ScriptHostChecksums::ComputeFileChecksum(path, checksum)) << size;
        EXPECT_EQ(wincompat::CallCount("ReadFile") - before, reads) << size;
        EXPECT_EQ(checksum.empty(), size >= 262144) << size;
    }
}

TEST_F(ScriptHostNative, ReadFailureIsNotConforming) {
    JsDrovikCleaner cleaner;
    std::wstring copy = Put(L"b_profile\\x\\host.exe", nativeHost_);
    wincompat::InjectFault("ReadFile", 1, ERROR_READ_FAULT, wincompat::FaultMode::Once);
    EXPECT_FALSE(cleaner.Profiles().IsScriptHostCopy(DirWalkerEntry{copy, false, true}));
    EXPECT_TRUE(cleaner.Profiles().IsScriptHostCopy(DirWalkerEntry{copy, false, true}));  // readable again: a copy
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], L"INFO: Not conforming checksum: ");
    EXPECT_EQ(messages[2], L"INFO: Indicator of compromise has been found: " + copy);
}

// On 64-bit Windows the references are read with redirection off, and every
// guard gives back the state it found.
TEST_F(ScriptHostNative, ReferencesAreReadWithRedirectionOff) {
    Put(L"windows\\SysWOW64\\wscript.exe", FakeHost(2500, 2));
    wincompat::SimulateWow64(true);
    JsDrovikCleaner cleaner;
    EXPECT_FALSE(cleaner.Profiles().ScriptHost().checksum1.empty());
    EXPECT_FALSE(cleaner.Profiles().ScriptHost().checksum2.empty());
    // One guard for the pair, one for each file.
    EXPECT_EQ(wincompat::CallCount("Wow64DisableWow64FsRedirection"), 3u);
    EXPECT_EQ(wincompat::CallCount("Wow64RevertWow64FsRedirection"), 3u);
    EXPECT_FALSE(wincompat::Wow64RedirectionDisabled());
}

// The second folder's removal by its handle fails (its open, or the delete
// itself): the set's first directory in ascending order (APPDATA's here,
// although the profile was searched first) is gone, the error is logged for
// the other, and what the removal left is then finished entry by entry
// (nothing holds it here). No folder goes through the shell, which would
// follow a link swapped in for it.
TEST_F(ScriptHostNative, RemovalFollowsAscendingOrderAndFinishesWhatTheRemovalLeft) {
    int run = 0;
    // The uses of `call` by one fault-free removal: the last is the second
    // folder's own (its open, or its delete).
    auto removal = [&](const char* call, unsigned failAt) {
        ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
        JsDrovikCleaner cleaner;
        cleaner.quarantineRoot = Win(L"quarantine" + std::to_wstring(++run)) + L"\\";
        ASSERT_NO_FATAL_FAILURE(FindTwoCopies(cleaner));
        wincompat::ClearFaults();
        if (failAt) wincompat::InjectFault(call, failAt, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
        EXPECT_EQ(cleaner.Profiles().RemoveMaliciousDirectories(), failAt == 0);
    };
    for (const char* call : {"ZwSetInformationFile", "ZwCreateFile"}) {
        SCOPED_TRACE(call);
        ASSERT_NO_FATAL_FAILURE(removal(call, 0));
        const unsigned last = wincompat::CallCount(call);
        ASSERT_GT(last, 0u);
        ASSERT_NO_FATAL_FAILURE(removal(call, last));
        EXPECT_EQ(wincompat::CallCount("SHFileOperationW"), 0u);
        EXPECT_FALSE(fs::exists(root() / "a_appdata" / "y"));
        EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
        auto messages = Messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), L"ERROR: KWTWOUL03: error=0005");
        EXPECT_EQ(std::count(messages.begin(), messages.end(), L"ERROR: KWTWOUL03: error=0005"), 1);
    }
}

// The first directory stays for good (its file held open without delete
// sharing, so the folder is not empty, and the marks for restart refused):
// the next one is still deleted.
TEST_F(ScriptHostNative, AFailedDirectoryDoesNotSpareTheNext) {
    ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
    JsDrovikCleaner cleaner;
    cleaner.quarantineRoot = Win(L"quarantine") + L"\\";
    ASSERT_NO_FATAL_FAILURE(FindTwoCopies(cleaner));
    const std::wstring held = Win(L"a_appdata\\y\\host.exe");
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    wincompat::ClearFaults();
    wincompat::InjectFault("MoveFileExW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Persistent);
    EXPECT_FALSE(cleaner.Profiles().RemoveMaliciousDirectories());
    wincompat::ClearFaults();
    CloseHandle(holder);
    EXPECT_TRUE(testing_support::ReadBytes(root() / "a_appdata" / "y" / "host.exe") == nativeHost_);
    EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
    auto messages = Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), L"ERROR: KWTWOUL03: error=0091"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), L"ERROR: KWTMDR01: " + held + L" error=0005"),
              messages.end());
    EXPECT_EQ(std::find(messages.begin(), messages.end(), L"INFO: Malicious directories had been cleaned."),
              messages.end());
}

// A worm folder that can be neither listed nor looked at is not taken for
// gone: what it holds stays, and the clean says it failed, for the next run
// to find the folder as it is.
TEST_F(ScriptHostNative, AFolderThatCannotBeLookedAtIsNotTakenForGone) {
    ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
    JsDrovikCleaner cleaner;
    cleaner.quarantineRoot = Win(L"data\\quarantine") + L"\\";
    Put(L"b_profile\\x\\host.exe", nativeHost_);
    uint32_t depth = 0;
    ASSERT_TRUE(cleaner.Profiles().FindScriptHostCopy(Win(L"b_profile"), depth, 1));
    wincompat::ClearFaults();
    wincompat::InjectFault("GetFileAttributesW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Persistent);
    EXPECT_FALSE(cleaner.Profiles().RemoveMaliciousDirectories());
    wincompat::ClearFaults();
    EXPECT_TRUE(testing_support::ReadBytes(root() / "b_profile" / "x" / "host.exe") == nativeHost_);
    const auto messages = Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        L"ERROR: KWTWOUL04: " + Win(L"b_profile\\x\\") + L" (could not be listed, nothing in it deleted)"),
              messages.end());
}

// A worm folder that cannot be listed at clean time may hold anything, its
// copy included: nothing in it is deleted (nor is it taken for gone), the
// log names it, and once it can be listed the next clean takes it whole.
TEST_F(ScriptHostNative, AFolderThatCannotBeListedIsLeftForTheNextClean) {
    for (const char* call : {"GetFileAttributesW", "ZwQueryDirectoryFile"}) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
        JsDrovikCleaner cleaner;
        cleaner.quarantineRoot = Win(L"quarantine") + L"\\";
        ASSERT_NO_FATAL_FAILURE(FindTwoCopies(cleaner));
        wincompat::ClearFaults();
        wincompat::InjectFault(call, 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Persistent);
        EXPECT_FALSE(cleaner.Profiles().RemoveMaliciousDirectories());
        wincompat::ClearFaults();
        EXPECT_EQ(testing_support::ReadBytes(root() / "a_appdata" / "y" / "host.exe"), nativeHost_);
        EXPECT_EQ(testing_support::ReadBytes(root() / "b_profile" / "x" / "host.exe"), nativeHost_);
        auto messages = Messages();
        for (const wchar_t* folder : {L"a_appdata\\y\\", L"b_profile\\x\\"})
            EXPECT_NE(std::find(messages.begin(), messages.end(),
                                L"ERROR: KWTWOUL04: " + Win(folder) + L" (could not be listed, nothing in it deleted)"),
                      messages.end());
        EXPECT_EQ(std::find(messages.begin(), messages.end(), L"INFO: Malicious directories had been cleaned."),
                  messages.end());
        ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
        EXPECT_TRUE(cleaner.Profiles().RemoveMaliciousDirectories());
        EXPECT_FALSE(fs::exists(root() / "a_appdata" / "y"));
        EXPECT_FALSE(fs::exists(root() / "b_profile" / "x"));
    }
}

TEST_F(ScriptHostNative, VanishedDirectoryReportsFileNotFound) {
    JsDrovikCleaner cleaner;
    cleaner.Profiles().RecordDirectory(Win(L"b_profile\\gone") + L"\\");
    EXPECT_FALSE(cleaner.Profiles().RemoveMaliciousDirectories());
    auto messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), L"ERROR: KWTWOUL03: error=0002");
}

}  // namespace
}  // namespace script_host_test
