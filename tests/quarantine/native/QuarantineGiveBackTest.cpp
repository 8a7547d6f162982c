// Giving back from a quarantine laid out by the test as a clean writes it:
// <root>\<run>\<n>.bin beside manifest.txt.
#include <gtest/gtest.h>

#include <algorithm>

#include "quarantine/QuarantineGiveBack.h"
#include "hash/Sha1.h"
#include "tests/support/MappedDrives.h"

namespace {

namespace fs = std::filesystem;
using mapped_drives::Contains;
using testing_support::ReadBytes;

// Lays out quarantine runs by hand, gives entries back and checks the three places a give-back
// shows: the file at its target, the run's manifest and kept .bin, and the log. Most tests go
// through the fixture: Keep writes an entry, Give parses a request as typed and runs it while
// noting which entries were asked about, and Entries reads the states back. A refused entry must
// leave the drive unchanged and stay in the quarantine. Log checks that follow an earlier step
// reopen run.log first, so that old lines do not count.
const std::wstring kRun = L"20261216.154724.3120";

// Splits the 64-bit tick count into its two halves; Ticks joins them again, so times can be
// compared as single numbers.
FILETIME Ft(uint64_t ticks) { return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)}; }
uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

std::wstring Sha1Of(const std::string& bytes) {
    hash::Sha1 sha1;
    sha1.Update(bytes.data(), uint32_t(bytes.size()));
    uint8_t digest[hash::Sha1::kDigestSize];
    sha1.GetDigest(digest, sizeof digest);
    return DigestToHex(digest);
}

WIN32_FIND_DATAW Find(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(path.c_str(), &data);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << testing_support::HostPath(path);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    return data;
}

class QuarantineGiveBackTest : public mapped_drives::MappedDrives {
protected:
    // Tests that loop over cases call this again after Unmap to start each case on fresh drives.
    // The root is asserted because expected log lines spell it out.
    void SetUp() override {
        Map({"C=c", "E=e:removable"});
        root_ = QuarantineRoot();
        ASSERT_EQ(root_, L"C:\\ProgramData\\DrovikCleaner\\Quarantine\\");
    }

    std::wstring RunDir(const std::wstring& run = kRun) const { return root_ + run + L"\\"; }
    fs::path Manifest(const std::wstring& run = kRun) const { return Host(RunDir(run) + L"manifest.txt"); }
    fs::path Bin(unsigned n, const std::wstring& run = kRun) const {
        return Host(RunDir(run) + std::to_wstring(n) + L".bin");
    }

    // The text must bring its own "\r\n"; leaving it off is how a torn line is made. The heading
    // is written only when the run has no manifest yet.
    void AppendManifest(const std::string& text, const std::wstring& run = kRun) {
        if (!fs::exists(Manifest(run)))
            Put(RunDir(run) + L"manifest.txt",
                "# DrovikCleaner quarantine manifest: kept n kind size sha1 attributes created accessed written "
                "path; returned n time\r\n");
        testing_support::WriteBytes(Manifest(run), ReadBytes(Manifest(run)) + text);
    }

    // Keeps `bytes` as entry n, as a clean does: the .bin, then its line.
    KeptRecord Keep(unsigned n, KeptKind kind, const std::wstring& path, const std::string& bytes,
                    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE, const std::wstring& run = kRun) {
        KeptRecord r;
        r.number = n;
        r.kind = kind;
        // Size and hash come from the same bytes as the .bin, so an entry starts out sound, and a
        // test damages it by changing the .bin afterwards.
        r.size = bytes.size();
        r.sha1 = Sha1Of(bytes);
        r.attributes = attributes;
        // The three times lie far apart and shift with n, so a swapped pair or another entry's
        // times would show. Accessed and written also end in odd ticks, 1234568 and 7654322 for
        // entry 1, so rounding to a coarser unit would show too.
        r.created = Ft(131000000000000000ull + n);
        r.accessed = Ft(132000000001234567ull + n);
        r.written = Ft(131500000007654321ull + n);
        r.path = path;
        Put(RunDir(run) + std::to_wstring(n) + L".bin", bytes);
        AppendManifest(FormatKeptLine(r), run);
        return r;
    }

    std::vector<QuarantineEntry> Entries(const std::wstring& run = kRun) {
        std::vector<QuarantineEntry> entries;
        EXPECT_TRUE(ReadQuarantineRun(root_, run, &entries));
        return entries;
    }

    // Runs the same two steps as a command line would: parse the text, then give back. Without a
    // confirm function the answer to every question is yes. asked_ holds the entries asked about
    // in this call alone, in the order they came.
    GiveBackOutcome Give(const std::wstring& which, const WormFileConfirm& confirm = {}) {
        GiveBackRequest request;
        EXPECT_TRUE(ParseGiveBackRequest(which, &request)) << which;
        asked_.clear();
        return GiveBack(root_, request, [&](const KeptRecord& r) {
            asked_.push_back(r.number);
            return confirm ? confirm(r) : true;
        });
    }

    // The line break in front ties the match to the start of a line, and the tab behind the number
    // keeps entry 1 from matching entry 12. Only kRun's manifest is looked at.
    bool HasReturnedLine(unsigned n) const {
        return ReadBytes(Manifest()).find("\r\nreturned\t" + std::to_string(n) + "\t") != std::string::npos;
    }

    // Nothing of the cleaner's own left in a folder: no temporary file.
    static bool NoTemporaryIn(const fs::path& dir) {
        // Looks at this one folder and not below it; the folder must exist, or the iterator
        // throws.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("~DrovikCleaner.", 0) == 0) return false;
        return true;
    }

    std::wstring root_;
    std::vector<unsigned> asked_;
};

TEST_F(QuarantineGiveBackTest, GivesBackByteForByteWithAttributesAndTimesIntoFoldersMadeAgain) {
    // The length is passed because the text has a NUL inside, where a plain C string would end. 23
    // also counts the literal's closing NUL, so the file is 22 characters and a zero byte.
    const std::string bytes("plan\0with\r\nevery byte\xff", 23);
    const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    KeptRecord r = Keep(1, KeptKind::WormFolderFile, L"E:\\gone\\deep\\plan.docx", bytes, attributes);
    Keep(2, KeptKind::ScriptHostCopy, L"E:\\tools\\wscript.exe", "MZ copy");

    GiveBackOutcome outcome = Give(kRun + L":1");
    EXPECT_EQ(outcome.given, 1);
    EXPECT_EQ(outcome.refused, 0);

    // Looked up before the content is read below, since reading a file can move its last access
    // time.
    WIN32_FIND_DATAW back = Find(L"E:\\gone\\deep\\plan.docx");
    EXPECT_EQ(Ticks(back.ftLastWriteTime), Ticks(r.written));
    EXPECT_EQ(Ticks(back.ftLastAccessTime), Ticks(r.accessed));
    // The mask keeps the read-only, hidden, system and archive bits. 0x23 is expected, so a system
    // bit set by mistake fails as well, while other bits are ignored.
    EXPECT_EQ(back.dwFileAttributes & 0x27, attributes);
    EXPECT_EQ(ReadBytes(Host(L"E:\\gone\\deep\\plan.docx")), bytes);
    EXPECT_TRUE(NoTemporaryIn(Host(L"E:\\gone\\deep")));
    EXPECT_EQ(asked_, std::vector<unsigned>{1});  // a worm folder's file asks too

    // The manifest says so and the kept bytes go; the other entry stays.
    EXPECT_TRUE(HasReturnedLine(1));
    EXPECT_FALSE(fs::exists(Bin(1)));
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].state, EntryState::GivenBack);
    EXPECT_EQ(entries[1].state, EntryState::Kept);
    // The request named entry 1 alone, so not even the folder of entry 2 may appear.
    EXPECT_FALSE(fs::exists(Host(L"E:\\tools")));

    auto log = Messages();
    EXPECT_TRUE(Contains(log, L"INFO: Folder made again: E:\\gone"));
    EXPECT_TRUE(Contains(log, L"INFO: Folder made again: E:\\gone\\deep"));
    EXPECT_TRUE(Contains(log, L"INFO: Given back: E:\\gone\\deep\\plan.docx (" + kRun + L":1)"));

    // Asked again: nothing to do, nothing changed.
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    outcome = Give(kRun + L":1");
    // An entry already given back counts neither as given nor as refused.
    EXPECT_EQ(outcome.given + outcome.refused, 0);
    EXPECT_EQ(ReadBytes(Host(L"E:\\gone\\deep\\plan.docx")), bytes);
}

// A name Win32 would otherwise change or take for a device.
TEST_F(QuarantineGiveBackTest, ReachesNamesOnlyTheLiteralPathReaches) {
    Keep(1, KeptKind::WormShortcut, L"E:\\aux.lnk", "shortcut bytes");
    // Ordinary path handling strips dots and spaces from the end of a name, so both the folder and
    // the file would become other names.
    Keep(2, KeptKind::WormFolderFile, L"E:\\dots.\\trailing dot. ", "dot bytes");
    EXPECT_EQ(Give(kRun + L":1", [](const KeptRecord&) { return true; }).given, 1);
    EXPECT_EQ(Give(kRun + L":2").given, 1);
    // The check needs the literal prefix too; without it the test itself would look for a
    // different name.
    EXPECT_EQ(ReadBytes(Host(L"\\\\?\\E:\\aux.lnk")), "shortcut bytes");
    EXPECT_EQ(ReadBytes(Host(L"\\\\?\\E:\\dots.\\trailing dot. ")), "dot bytes");
}

TEST_F(QuarantineGiveBackTest, RefusesOverAnythingAndWhatIsDamagedAndKeepsTheEntry) {
    struct Case {
        const char* name;
        // Runs after the entry is kept and before the give-back, and so stands for what happened
        // to the drive or the quarantine in between.
        std::function<void()> arrange;
        std::wstring line;  // the refusal in the log
        EntryState state;   // of the entry afterwards
    };
    const std::wstring path = L"E:\\docs\\report.txt";
    // The bracket is left open on purpose: a refusal over the target closes it with " stays
    // kept)", a damaged entry with ")" alone.
    const std::wstring entry = L" (" + kRun + L":1";
    std::vector<Case> cases = {
        {"a file of other bytes stands there",
         [&] { Put(path, "the user's new report"); },
         L"ERROR: Not given back, something is already at its original path: " + path + entry + L" stays kept)",
         EntryState::Kept},
        {"a folder stands there", [&] { Dir(path); },
         L"ERROR: Not given back, something is already at its original path: " + path + entry + L" stays kept)",
         EntryState::Kept},
        {"a file stands where a folder on its way was",
         [&] { Put(L"E:\\docs", "a file named docs"); },
         L"ERROR: Not given back, a file stands on its way: E:\\docs" + entry + L" stays kept)", EntryState::Kept},
        {"the .bin is missing", [&] { fs::remove(Bin(1)); },
         L"ERROR: Not given back, damaged in the quarantine (1.bin missing): " + path + entry + L")",
         EntryState::Damaged},
        {"the .bin has other bytes of the same size",
         [&] { testing_support::WriteBytes(Bin(1), "kept Bytes"); },
         L"ERROR: Not given back, damaged in the quarantine (SHA-1 differs): " + path + entry + L")",
         EntryState::Damaged},
        {"the .bin is cut short", [&] { testing_support::WriteBytes(Bin(1), "kept"); },
         L"ERROR: Not given back, damaged in the quarantine (size differs): " + path + entry + L")",
         EntryState::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unmap();
        SetUp();
        // These 10 bytes are as many as in "kept Bytes", so only the hash can tell the two apart,
        // while the cut-down "kept" already fails on its size.
        Keep(1, KeptKind::WormFolderFile, path, "kept bytes");
        c.arrange();
        // Taken after the case is arranged, so any difference later is the give-back's own doing:
        // a folder made, a temporary file left, or the user's file changed.
        auto before = Snapshot(tmp_.path() / "drives" / "e");
        // A missing .bin is compared as empty text, so the check below works for that case too.
        std::string binBefore = fs::exists(Bin(1)) ? ReadBytes(Bin(1)) : "";

        GiveBackOutcome outcome = Give(kRun + L":1");
        EXPECT_EQ(outcome.given, 0);
        EXPECT_EQ(outcome.refused, 1);
        EXPECT_EQ(Snapshot(tmp_.path() / "drives" / "e"), before);
        EXPECT_EQ(fs::exists(Bin(1)) ? ReadBytes(Bin(1)) : "", binBefore);
        EXPECT_FALSE(HasReturnedLine(1));
        auto entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].state, c.state);
        auto log = Messages();
        EXPECT_TRUE(Contains(log, c.line)) << testing::PrintToString(log);
    }
}

// A kept file comes back only when the question says yes; the kind chosen
// selects only entries of that kind.
TEST_F(QuarantineGiveBackTest, AsksForTheWormsFilesAndTheKindChoosesOnlyItsOwn) {
    Keep(1, KeptKind::WormScript, L"E:\\.Trashes\\123\\abcdef.js", "// script");
    Keep(2, KeptKind::ScriptHostCopy, L"C:\\Users\\u\\tools\\wscript.exe", "MZ tools copy");
    Keep(3, KeptKind::WormShortcut, L"E:\\Photos.lnk", "shortcut one");
    Keep(4, KeptKind::ScriptHostCopy, L"C:\\Users\\u\\AppData\\Roaming\\x\\wscript.exe", "MZ roaming copy");
    Keep(5, KeptKind::WormShortcut, L"E:\\plan.docx.lnk", "shortcut two");

    GiveBackOutcome outcome = Give(kRun + L":1", [](const KeptRecord&) { return false; });
    EXPECT_EQ(asked_, std::vector<unsigned>{1});
    EXPECT_EQ(outcome.refused, 1);
    // Not even the folders are made for a declined entry, so the question has to come before
    // anything is written.
    EXPECT_FALSE(fs::exists(Host(L"E:\\.Trashes")));
    EXPECT_TRUE(Contains(Messages(), L"WARNING: Not given back, declined: the clean judged it the worm's: "
                                     L"E:\\.Trashes\\123\\abcdef.js (" + kRun + L":1 stays kept)"));
    // Starts the log afresh for the steps that follow.
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));

    // Every kind asks: a script host copy can start the worm too.
    outcome = Give(kRun + L":script-host-copy");
    EXPECT_EQ(outcome.given, 2);
    // The entries are asked about in the order of the manifest, and the ones of other kinds
    // between them raise no question.
    EXPECT_EQ(asked_, (std::vector<unsigned>{2, 4}));
    EXPECT_EQ(ReadBytes(Host(L"C:\\Users\\u\\tools\\wscript.exe")), "MZ tools copy");
    EXPECT_EQ(ReadBytes(Host(L"C:\\Users\\u\\AppData\\Roaming\\x\\wscript.exe")), "MZ roaming copy");
    EXPECT_FALSE(fs::exists(Host(L"E:\\Photos.lnk")));

    // Yes to the first shortcut, no to the second.
    outcome = Give(kRun + L":worm-shortcut", [](const KeptRecord& r) { return r.number == 3; });
    // Each entry is asked about for itself: the yes to 3 does not carry over to 5.
    EXPECT_EQ(asked_, (std::vector<unsigned>{3, 5}));
    EXPECT_EQ(outcome.given, 1);
    EXPECT_EQ(outcome.refused, 1);
    EXPECT_EQ(ReadBytes(Host(L"E:\\Photos.lnk")), "shortcut one");
    EXPECT_FALSE(fs::exists(Host(L"E:\\plan.docx.lnk")));

    std::vector<EntryState> states;
    for (const auto& e : Entries()) states.push_back(e.state);
    // Entry 1 was declined and entry 5 refused, yet both are still kept and can be asked for again
    // later.
    EXPECT_EQ(states, (std::vector<EntryState>{EntryState::Kept, EntryState::GivenBack, EntryState::GivenBack,
                                               EntryState::GivenBack, EntryState::Kept}));
    // Nothing of that kind kept any more: nothing to do.
    outcome = Give(kRun + L":script-host-copy");
    EXPECT_EQ(outcome.given + outcome.refused, 0);
}

// A kill between the rename and the manifest's line leaves the file back and
// the entry kept; one before the rename leaves a temporary file. The next
// give-back finishes either without a second copy.
TEST_F(QuarantineGiveBackTest, FinishesWhatAKilledGiveBackLeft) {
    Keep(1, KeptKind::StartupEntry, L"C:\\ProgramData\\Startup\\Windows Explorer.lnk", "startup bytes");
    Keep(2, KeptKind::WormFolderFile, L"E:\\w\\notes.txt", "notes");
    // The same bytes at the original path count as already back, where other bytes would be
    // refused. Only the manifest's line and the removal of the .bin are still to do.
    Put(L"C:\\ProgramData\\Startup\\Windows Explorer.lnk", "startup bytes");
    // The temporary name is made from the run and the entry number, so a later attempt at the same
    // entry meets its own leftover. "not" is the first three bytes of "notes", a copy cut short.
    Put(L"E:\\w\\~DrovikCleaner." + kRun + L".2.tmp", "not");

    EXPECT_EQ(Give(kRun + L":1").given, 1);
    EXPECT_EQ(Give(kRun + L":2").given, 1);
    EXPECT_EQ(ReadBytes(Host(L"C:\\ProgramData\\Startup\\Windows Explorer.lnk")), "startup bytes");
    EXPECT_EQ(ReadBytes(Host(L"E:\\w\\notes.txt")), "notes");
    EXPECT_TRUE(NoTemporaryIn(Host(L"E:\\w")));
    EXPECT_TRUE(HasReturnedLine(1));
    EXPECT_TRUE(HasReturnedLine(2));
    EXPECT_FALSE(fs::exists(Bin(1)));
    EXPECT_TRUE(Contains(Messages(), L"INFO: Already back at its original path: "
                                     L"C:\\ProgramData\\Startup\\Windows Explorer.lnk (" + kRun + L":1)"));
}

// What stands at the temporary name is taken away first; planted there as
// another name of a read-only system file (a hard link), it goes as that
// name alone: the file keeps its mode and attributes on its other name.
TEST_F(QuarantineGiveBackTest, AHardLinkAtTheTemporaryNameLeavesItsFileAsItWas) {
    Keep(1, KeptKind::WormFolderFile, L"E:\\w\\notes.txt", "notes");
    const fs::path system = Outside() / "hosts";
    fs::create_directories(system.parent_path());
    testing_support::WriteBytes(system, "the system's own");
    // Set before the link is made; both names share one file, so clearing attributes through the
    // planted name would change this one as well.
    ASSERT_TRUE(SetFileAttributesW(testing_support::WinPath(system).c_str(),
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    // Attributes and mode are recorded separately, since a deletion could restore one and lose the
    // other.
    const DWORD before = GetFileAttributesW(testing_support::WinPath(system).c_str());
    const fs::perms mode = fs::status(system).permissions();
    fs::create_directories(Host(L"E:\\w"));
    // Planted at exactly the temporary name the give-back of entry 1 will use.
    fs::create_hard_link(system, Host(L"E:\\w\\~DrovikCleaner." + kRun + L".1.tmp"));

    EXPECT_EQ(Give(kRun + L":1").given, 1);
    EXPECT_EQ(ReadBytes(Host(L"E:\\w\\notes.txt")), "notes");
    EXPECT_TRUE(NoTemporaryIn(Host(L"E:\\w")));
    EXPECT_EQ(ReadBytes(system), "the system's own");
    EXPECT_EQ(GetFileAttributesW(testing_support::WinPath(system).c_str()), before);
    EXPECT_EQ(fs::status(system).permissions(), mode);
    // Down from two names to one: the planted name is gone and the file itself is still there.
    EXPECT_EQ(fs::hard_link_count(system), 1u);
    // Takes the read-only attribute off again before the fixture tears down.
    SetFileAttributesW(testing_support::WinPath(system).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(QuarantineGiveBackTest, AFailedRenameLeavesNothingAndTheEntryKept) {
    // Read-only, as the file is by then: it must still be taken away.
    Keep(1, KeptKind::WormFolderFile, L"E:\\w\\notes.txt", "notes", FILE_ATTRIBUTE_READONLY);
    // Only the first such call fails, the one that would give the file its final name. Later calls
    // go through, so removing the temporary file is not disturbed.
    wincompat::InjectFault("ZwSetInformationFile", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    GiveBackOutcome outcome = Give(kRun + L":1");
    EXPECT_EQ(outcome.refused, 1);
    EXPECT_FALSE(fs::exists(Host(L"E:\\w\\notes.txt")));
    EXPECT_TRUE(NoTemporaryIn(Host(L"E:\\w")));
    EXPECT_TRUE(fs::exists(Bin(1)));
    // The state is Kept and not Damaged: a failure at the target says nothing against the stored
    // bytes.
    EXPECT_EQ(Entries()[0].state, EntryState::Kept);
}

// Only lines that end with "\r\n" count; a line after a torn one stands alone.
TEST_F(QuarantineGiveBackTest, ATornLastLineIsPassedOverAndClosedBeforeTheNextLine) {
    Keep(1, KeptKind::WormFolderFile, L"E:\\a.txt", "a");
    KeptRecord torn;
    torn.number = 2;
    torn.sha1 = Sha1Of("b");
    torn.size = 1;
    torn.path = L"E:\\b.txt";
    std::string line = FormatKeptLine(torn);
    // The .bin of entry 2 is in place, so the missing line break is all that keeps it from being
    // an entry.
    Put(RunDir() + L"2.bin", "b");
    // Cuts off the last two bytes, the "\r\n"; everything else in the line is complete and well
    // formed.
    AppendManifest(line.substr(0, line.size() - 2));  // torn before its line break
    ASSERT_EQ(Entries().size(), 1u);

    // Giving back entry 1 appends a line to the manifest. Written straight after the torn text it
    // would become part of that path, and entry 1 would still read as kept.
    EXPECT_EQ(Give(kRun + L":1").given, 1);
    auto entries = Entries();
    // Still one entry: closing the torn line must not bring entry 2 to life.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, EntryState::GivenBack);
    EXPECT_EQ(ReadBytes(Host(L"E:\\a.txt")), "a");
}

// The run and the entry come from the command line: only a run folder of
// the quarantine, by its timestamp name, never a path.
TEST_F(QuarantineGiveBackTest, TakesOnlyARunFolderOfTheQuarantineAndAnEntryNumberOrKind) {
    GiveBackRequest request;
    ASSERT_TRUE(ParseGiveBackRequest(kRun + L":12", &request));
    EXPECT_EQ(request.run, kRun);
    EXPECT_EQ(request.number, 12u);
    ASSERT_TRUE(ParseGiveBackRequest(kRun + L":worm-script", &request));
    // Number 0 marks a choice by kind, which is why an entry number of 0 is among the refused
    // texts below.
    EXPECT_EQ(request.number, 0u);
    EXPECT_EQ(request.kind, KeptKind::WormScript);
    // 4294967296 is 2 to the power of 32, one more than a 32-bit number holds; wrapped round, it
    // would become 0 and look like a choice by kind. Kinds are matched with their exact case, and
    // signs, spaces and trailing letters are refused instead of skipped.
    const std::vector<std::wstring> bads = {
        kRun, kRun + L":", kRun + L":0", kRun + L":1a", kRun + L":-1", kRun + L":+1", kRun + L": 1",
        kRun + L":4294967296", kRun + L":Worm-Script", kRun + L":1:2", L"..\\" + kRun + L":1",
        L"C:\\Windows:1", L"20261216.1547.3120:1", L"2026121a.154724.3120:1", L"20261216.154724.:1",
        L"20261216.154724.3120.1:1", L":1"};
    for (const auto& bad : bads)
        EXPECT_FALSE(ParseGiveBackRequest(bad, &request)) << testing::PrintToString(bad);

    // A well-formed name that no run folder has, and a link in the root that
    // has the shape of a run but leads out of the quarantine.
    Keep(1, KeptKind::WormFolderFile, L"E:\\x.txt", "x", FILE_ATTRIBUTE_ARCHIVE, L"20250101.000000.1");
    const std::wstring linked = L"20250102.000000.1";
    // The link leads to a real run that has an entry 1, so nothing but its being a link can make
    // the request fail.
    fs::create_directory_symlink(Host(RunDir(L"20250101.000000.1")), Host(root_ + linked));
    GiveBackOutcome outcome = Give(L"20250103.000000.1:1");
    EXPECT_TRUE(outcome.unknownRun);
    outcome = Give(linked + L":1");
    EXPECT_TRUE(outcome.unknownRun);
    outcome = Give(L"20250101.000000.1:2");
    // The run exists here and only the number does not, which is reported apart from an unknown
    // run.
    EXPECT_TRUE(outcome.unknownEntry);
    EXPECT_FALSE(fs::exists(Host(L"E:\\x.txt")));
    // The listing passes over the link as well, so it cannot offer a run that a give-back would
    // refuse.
    EXPECT_EQ(QuarantineRuns(root_), std::vector<std::wstring>{L"20250101.000000.1"});
}

TEST_F(QuarantineGiveBackTest, TakesRunNamesWithASuffixAndAFolderToGiveBackInto) {
    struct Row {
        std::wstring text;
        std::wstring run, folder;
        unsigned number;
    };
    // The folder is stored without its closing backslash, so "e:\" becomes "e:", and the letter
    // keeps its case. The row with a quote at the end is what a program receives for a quoted
    // argument ending in a backslash: the backslash escapes the closing quote, which then arrives
    // as part of the text and is dropped.
    const std::vector<Row> good = {
        {kRun + L".2:3", kRun + L".2", L"", 3},
        {kRun + L".17:3", kRun + L".17", L"", 3},
        {kRun + L":3:E:\\Moved", kRun, L"E:\\Moved", 3},
        {kRun + L":3:E:\\Moved\\", kRun, L"E:\\Moved", 3},
        {kRun + L":3:e:\\", kRun, L"e:", 3},
        {kRun + L":3:E:\\My Files\"", kRun, L"E:\\My Files", 3},
        {kRun + L".2:worm-script:E:\\a b\\c", kRun + L".2", L"E:\\a b\\c", 0},
    };
    for (const auto& row : good) {
        GiveBackRequest request;
        ASSERT_TRUE(ParseGiveBackRequest(row.text, &request)) << testing::PrintToString(row.text);
        EXPECT_EQ(request.run, row.run);
        EXPECT_EQ(request.folder, row.folder);
        EXPECT_EQ(request.number, row.number);
    }
    GiveBackRequest request;
    // A suffix counts from 2 and has no leading zero, so each run has one spelling. The folder
    // must be a full path on a drive letter: no share, no path relative to a drive, no "..", and
    // no colon, wildcard or quote inside it.
    for (const std::wstring& bad :
         {kRun + L".1:1", kRun + L".02:1", kRun + L".:1", kRun + L".2.3:1", kRun + L".2a:1", kRun + L":1:",
          kRun + L":1:Moved", kRun + L":1:E:", kRun + L":1:E:Moved", kRun + L":1:E:\\a\\..\\b",
          kRun + L":1:\\\\server\\share", kRun + L":1:E:\\a:b", kRun + L":1:E:\\a?", kRun + L":1:E:\\a\"b",
          kRun + L":x:E:\\a"})
        EXPECT_FALSE(ParseGiveBackRequest(bad, &request)) << testing::PrintToString(bad);

    // A run folder of that name is listed and gives back like any other.
    Keep(1, KeptKind::WormFolderFile, L"E:\\second.txt", "second", FILE_ATTRIBUTE_ARCHIVE, kRun + L".2");
    EXPECT_EQ(QuarantineRuns(root_), std::vector<std::wstring>{kRun + L".2"});
    EXPECT_EQ(Give(kRun + L".2:1").given, 1);
    EXPECT_EQ(ReadBytes(Host(L"E:\\second.txt")), "second");
}

// A folder on the way swapped for a link after the clean: the entry stays
// kept and nothing is written where the link leads, at any level.
TEST_F(QuarantineGiveBackTest, ALinkAtAnyLevelOfThePathRefusesTheEntry) {
    const std::wstring path = L"E:\\a\\b\\c\\notes.txt";
    // Each round puts the link one folder deeper, so checking only the first or the last folder of
    // the path would fail in one of them.
    for (const std::wstring level : {L"E:\\a", L"E:\\a\\b", L"E:\\a\\b\\c"}) {
        SCOPED_TRACE(testing::PrintToString(level));
        Unmap();
        SetUp();
        Keep(1, KeptKind::WormFolderFile, path, "notes");
        fs::create_directories(Host(level).parent_path());
        // Behind the link at E:\a the remaining folders b\c are ready, so a give-back that
        // followed it would succeed and leave a file there.
        fs::create_directories(Outside() / "b" / "c");
        fs::create_directory_symlink(Outside(), Host(level));
        GiveBackOutcome outcome = Give(kRun + L":1");
        EXPECT_EQ(outcome.given, 0);
        EXPECT_EQ(outcome.refused, 1);
        EXPECT_TRUE(fs::is_symlink(Host(level)));
        // Folders are expected here, since the test made them; a file could only have come through
        // the link.
        for (const auto& e : fs::recursive_directory_iterator(Outside()))
            EXPECT_TRUE(e.is_directory()) << e.path();
        EXPECT_EQ(Entries()[0].state, EntryState::Kept);
        EXPECT_TRUE(fs::exists(Bin(1)));
        EXPECT_TRUE(Contains(Messages(), L"ERROR: Not given back, a link stands on its way: " + level + L" (" + kRun +
                                             L":1 stays kept)"));
    }
}

// A folder on the way that another process holds open to rename or delete
// cannot be held: nothing is written in it.
TEST_F(QuarantineGiveBackTest, AFolderOnTheWayThatCannotBeHeldRefusesTheEntry) {
    Keep(1, KeptKind::WormFolderFile, L"E:\\w\\notes.txt", "notes");
    Dir(L"E:\\w");
    // The handle shares everything itself, but it has DELETE access, so whoever opens the folder
    // without sharing deletion gets error 32, a sharing violation. The backup flag is what lets
    // CreateFileW open a folder.
    HANDLE renaming = CreateFileW(L"E:\\w", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(renaming, INVALID_HANDLE_VALUE);
    GiveBackOutcome outcome = Give(kRun + L":1");
    // Kept open until the give-back has returned; closed sooner, the folder could be held and the
    // entry would go back.
    CloseHandle(renaming);
    EXPECT_EQ(outcome.refused, 1);
    EXPECT_TRUE(fs::is_empty(Host(L"E:\\w")));
    EXPECT_EQ(Entries()[0].state, EntryState::Kept);
    EXPECT_TRUE(Contains(Messages(), L"ERROR: Not given back, its folder cannot be held open (error 32): E:\\w (" +
                                         kRun + L":1 stays kept)"));
}

// A folder the user moved: the technician names where the entry goes; the
// file keeps its name, missing folders are made, and a link there refuses it.
TEST_F(QuarantineGiveBackTest, GivesBackIntoAFolderTheTechnicianNames) {
    Keep(1, KeptKind::WormFolderFile, L"E:\\old place\\report.docx", "report");
    Keep(2, KeptKind::WormFolderFile, L"E:\\old place\\plan.docx", "plan");
    // Makes E:\Moved exist while "new" below it does not, so the give-back both uses a folder and
    // makes one. The user's file there has a similar name but does not stand in the way.
    Put(L"E:\\Moved\\report.docx.keep", "the user's");

    EXPECT_EQ(Give(kRun + L":1:E:\\Moved\\new").given, 1);
    EXPECT_EQ(ReadBytes(Host(L"E:\\Moved\\new\\report.docx")), "report");
    // With a folder named, the original path plays no part and is not made again.
    EXPECT_FALSE(fs::exists(Host(L"E:\\old place")));
    EXPECT_TRUE(HasReturnedLine(1));
    EXPECT_TRUE(Contains(Messages(), L"INFO: Given back: E:\\Moved\\new\\report.docx (" + kRun + L":1)"));
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));

    fs::create_directory_symlink(Outside(), Host(L"E:\\Linked"));
    // The link's target is created after the link, so it is a working link to an empty folder and
    // not a dangling one.
    fs::create_directories(Outside());
    EXPECT_EQ(Give(kRun + L":2:E:\\Linked").refused, 1);
    EXPECT_TRUE(fs::is_empty(Outside()));
    EXPECT_TRUE(Contains(Messages(), L"ERROR: Not given back, a link stands on its way: E:\\Linked (" + kRun +
                                         L":2 stays kept)"));
    EXPECT_EQ(Entries()[1].state, EntryState::Kept);
}

// The keeper records the volume each file lay on; another volume at that
// letter (another stick, or this one back at another letter) takes nothing
// back at the original path, and names both serials.
TEST_F(QuarantineGiveBackTest, AnotherVolumeAtTheDriveLetterIsRefusedNamingBothSerials) {
    Put(L"E:\\docs\\report.txt", "report");
    Dir(L"C:\\ProgramData");
    // Uses the real keeper, as the fixture's Keep sets no volume in its record and this test
    // depends on it.
    const bool keptNow = QuarantineKeeper(root_, kRun).Keep(L"E:\\docs\\report.txt", KeptKind::WormFolderFile);
    ASSERT_TRUE(keptNow) << testing::PrintToString(Messages());
    // Clears the original path, so that a refusal cannot be blamed on a file standing there.
    fs::remove(Host(L"E:\\docs\\report.txt"));
    ASSERT_TRUE(Entries()[0].record.volumeKnown);
    DWORD kept = 0, other = 0;
    ASSERT_TRUE(VolumeSerialOf(L"E:\\", &kept));
    EXPECT_EQ(Entries()[0].record.volume, kept);

    // Another stick at E:, this one at F:.
    fs::create_directories(tmp_.path() / "drives" / "other");
    // E: now points at a new, empty host folder, and the folder that was E: until now becomes F:.
    const std::string drives = "C=" + (tmp_.path() / "drives" / "c").string() + ";E=" +
                               (tmp_.path() / "drives" / "other").string() + ":removable;F=" +
                               (tmp_.path() / "drives" / "e").string() + ":removable";
    // The new value takes effect with the reload on the next line; both are needed to swap the
    // drives.
    setenv("WINCOMPAT_DRIVES", drives.c_str(), 1);
    wincompat::ReloadDrives();
    ASSERT_TRUE(VolumeSerialOf(L"E:\\", &other));
    // Guards the test itself: with equal serials the give-back would rightly go ahead and the
    // refusal below could not be tested.
    ASSERT_NE(other, kept);
    auto serial = [](DWORD s) {
        wchar_t text[16];
        // Two groups of four hex digits, high half first: 0x1234ABCD gives 1234-ABCD.
        swprintf(text, 16, L"%04X-%04X", unsigned(s >> 16), unsigned(s & 0xFFFF));
        return std::wstring(text);
    };
    EXPECT_EQ(Give(kRun + L":1").refused, 1);
    // The volume is checked before any folder is made on it.
    EXPECT_FALSE(fs::exists(tmp_.path() / "drives" / "other" / "docs"));
    EXPECT_TRUE(Contains(Messages(), L"ERROR: Not given back, E:\\ now holds another volume (serial " + serial(other) +
                                         L", kept from " + serial(kept) + L"): E:\\docs\\report.txt (" + kRun +
                                         L":1 stays kept)"));
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));

    // Where the stick is now, named by the technician.
    EXPECT_EQ(Give(kRun + L":1:F:\\docs").given, 1);
    EXPECT_EQ(ReadBytes(Host(L"F:\\docs\\report.txt")), "report");

    // A folder drive answers the serial its .windows-serial names, as under Wine.
    char text[16];
    // Eight hex digits and a line break, for the serial of the volume the file was kept from.
    snprintf(text, sizeof text, "%08x\n", unsigned(kept));
    Put(L"E:\\.windows-serial", text);
    // Asked by the path of a file that does not exist on this E:, so the answer has to come from
    // the drive and not from the file.
    ASSERT_TRUE(VolumeSerialOf(L"E:\\docs\\report.txt", &other));
    EXPECT_EQ(other, kept);
}

TEST_F(QuarantineGiveBackTest, ListsEveryRunWithEachEntrysState) {
    Keep(1, KeptKind::WormShortcut, L"E:\\Photos.lnk", "shortcut");
    Keep(2, KeptKind::WormScript, L"E:\\.Trashes\\123\\abcdef.js", "// script");
    Keep(3, KeptKind::ScriptHostCopy, L"C:\\Users\\u\\x\\wscript.exe", "MZ");
    // Written by hand together with the removal of the .bin, the two traces a finished give-back
    // leaves, so no give-back has to run here.
    AppendManifest("returned\t1\t2026-12-16T16:00:00.0000000Z\r\n");
    fs::remove(Bin(1));
    // 10 bytes where the manifest says 9, so the listing names the size as the damage.
    testing_support::WriteBytes(Bin(2), "// altered");
    // Kept last but named with an earlier time: the expected list has it first, so the order
    // follows the names and not the order of writing.
    Keep(1, KeptKind::StartupEntry, L"C:\\ProgramData\\x\\Windows Explorer.lnk", "startup",
         FILE_ATTRIBUTE_ARCHIVE, L"20261215.090000.77");

    // The result is the number of runs, not of entries, of which there are four.
    EXPECT_EQ(ListQuarantine(root_), 2);
    auto log = Messages();
    const std::vector<std::wstring> expected = {
        L"INFO: Quarantine: C:\\ProgramData\\DrovikCleaner\\Quarantine\\",
        L"INFO: Quarantine run 20261215.090000.77: 1 entries",
        L"INFO:   20261215.090000.77:1 startup-entry 7 bytes, kept: C:\\ProgramData\\x\\Windows Explorer.lnk",
        L"INFO: Quarantine run " + kRun + L": 3 entries",
        L"INFO:   " + kRun + L":1 worm-shortcut 8 bytes, given back: E:\\Photos.lnk",
        L"INFO:   " + kRun + L":2 worm-script 9 bytes, damaged (size differs): E:\\.Trashes\\123\\abcdef.js",
        L"INFO:   " + kRun + L":3 script-host-copy 2 bytes, kept: C:\\Users\\u\\x\\wscript.exe",
    };
    // Compares the whole log, so an extra line or a changed order fails too.
    EXPECT_EQ(log, expected);
}

TEST_F(QuarantineGiveBackTest, AMissingQuarantineIsEmptyOneThatCannotBeSeenIsNot) {
    EXPECT_EQ(ListQuarantine(root_), 0);
    EXPECT_TRUE(Contains(Messages(), L"INFO: The quarantine is empty."));

    // As an ordinary user sees a quarantine only administrators may read.
    ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    Keep(1, KeptKind::WormFolderFile, L"E:\\x.txt", "x");
    std::string listed = Host(root_).string();
    while (listed.back() == '/') listed.pop_back();
    wincompat::DenyListing(listed);
    // -1 is kept apart from the 0 of an empty quarantine, so a caller does not take "cannot look"
    // for "nothing there".
    EXPECT_EQ(ListQuarantine(root_), -1);
    // The run folder's own look, after the owner check of DrovikCleaner\ and Quarantine\.
    wincompat::InjectFault("GetFileAttributesW", 3, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    GiveBackOutcome outcome = Give(kRun + L":1");
    // A run that cannot be read is a refusal and not an unknown run; otherwise the technician
    // would be told that existing files are not there.
    EXPECT_FALSE(outcome.unknownRun);
    EXPECT_EQ(outcome.refused, 1);
    auto log = Messages();
    EXPECT_TRUE(Contains(log, L"ERROR: The quarantine cannot be listed (error 5): " + root_));
    EXPECT_TRUE(Contains(log, L"ERROR: The quarantine run cannot be read (error 5): " + RunDir()));
    // The first listing wrote this very message, so the check relies on the log having been
    // reopened since.
    EXPECT_FALSE(Contains(log, L"INFO: The quarantine is empty."));
}

}  // namespace
