/*
 * Walks temporary folders and compares what comes out with the files just made there. Init turns a
 * path into a root, begin and end bound the search, and dereferencing the iterator gives one entry
 * with its path, flags, attributes and size. A search that fails or is left before its end is
 * reported in the global g_logFile, which RunLog opens for a test and reads back. The later tests
 * set the walker against a bare Windows search, list a folder through an open handle, and try the
 * search functions on their own.
 */
#include "platform/DirWalker.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <tuple>
#include <vector>

#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// The run log of one test, read back after the walk.
class RunLog {
public:
    // The log is a global object, so one RunLog at a time. It must be created before the walk
    // whose messages are wanted.
    RunLog() { EXPECT_TRUE(g_logFile.Open(dir_.Win(L"run.log"))); }
    // The body runs before dir_ is destroyed, so the log file is closed while its folder still
    // exists.
    ~RunLog() { g_logFile.Close(); }
    // Closing comes first so that the file is complete when it is read. What is logged afterwards
    // is lost, so iterators that are to report something must be gone before this call.
    std::vector<std::wstring> Messages() {
        g_logFile.Close();
        return testing_support::LogMessages(dir_.path() / "run.log");
    }

private:
    TempDir dir_;
};

struct InitCase {
    const wchar_t* path;
    // 0 when Init accepts the path, 1 when it refuses it.
    int result;
    const wchar_t* root;  // when result is 0
};

// Trailing backslashes and a final "\*" are cut off, so a drive root becomes "E:". A pattern such
// as *.lnk stays in the root. A path with nothing left after the cut, like "\*", is refused.
TEST(DirWalkerInit, Forms) {
    const InitCase cases[] = {
        {L"", 1, nullptr},
        {L"\\*", 1, nullptr},
        {L"C:\\Users\\x", 0, L"C:\\Users\\x"},
        {L"C:\\Users\\x\\", 0, L"C:\\Users\\x"},
        {L"C:\\Users\\x\\\\", 0, L"C:\\Users\\x"},
        {L"C:\\Users\\x\\*", 0, L"C:\\Users\\x"},
        {L"C:\\Users\\x\\*.lnk", 0, L"C:\\Users\\x\\*.lnk"},
        {L"E:\\", 0, L"E:"},
        {L"E:\\*", 0, L"E:"},
    };
    for (const auto& c : cases) {
        DirWalker walker;
        EXPECT_EQ(walker.Init(c.path), c.result) << c.path;
        if (c.result == 0) {
            // The refused cases have a null root, which must not be compared with a string.
            EXPECT_EQ(walker.root(), c.root) << c.path;
        }
    }
}

class DirWalkerTree : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_.path() / "tree" / "sub");
        testing_support::WriteBytes(tmp_.path() / "tree" / "a.txt", "aaa");
        testing_support::WriteBytes(tmp_.path() / "tree" / "b.bin", "bb");
        testing_support::WriteBytes(tmp_.path() / "tree" / "sub" / "inner.txt", "i");
        tree_ = tmp_.Win(L"tree");
    }

    // Every entry of a full walk: path -> (valid, isDirectory).
    static std::map<std::wstring, std::pair<bool, bool>> Walk(const std::wstring& path, size_t* count = nullptr) {
        // The map would hide an entry that is given twice, so `count` reports the number of steps
        // for callers that need to see it.
        std::map<std::wstring, std::pair<bool, bool>> entries;
        DirWalker walker;
        EXPECT_EQ(walker.Init(path), 0);
        size_t n = 0;
        for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it, ++n) {
            DirWalkerEntry e = *it;
            entries[e.path] = {e.valid, e.isDirectory};
        }
        if (count) *count = n;
        return entries;
    }

    TempDir tmp_;
    std::wstring tree_;
};

TEST_F(DirWalkerTree, FullWalksListEntriesAndLogNothing) {
    RunLog log;
    using Entries = std::map<std::wstring, std::pair<bool, bool>>;
    // The walk stays on one level: "sub" is listed but inner.txt is not. The entries "." and ".."
    // are passed on like others, so code that uses the walker has to expect them.
    struct Case {
        std::wstring path;
        Entries expected;
    };
    const Case cases[] = {
        // An ordinary directory, also spelled with a trailing backslash or "\*".
        {tree_,
         {{tree_ + L"\\.", {true, true}},
          {tree_ + L"\\..", {true, true}},
          {tree_ + L"\\a.txt", {true, false}},
          {tree_ + L"\\b.bin", {true, false}},
          {tree_ + L"\\sub", {true, true}}}},
        {tree_ + L"\\*",
         {{tree_ + L"\\.", {true, true}},
          {tree_ + L"\\..", {true, true}},
          {tree_ + L"\\a.txt", {true, false}},
          {tree_ + L"\\b.bin", {true, false}},
          {tree_ + L"\\sub", {true, true}}}},
        // A pattern of the caller's own, matched without regard to case.
        {tree_ + L"\\*.TXT", {{tree_ + L"\\a.txt", {true, false}}}},
        // A file: the one entry is the file itself.
        {tree_ + L"\\a.txt\\", {{tree_ + L"\\a.txt", {true, false}}}},
    };
    for (const auto& c : cases) {
        size_t count = 0;
        EXPECT_EQ(Walk(c.path, &count), c.expected) << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(count, c.expected.size());
    }
    // A search that runs to its end is closed without a message, also when it was for a pattern or
    // a single file.
    EXPECT_TRUE(log.Messages().empty());
}

// A search that fails stands as one entry for the directory it looked in.
TEST_F(DirWalkerTree, FailedSearchYieldsOneInvalidEntry) {
    RunLog log;
    size_t count = 0;
    std::map<std::wstring, std::pair<bool, bool>> expected{{tree_, {false, false}}};
    EXPECT_EQ(Walk(tree_ + L"\\missing", &count), expected);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(log.Messages(), std::vector<std::wstring>{L"ERROR: consistency error: 00000010"});
}

TEST_F(DirWalkerTree, EarlyBreakClosesAndLogsTheSearch) {
    RunLog log;
    std::wstring first;
    {
        // The block destroys the iterator before the messages are read; it is the destruction of
        // an unfinished search that writes the line.
        DirWalker walker;
        ASSERT_EQ(walker.Init(tree_), 0);
        DirWalkerIterator end = walker.end();
        for (DirWalkerIterator it = walker.begin(); it != end; ++it) {
            std::wstring path = (*it).path;
            // Which entry comes first is up to the file system, so its name is taken from the walk
            // and then expected in the message.
            first = path.substr(path.rfind(L'\\') + 1);
            break;
        }
    }
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    std::wstring prefix = L"INFO: DirWalkerIterator::cleanup('" + tree_ + L"', '" + first + L"', ";
    ASSERT_EQ(messages[0].compare(0, prefix.size(), prefix), 0) << std::string(messages[0].begin(), messages[0].end());
    std::wstring rest = messages[0].substr(prefix.size());
    // The last value differs from run to run, so its form alone is checked: 8 to 16 hex digits and
    // the closing bracket.
    EXPECT_TRUE(std::regex_match(rest, std::wregex(L"[0-9A-F]{8,16}\\)"))) << std::string(rest.begin(), rest.end());
}

TEST_F(DirWalkerTree, IteratorsDifferOnlyBySearchAndPosition) {
    RunLog log;
    {
        DirWalker walker;
        ASSERT_EQ(walker.Init(tree_), 0);
        // `a` and `b` run two searches of their own, yet compare as equal while they stand on the
        // same entry. The two end iterators have no search, and so add nothing to the log.
        DirWalkerIterator a = walker.begin(), b = walker.begin(), end = walker.end(), end2 = walker.end();
        EXPECT_FALSE(end != end2);
        EXPECT_TRUE(a != end);
        EXPECT_TRUE(end != a);
        EXPECT_FALSE(a != b);  // same directory, same first entry
        ++b;
        EXPECT_TRUE(a != b);
    }
    EXPECT_EQ(log.Messages().size(), 2u);  // both open searches were closed and logged
}

// Every entry of a walk in its order, and the same listing read with a bare
// FindFirstFileW/FindNextFileW search: (path, directory, attributes).
using Listing = std::vector<std::tuple<std::wstring, bool, DWORD>>;

// A vector, unlike the map in Walk, keeps the order and any repeated name. Invalid entries are
// dropped, so a failed search gives an empty listing.
Listing WalkInOrder(const std::wstring& directory) {
    Listing entries;
    DirWalker walker;
    EXPECT_EQ(walker.Init(directory), 0);
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry e = *it;
        if (e.valid) entries.emplace_back(e.path, e.isDirectory, e.attributes);
    }
    return entries;
}

Listing FindFirstFileWInOrder(const std::wstring& directory) {
    Listing entries;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return entries;
    // FindFirstFileW has already delivered the first entry, so it is stored before the next one is
    // fetched.
    do entries.emplace_back(directory + L"\\" + data.cFileName,
                            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, data.dwFileAttributes);
    while (FindNextFileW(h, &data));
    FindClose(h);
    return entries;
}

// The walker opens its searches with FindFirstFileExW (basic level, large
// fetch) where the system takes it: it sees what FindFirstFileW sees, in the
// same order, with the same attributes, long names and many entries included.
TEST_F(DirWalkerTree, SearchSeesWhatFindFirstFileWSees) {
    for (int i = 0; i < 300; ++i)
        testing_support::WriteBytes(tmp_.path() / "tree" / ("a rather long file name, number " + std::to_string(i) + ".photo.jpeg"), "x");
    fs::create_directories(tmp_.path() / "tree" / "Folder With Spaces");
    // Hidden and system entries must be listed like the rest, and the differing attributes show
    // whether they are passed on unchanged.
    ASSERT_TRUE(SetFileAttributesW((tree_ + L"\\b.bin").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesW((tree_ + L"\\sub").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    Listing walked = WalkInOrder(tree_);
    // Checked before the comparison, because two empty listings would be equal as well.
    EXPECT_EQ(walked.size(), 300u + 6u);  // ".", "..", a.txt, b.bin, sub, the folder and the photos
    EXPECT_EQ(walked, FindFirstFileWInOrder(tree_));
}

// A name's UTF-16 units and UTF-8 bytes, whichever width wchar_t has.
size_t Utf16Units(const std::wstring& name) {
    size_t n = 0;
    // A 32-bit wchar_t holds U+1F600 in one element, which counts 2. A 16-bit one holds it as two
    // surrogates, which count 1 each.
    for (wchar_t c : name) n += uint32_t(c) > 0xFFFF ? 2 : 1;
    return n;
}

size_t Utf8Bytes(const std::wstring& name) {
    size_t n = 0;
    for (wchar_t c : name) {
        const uint32_t u = uint32_t(c);
        // Each half of a surrogate pair counts 2, so the pair gives the 4 bytes that a single
        // 32-bit element gives.
        n += u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u <= 0xDFFF) ? 2 : u < 0x10000 ? 3 : 4;
    }
    return n;
}

// Listed by a held folder's handle, a folder gives each name once, whole,
// with its size, wherever its record falls in the listing's buffer: names
// of every length a file system takes, and names whose UTF-8 is longer
// than their UTF-16, fill dozens of buffers.
TEST(DirWalkerByHandle, EveryNameOnceWhereverItsRecordFalls) {
    TempDir tmp;
    const std::wstring fills[] = {L"a", L"\u00e9", L"\u4e2d", L"\U0001F600"};  // 1 to 4 bytes of UTF-8
    const std::wstring root = tmp.Win();
    std::map<std::wstring, uint64_t> made;
    for (size_t length = 1; length <= 255; ++length) {
        for (int copy = 0; copy < 13; ++copy) {
            // Copies 0 to 9 are filled with "a" and differ in their first digit; copies 10 to 12
            // use the three wider characters.
            const std::wstring& fill = fills[copy < 10 ? 0 : copy - 9];
            std::wstring name = std::to_wstring(copy % 10);
            while (Utf16Units(name + fill) <= length && Utf8Bytes(name + fill) <= 255) name += fill;
            // Wide names reach 255 bytes before 255 units, after which greater lengths repeat a
            // name, and these are skipped. The size follows from the length, 20 bytes for 120
            // units, so that a record with another record's size is noticed.
            if (!made.emplace(name, Utf16Units(name) % 50).second) continue;
            HANDLE file = CreateFileW((root + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            const std::string bytes(made[name], 'x');
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr));
            CloseHandle(file);
        }
    }
    // 2550 names of "a", and 127, 84 and 63 of the wider characters, make 2824 where the file
    // system takes them all.
    ASSERT_GT(made.size(), 2700u);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
    HANDLE folder = CreateFileW(root.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    std::map<std::wstring, uint64_t> listed;
    size_t twice = 0, outside = 0;
    DWORD error = 0;
    {
        // The block ends the iterator before the handle it reads from is closed, which the test
        // does itself.
        DirWalkerIterator it(root, folder), end;
        for (; it != end; ++it) {
            const DirWalkerEntry e = *it;
            if (!e.valid || e.path.compare(0, root.size() + 1, root + L"\\") != 0) {
                ++outside;
                continue;
            }
            if (!listed.emplace(e.path.substr(root.size() + 1), e.size).second) ++twice;
        }
        // Reaching the end can also mean that the listing broke off; error() tells the two apart
        // and has to be read while the iterator exists.
        error = it.error();
    }
    CloseHandle(folder);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(outside, 0u);
    // This also shows that "." and ".." are not given here, unlike in a walk by path.
    EXPECT_EQ(listed.size(), made.size());
    size_t differ = 0;
    for (const auto& [name, size] : made) {
        auto found = listed.find(name);
        if (found == listed.end() || found->second != size) ++differ;
    }
    EXPECT_EQ(differ, 0u);
}

TEST(FindFiles, PatternsAndErrors) {
    TempDir tmp;
    testing_support::WriteBytes(tmp.path() / "Report.TXT", "12345");
    testing_support::WriteBytes(tmp.path() / "abc.bin", "");
    testing_support::WriteBytes(tmp.path() / "abXc.bin", "");
    fs::create_directory(tmp.path() / "sub");
    std::wstring base = tmp.Win();

    struct Case {
        const wchar_t* pattern;
        std::set<std::wstring> names;  // empty: the search fails
        DWORD error;
    };
    // "?" stands for one character, so "ab?.bin" finds abc.bin but not abXc.bin. A pattern without
    // a match and a folder that does not exist fail with different errors.
    const Case cases[] = {
        {L"*", {L".", L"..", L"Report.TXT", L"abc.bin", L"abXc.bin", L"sub"}, 0},
        {L"*.txt", {L"Report.TXT"}, 0},
        {L"rEpOrT.*", {L"Report.TXT"}, 0},
        {L"ab?.bin", {L"abc.bin"}, 0},
        {L"a*c*.bin", {L"abc.bin", L"abXc.bin"}, 0},
        {L"*b*c*", {L"abc.bin", L"abXc.bin"}, 0},
        {L"report.txt", {L"Report.TXT"}, 0},
        {L"nothing*", {}, ERROR_FILE_NOT_FOUND},
        {L"nothing.txt", {}, ERROR_FILE_NOT_FOUND},
        {L"missing\\*", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        std::wstring pattern = base + L"\\" + c.pattern;
        std::string label(pattern.begin(), pattern.end());
        WIN32_FIND_DATAW data;
        // Cleared first, so that the code read after a failed search comes from that search.
        SetLastError(0);
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (c.names.empty()) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << label;
            EXPECT_EQ(GetLastError(), c.error) << label;
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << label;
        std::set<std::wstring> names;
        do {
            names.insert(data.cFileName);
            if (std::wstring(data.cFileName) == L"Report.TXT") {
                EXPECT_EQ(data.nFileSizeLow, 5u);
                EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            }
            if (std::wstring(data.cFileName) == L"sub") {
                EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            }
        } while (FindNextFileW(h, &data));
        // Read straight after the loop, before another call can change it: the search must have
        // stopped because it was finished, not because of a fault.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES)) << label;
        EXPECT_EQ(names, c.names) << label;
        EXPECT_TRUE(FindClose(h));
    }
    // Unlike the searches above, lstrcmpW tells upper from lower case.
    EXPECT_EQ(lstrcmpW(L"abc", L"abc"), 0);
    EXPECT_NE(lstrcmpW(L"abc", L"abd"), 0);
    EXPECT_NE(lstrcmpW(L"abc", L"ABC"), 0);
}

}  // namespace
