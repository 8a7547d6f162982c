// Drive roots through mapped drives of the Linux Win32 layer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "compat/fault.h"
#include "compat/testing.h"
#include "log/LogFile.h"
#include "platform/DirWalker.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

class DirWalkerDrive : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_.path() / "e" / "folder");
        fs::create_directories(tmp_.path() / "f");
        testing_support::WriteBytes(tmp_.path() / "e" / "file.txt", "x");
        testing_support::WriteBytes(tmp_.path() / "e" / ".hidden", "x");
        std::string drives = "E=" + (tmp_.path() / "e").string() + ";F=" + (tmp_.path() / "f").string();
        setenv("WINCOMPAT_DRIVES", drives.c_str(), 1);
        wincompat::ReloadDrives();
        ASSERT_TRUE(g_logFile.Open(tmp_.Win(L"run.log")));
    }
    void TearDown() override {
        g_logFile.Close();
        unsetenv("WINCOMPAT_DRIVES");
        wincompat::ReloadDrives();
    }
    std::vector<std::wstring> Messages() {
        g_logFile.Close();
        return testing_support::LogMessages(tmp_.path() / "run.log");
    }

    TempDir tmp_;
};

TEST_F(DirWalkerDrive, RootListsTopLevelWithoutDotEntries) {
    for (const wchar_t* form : {L"E:\\", L"E:\\*", L"E:"}) {
        std::set<std::pair<std::wstring, bool>> entries;
        DirWalker walker;
        ASSERT_EQ(walker.Init(form), 0);
        for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
            DirWalkerEntry e = *it;
            EXPECT_TRUE(e.valid);
            entries.insert({e.path, e.isDirectory});
        }
        EXPECT_EQ(entries, (std::set<std::pair<std::wstring, bool>>{
                               {L"E:\\.hidden", false}, {L"E:\\file.txt", false}, {L"E:\\folder", true}}));
    }
    EXPECT_TRUE(Messages().empty());
}

// Host names decode as the walk's Win32 names, ASCII runs and multibyte
// sequences alike (a byte that is no UTF-8 as U+DC00 plus the byte), and a
// record read over and over (as the sweep reads a drive) holds each whole.
TEST_F(DirWalkerDrive, HostNamesDecodeIntoOneReusedRecord) {
    const std::string longName(240, 'n');
    const std::vector<std::pair<std::string, std::wstring>> names = {
        {"caf\xC3\xA9 menu.doc", L"caf\u00E9 menu.doc"},
        {"\xE6\xBC\xA2\xE5\xAD\x97-tail.txt", L"\u6F22\u5B57-tail.txt"},
        {"bad\xFF" "byte.jpg", L"bad\xDCFF" L"byte.jpg"},
        {"\xF0\x9F\x98\x80.png", L"\U0001F600.png"},
        {"x", L"x"},
        {longName, std::wstring(longName.begin(), longName.end())},
    };
    for (const auto& name : names) testing_support::WriteBytes(tmp_.path() / "f" / name.first, "x");
    std::set<std::wstring> listed;
    DirWalker walker;
    ASSERT_EQ(walker.Init(L"F:\\"), 0);
    DirWalkerEntry entry;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        it.Read(entry);
        ASSERT_TRUE(entry.valid);
        listed.insert(entry.path);
    }
    std::set<std::wstring> expected;
    for (const auto& name : names) expected.insert(L"F:\\" + name.second);
    EXPECT_EQ(listed, expected);
}

// Before Windows 7, FindFirstFileExW refuses the basic level and the large
// fetch as invalid parameters: the walk falls back to FindFirstFileW and lists
// the same entries in the same order.
TEST_F(DirWalkerDrive, BeforeWindows7TheWalkFallsBackToFindFirstFileW) {
    auto walk = [] {
        std::vector<std::pair<std::wstring, DWORD>> entries;
        DirWalker walker;
        EXPECT_EQ(walker.Init(L"E:\\"), 0);
        for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
            DirWalkerEntry e = *it;
            entries.emplace_back(e.valid ? e.path : L"(invalid)", e.attributes);
        }
        return entries;
    };
    auto seven = walk();
    EXPECT_EQ(seven.size(), 3u);
    wincompat::SetVersion(5, 1, 2600, 1);
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileExW(L"E:\\*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                               FIND_FIRST_EX_LARGE_FETCH),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    auto xp = walk();
    wincompat::SetVersion(6, 2, 9200, 1);
    EXPECT_EQ(xp, seven);
    EXPECT_TRUE(Messages().empty());
}

// A search right after GetFileAttributesW of its directory reuses that
// lookup; it must still list what the name names now: after the folder was
// swapped with another, when a spelling that needed case correction gained an
// exact match, and after the drive was mapped elsewhere.
TEST_F(DirWalkerDrive, SearchAfterAttributesListsWhatTheNameNamesNow) {
    auto names = [](const wchar_t* pattern) {
        std::set<std::wstring> found;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern, &data);
        if (h == INVALID_HANDLE_VALUE) return found;
        do found.insert(data.cFileName);
        while (FindNextFileW(h, &data));
        FindClose(h);
        return found;
    };
    fs::path e = tmp_.path() / "e";
    for (const char* dir : {"e/folder", "e/other", "f/folder"}) fs::create_directories(tmp_.path() / dir);
    testing_support::WriteBytes(e / "folder" / "first.txt", "1");
    testing_support::WriteBytes(e / "other" / "second.txt", "2");
    ASSERT_NE(GetFileAttributesW(L"E:\\folder"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(names(L"E:\\folder\\*"), (std::set<std::wstring>{L".", L"..", L"first.txt"}));
    ASSERT_NE(GetFileAttributesW(L"E:\\folder"), INVALID_FILE_ATTRIBUTES);
    fs::rename(e / "folder", e / "swap");
    fs::rename(e / "other", e / "folder");
    EXPECT_EQ(names(L"E:\\folder\\*"), (std::set<std::wstring>{L".", L"..", L"second.txt"}));
    // Found only by ignoring case; then one of that exact spelling appears.
    ASSERT_NE(GetFileAttributesW(L"E:\\SWAP"), INVALID_FILE_ATTRIBUTES);
    testing_support::WriteBytes((fs::create_directories(e / "SWAP"), e / "SWAP" / "exact.txt"), "x");
    EXPECT_EQ(names(L"E:\\SWAP\\*"), (std::set<std::wstring>{L".", L"..", L"exact.txt"}));

    testing_support::WriteBytes(tmp_.path() / "f" / "folder" / "third.txt", "3");
    ASSERT_NE(GetFileAttributesW(L"E:\\folder"), INVALID_FILE_ATTRIBUTES);
    std::string drives = "E=" + (tmp_.path() / "f").string();
    setenv("WINCOMPAT_DRIVES", drives.c_str(), 1);
    wincompat::ReloadDrives();
    EXPECT_EQ(names(L"E:\\folder\\*"), (std::set<std::wstring>{L".", L"..", L"third.txt"}));
    ASSERT_NE(GetFileAttributesW(L"E:\\folder"), INVALID_FILE_ATTRIBUTES);
    fs::remove_all(tmp_.path() / "f" / "folder");
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(L"E:\\folder\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(DirWalkerDrive, EmptyRootGivesOneInvalidEntryAndConsistencyError) {
    std::vector<DirWalkerEntry> entries;
    DirWalker walker;
    ASSERT_EQ(walker.Init(L"F:\\"), 0);
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) entries.push_back(*it);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].valid);
    EXPECT_EQ(entries[0].path, L"F:");
    EXPECT_EQ(Messages(), std::vector<std::wstring>{L"ERROR: consistency error: 00000010"});
}

// A caller deletes what a listing showed it, and the folder with it when
// nothing else was there: a listing cut short, or of a folder whose
// attributes could not be read (searched as a name, it would list the folder
// itself), is never reported complete.
TEST_F(DirWalkerDrive, ListingIsCompleteOnlyWhenEveryEntryWasSeen) {
    testing_support::WriteBytes(tmp_.path() / "e" / "folder" / "a.txt", "a");
    testing_support::WriteBytes(tmp_.path() / "e" / "folder" / "b.txt", "b");
    const struct {
        const char* call;  // nullptr: no fault
        unsigned nth;
        bool listed;
    } cases[] = {
        {nullptr, 0, true},
        {"GetFileAttributesW", 1, false},
        {"FindFirstFileW", 1, false},
        {"FindNextFileW", 1, false},
        {"FindNextFileW", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call ? std::string(c.call) + ":" + std::to_string(c.nth) : "no fault");
        wincompat::ClearFaults();
        if (c.call) wincompat::InjectFault(c.call, c.nth, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
        std::set<std::wstring> seen;
        bool listed = ListDirectory(L"E:\\folder", [&seen](const DirWalkerEntry& e) { seen.insert(e.path); });
        wincompat::ClearFaults();
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(seen.count(L"E:\\folder"), 0u);
        if (c.listed) EXPECT_EQ(seen, (std::set<std::wstring>{L"E:\\folder\\a.txt", L"E:\\folder\\b.txt"}));
    }
}

TEST_F(DirWalkerDrive, EarlyBreakNamesDirectoryEntryAndHandle) {
    std::wstring name;
    {
        DirWalker walker;
        ASSERT_EQ(walker.Init(L"E:\\"), 0);
        DirWalkerIterator it = walker.begin();
        ASSERT_TRUE(it != walker.end());
        name = (*it).path.substr(3);
    }
    // Handles take the lowest free slot, so the next search gets the value
    // the closed one had: proof that the search was closed and which it was.
    WIN32_FIND_DATAW data;
    HANDLE again = FindFirstFileW(L"E:\\*", &data);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    FindClose(again);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], L"INFO: DirWalkerIterator::cleanup('E:', '" + name + L"', " +
                               LogHex(8, uint64_t(reinterpret_cast<uintptr_t>(again))).GetText() + L")");
}

}  // namespace

namespace {

// Large folders' folded names are kept between lookups; what another program
// does in between (a name made in another case, then removed or renamed) is
// seen all the same, in folders past the number kept too.
TEST_F(DirWalkerDrive, CaseBlindLookupInLargeFoldersSeesEveryChange) {
    const fs::path root = tmp_.path() / "e";
    for (int folder = 0; folder < 40; ++folder) {
        const fs::path dir = root / ("big" + std::to_string(folder));
        fs::create_directories(dir);
        for (int i = 0; i < 100; ++i) testing_support::WriteBytes(dir / ("file" + std::to_string(i)), "x");
    }
    for (int round = 0; round < 2; ++round) {
        for (int folder = 0; folder < 40; ++folder) {
            SCOPED_TRACE(folder);
            const std::wstring dir = L"E:\\big" + std::to_wstring(folder) + L"\\";
            const fs::path host = root / ("big" + std::to_string(folder));
            EXPECT_EQ(GetFileAttributesW((dir + L"NEW.TXT").c_str()), INVALID_FILE_ATTRIBUTES);
            testing_support::WriteBytes(host / "new.txt", "made by another program");
            EXPECT_NE(GetFileAttributesW((dir + L"NEW.TXT").c_str()), INVALID_FILE_ATTRIBUTES);
            fs::rename(host / "new.txt", host / "moved.txt");
            EXPECT_EQ(GetFileAttributesW((dir + L"NEW.TXT").c_str()), INVALID_FILE_ATTRIBUTES);
            EXPECT_NE(GetFileAttributesW((dir + L"MOVED.txt").c_str()), INVALID_FILE_ATTRIBUTES);
            fs::remove(host / "moved.txt");
            EXPECT_EQ(GetFileAttributesW((dir + L"MOVED.txt").c_str()), INVALID_FILE_ATTRIBUTES);
            EXPECT_NE(GetFileAttributesW((dir + L"FILE7").c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
    // Two names that fold alike: one removed, the other is still found.
    const fs::path dir = root / "big0";
    testing_support::WriteBytes(dir / "Pair", "1");
    testing_support::WriteBytes(dir / "pAIR", "2");
    EXPECT_NE(GetFileAttributesW(L"E:\\big0\\PAIR"), INVALID_FILE_ATTRIBUTES);
    fs::remove(dir / "Pair");
    EXPECT_NE(GetFileAttributesW(L"E:\\big0\\PAIR"), INVALID_FILE_ATTRIBUTES);
}

// A kept folder that grows past its table's room is read afresh, and names
// removed stay out of the answers: whatever another program makes or removes
// in it, each name is found exactly while it is there.
TEST_F(DirWalkerDrive, CaseBlindLookupInAFolderThatGrowsAndShrinks) {
    const fs::path dir = tmp_.path() / "e" / "grows";
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i) testing_support::WriteBytes(dir / ("file" + std::to_string(i)), "x");
    auto there = [](const std::string& name) {
        return GetFileAttributesW((L"E:\\grows\\" + std::wstring(name.begin(), name.end())).c_str()) !=
               INVALID_FILE_ATTRIBUTES;
    };
    ASSERT_FALSE(there("NEW0"));  // the folder is kept from here on
    for (int i = 0; i < 2000; ++i) {
        testing_support::WriteBytes(dir / ("new" + std::to_string(i)), "made by another program");
        if (i % 97 == 0) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(there("NEW" + std::to_string(i)));
            EXPECT_FALSE(there("NEW" + std::to_string(i + 1)));
        }
    }
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(there("New" + std::to_string(i))) << i;
    for (int i = 0; i < 2000; i += 2) fs::remove(dir / ("new" + std::to_string(i)));
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(there("NEW" + std::to_string(i)), i % 2 == 1) << i;
    EXPECT_TRUE(there("FILE99"));
}

}  // namespace
