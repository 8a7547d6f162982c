/*
 * Checks how the cleaner learns what this machine's script host looks like and recognises copies
 * of it by content, whatever their name. Constructing a JsDrovikCleaner hashes wscript.exe from
 * SysWOW64 into checksum1 and from system32 into checksum2; IsScriptHostCopy compares a file's
 * hash with both and records the folder of a match. The host files, WINDIR and an open log must
 * therefore be in place before the cleaner is constructed. Messages closes the log, so tests that
 * loop open it again for each case.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/cleaner/ScriptHostFixture.h"

namespace script_host_test {
namespace {

using ScriptHost = ScriptHostMachine;

// The path is cut after its last backslash. With no backslash, or with one only at the very start,
// it comes back unchanged, so a result is not necessarily a directory: name.exe stays name.exe.
TEST(GetParentDirectory, KeepsTrailingBackslash) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Users\\u\\x\\y.exe", L"C:\\Users\\u\\x\\"},
        {L"E:\\.Trashes\\123\\a.js", L"E:\\.Trashes\\123\\"},
        {L"C:\\a", L"C:\\"},
        {L"name.exe", L"name.exe"},
        {L"\\name.exe", L"\\name.exe"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetParentDirectory(c.first), c.second) << Narrow(c.first);
}

// References from the machine's script hosts, SysWOW64 first.
TEST_F(ScriptHost, ReferenceChecksums) {
    struct Case {
        const char* name;
        size_t wowSize;  // 0: no SysWOW64 copy
        size_t nativeSize;
    };
    // 262144 bytes, or 256 KiB, is the first size that is no longer hashed, so the last case ends
    // with an empty checksum2 although the file exists.
    const Case cases[] = {
        {"64-bit", 2500, 3000},
        {"32-bit", 0, 3000},
        {"native at the limit", 2500, 262144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A SysWOW64 copy left from the case before would give the 32-bit case a checksum1.
        fs::remove_all(root() / "windows" / "SysWOW64");
        // Different seeds give the two hosts different hashes, so mixing up the two checksums
        // would show.
        std::string wow = FakeHost(c.wowSize, 2), native = FakeHost(c.nativeSize, 1);
        if (c.wowSize) Put(L"windows\\SysWOW64\\wscript.exe", wow);
        Put(L"windows\\system32\\wscript.exe", native);
        ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
        JsDrovikCleaner cleaner;  // computes the references
        std::wstring expected1 = c.wowSize ? Sha1Text(wow) : L"";
        std::wstring expected2 = c.nativeSize < 262144 ? Sha1Text(native) : L"";
        EXPECT_EQ(cleaner.Profiles().ScriptHost().checksum1, expected1);
        EXPECT_EQ(cleaner.Profiles().ScriptHost().checksum2, expected2);
        std::vector<std::wstring> lines;
        // A missing SysWOW64 host leaves no line at all, whereas a native host at the limit still
        // logs its line with nothing after the colon.
        if (c.wowSize) lines.push_back(L"INFO: Checksum1: " + expected1);
        lines.push_back(L"INFO: Checksum2: " + expected2);
        EXPECT_EQ(Messages(), lines);
    }
}

// An empty or tiny script host, or one that is no program, gives no
// reference: it would make the profile's empty or tiny files "copies".
TEST_F(ScriptHost, ReferenceMustBeAProgramFile) {
    // The limit lies between 87 and 88 bytes: 87 is refused even with a valid MZ start, and 88 is
    // accepted after the loop. The 3000 bytes of x are long enough and fail on the missing MZ
    // alone.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"smaller than a program's headers", FakeHost(87, 1)},
        {"no MZ", std::string(3000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring host = Put(L"windows\\system32\\wscript.exe", c.bytes);
        // This file has the same bytes as the refused host, so it would be reported as a copy if
        // the reference were used after all.
        Put(L"b_profile\\app\\settings.ini", c.bytes);
        Put(L"b_profile\\app\\.keep", "");
        ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
        JsDrovikCleaner cleaner;
        EXPECT_TRUE(cleaner.Profiles().ScriptHost().checksum2.empty());
        uint32_t depth = 0;
        EXPECT_FALSE(cleaner.Profiles().FindScriptHostCopy(Win(L"b_profile"), depth, 1));
        EXPECT_EQ(Messages(), std::vector<std::wstring>{
                                  L"WARNING: Not a program file, not used to recognise the script host: " + host});
    }
    // The smallest file that passes is used.
    Put(L"windows\\system32\\wscript.exe", FakeHost(88, 1));
    ASSERT_TRUE(g_logFile.Open(Win(L"run.log")));
    EXPECT_EQ(JsDrovikCleaner().Profiles().ScriptHost().checksum2, Sha1Text(FakeHost(88, 1)));
}

TEST_F(ScriptHost, ReferenceChecksumsNeedWindir) {
    // Overrides the fixture's WINDIR until the end of the test and then puts it back. It has to
    // come before the cleaner, whose constructor reads the variable.
    ScopedEnvironment unset(L"WINDIR", std::nullopt);
    JsDrovikCleaner cleaner;
    EXPECT_FALSE(cleaner.Profiles().ScriptHost().Compute());
    EXPECT_TRUE(cleaner.Profiles().ScriptHost().checksum1.empty());
    EXPECT_TRUE(cleaner.Profiles().ScriptHost().checksum2.empty());
    // One line comes from the constructor and one from the explicit Compute; both stop at the
    // missing variable.
    EXPECT_EQ(Messages(), (std::vector<std::wstring>{L"ERROR: KWTCWC01: ''", L"ERROR: KWTCWC01: ''"}));
}

TEST_F(ScriptHost, FileChecksum) {
    struct Case {
        const char* name;
        std::optional<size_t> size;  // none: no file
        bool result;
        bool hashed;
    };
    // The return value alone does not say that a hash was made: at 262144 bytes the call succeeds
    // but leaves the output alone. A caller has to set the output beforehand and check whether it
    // changed.
    const Case cases[] = {
        {"empty file", 0, true, true},
        {"just under the limit", 262143, true, true},
        {"at the limit", 262144, true, false},
        {"missing", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = FakeHost(c.size.value_or(0), 3);
        std::wstring path = c.size ? Put(L"files\\f.bin", bytes) : Win(L"files\\none.bin");
        // A marker no hash can equal, so an output left alone can be told from one that was
        // cleared.
        std::wstring checksum = L"untouched";
        EXPECT_EQ(ScriptHostChecksums::ComputeFileChecksum(path, checksum), c.result);
        EXPECT_EQ(checksum, c.hashed ? Sha1Text(bytes) : L"untouched");
    }
}

// Each candidate is made the reference itself where the test needs that, so
// that only the rule under test decides.
TEST_F(ScriptHost, CopyIsRecognisedByContent) {
    JsDrovikCleaner cleaner;
    ASSERT_EQ(cleaner.Profiles().ScriptHost().checksum2, Sha1Text(nativeHost_));
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring reference1, reference2;
        bool copy;
    };
    std::string large = FakeHost(262144, 4), nearLimit = FakeHost(262143, 4);
    // An empty file matches only if a reference is the hash of empty input; an empty reference
    // means none and matches nothing. At the limit the file is refused even though both references
    // are its own hash, because it is never hashed.
    const Case cases[] = {
        {"native copy, other name", nativeHost_, L"", Sha1Text(nativeHost_), true},
        {"SysWOW64 copy", FakeHost(2500, 2), Sha1Text(FakeHost(2500, 2)), Sha1Text(nativeHost_), true},
        {"other content", FakeHost(3000, 9), L"", Sha1Text(nativeHost_), false},
        {"empty file", "", L"", Sha1Text(""), true},
        {"empty file, no references", "", L"", L"", false},
        {"at the limit", large, Sha1Text(large), Sha1Text(large), false},
        {"under the limit", nearLimit, L"", Sha1Text(nearLimit), true},
    };
    int n = 0;
    std::vector<std::wstring> expectedLines{L"INFO: Checksum2: " + Sha1Text(nativeHost_)};
    std::set<std::wstring> expectedDirs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since a folder that is already recorded logs no second
        // line and would hide the next case's hit.
        std::wstring dir = L"b_profile\\d" + std::to_wstring(n++);
        std::wstring path = Put(dir + L"\\host.dat", c.bytes);
        // The references are overwritten after construction, so the checksum line in the log still
        // shows the machine's own host.
        cleaner.Profiles().ScriptHost().checksum1 = c.reference1;
        cleaner.Profiles().ScriptHost().checksum2 = c.reference2;
        EXPECT_EQ(cleaner.Profiles().IsScriptHostCopy(DirWalkerEntry{path, false, true}), c.copy);
        if (c.copy) {
            expectedLines.push_back(L"INFO: Indicator of compromise has been found: " + path);
            expectedDirs.insert(Win(dir) + L"\\");
            // A directory already recorded: still a copy, no second line.
            EXPECT_TRUE(cleaner.Profiles().IsScriptHostCopy(DirWalkerEntry{path, false, true}));
        }
    }
    EXPECT_EQ(cleaner.Profiles().Directories(), expectedDirs);
    EXPECT_EQ(Messages(), expectedLines);
}

TEST_F(ScriptHost, UnreadableCandidateIsNotConforming) {
    JsDrovikCleaner cleaner;
    std::wstring locked = Put(L"b_profile\\x\\locked.exe", nativeHost_);
    // Share mode 0 keeps everyone else from opening the file while this handle is open. Its
    // content is a true copy, so only the failed read can make the answer no.
    HANDLE h = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(cleaner.Profiles().IsScriptHostCopy(DirWalkerEntry{locked, false, true}));
    CloseHandle(h);
    EXPECT_FALSE(cleaner.Profiles().IsScriptHostCopy(DirWalkerEntry{Win(L"b_profile\\x\\gone.exe"), false, true}));
    EXPECT_TRUE(cleaner.Profiles().Directories().empty());
    // Nothing follows the colon because no hash was obtained, neither for the locked file nor for
    // the missing one.
    EXPECT_EQ(Messages(), (std::vector<std::wstring>{L"INFO: Checksum2: " + Sha1Text(nativeHost_),
                                                     L"INFO: Not conforming checksum: ",
                                                     L"INFO: Not conforming checksum: "}));
}

}  // namespace
}  // namespace script_host_test
