// Keeping what the clean deletes: the copy and its manifest line, the file
// that cannot be kept and stays, the entry of a run cut short that stands
// for the file, the folders only administrators may open, the 30-day purge.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

#include "quarantine/QuarantineGiveBack.h"
#include "quarantine/QuarantineTrust.h"
#include "hash/Sha1.h"
#include "platform/OfflineWindows.h"
#include "tests/support/MappedDrives.h"

namespace mapped_drives {
namespace {

std::string Sha1Of(const std::string& bytes) {
    hash::Sha1 sha;
    sha.Update(bytes.data(), uint32_t(bytes.size()));
    uint8_t digest[hash::Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    std::wstring hex = DigestToHex(digest);
    return std::string(hex.begin(), hex.end());
}

class QuarantineKeep : public MappedDrives {
protected:
    void SetUp() override { UseEmptyWindir(); }
    fs::path RunFolder(const std::wstring& run = kCleanRun) const {
        return tmp_.path() / "quarantine" / std::string(run.begin(), run.end());
    }
    // The kept records of a run's manifest, whole lines only.
    std::vector<KeptRecord> Manifest(const std::wstring& run = kCleanRun) const {
        std::vector<KeptRecord> records;
        const fs::path manifest = RunFolder(run) / "manifest.txt";
        if (!fs::exists(manifest)) return records;
        const std::string text = testing_support::ReadBytes(manifest);
        if (!text.empty()) EXPECT_EQ(text.rfind(kManifestHeader, 0), 0u);
        size_t start = 0;
        for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
            KeptRecord record;
            if (ParseKeptLine(text.substr(start, end - start), &record)) records.push_back(record);
            start = end + 2;
        }
        return records;
    }
    std::string Bin(unsigned n, const std::wstring& run = kCleanRun) const {
        return testing_support::ReadBytes(RunFolder(run) / (std::to_string(n) + ".bin"));
    }
};

// A disk from another PC cleaned by the Windows program (its drive C: is F:
// to it): what is kept goes to that Windows' own quarantine, each line in its
// letters; the next run there finds the entry by the file as it sees it, and
// a file that is no part of that Windows is not kept (so it stays).
TEST_F(QuarantineKeep, AnOfflineWindowsKeepsInItsOwnLettersAndFindsItsEntriesAgain) {
    Map({"C=c", "F=f", "G=g"});
    OfflineWindows windows;
    windows.folder = windows.hostRoot = L"F:\\";
    windows.systemRoot = L"C:\\Windows";
    windows.osMajor = 10;
    windows.descriptors = true;
    SetOfflineWindows(&windows);
    struct Restore {
        ~Restore() { SetOfflineWindows(nullptr); }
    } restore;
    ASSERT_EQ(QuarantineRoot(), L"F:\\ProgramData\\DrovikCleaner\\Quarantine\\");
    const std::wstring copy = L"F:\\Users\\ben\\Updater\\up.exe", other = L"G:\\Updater\\up.exe";
    Put(copy, "script host copy");
    Put(other, "script host copy");
    Dir(L"F:\\ProgramData");
    {
        QuarantineKeeper keeper(QuarantineRoot(), kCleanRun);
        EXPECT_TRUE(keeper.Keep(copy, KeptKind::ScriptHostCopy));
        EXPECT_FALSE(keeper.Keep(other, KeptKind::ScriptHostCopy));
        EXPECT_TRUE(keeper.HoldsScriptHostCopyFrom(L"F:\\Users\\ben\\Updater\\"));
    }
    KeptRecord record;
    const std::string manifest = testing_support::ReadBytes(
        Host(QuarantineRoot() + kCleanRun + L"\\manifest.txt"));
    const size_t line = manifest.find("kept\t");
    ASSERT_NE(line, std::string::npos);
    ASSERT_TRUE(ParseKeptLine(manifest.substr(line, manifest.find("\r\n", line) - line), &record));
    EXPECT_EQ(record.path, L"C:\\Users\\ben\\Updater\\up.exe");
    EXPECT_EQ(manifest.find("G:"), std::string::npos);
    // The next run (a clean cut short before the delete, run again): no second copy.
    const std::wstring next = L"20261216.111500.43";
    QuarantineKeeper again(QuarantineRoot(), next);
    EXPECT_TRUE(again.Keep(copy, KeptKind::ScriptHostCopy));
    EXPECT_FALSE(fs::exists(Host(QuarantineRoot() + next + L"\\1.bin")));
    const auto lines = Messages();
    EXPECT_TRUE(Contains(lines, L"ERROR: KWTQK01: " + other + L" (not kept in the quarantine: it lies outside the "
                                                               L"Windows being cleaned, error 3; not deleted)"));
    EXPECT_TRUE(Contains(lines, L"INFO: Already kept in quarantine: " + copy + L" as " + kCleanRun + L"\\1.bin"));
}

// A whole clean of a stick: each file it deletes is in the quarantine, byte
// for byte, named by its manifest line, and the log names where.
TEST_F(QuarantineKeep, EveryFileTheSweepDeletesIsKeptByteForByte) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    const std::map<std::wstring, std::pair<std::string, KeptKind>> deleted = {
        {L"E:\\Photos.lnk", {worm_fixture::WormShortcut(), KeptKind::WormShortcut}},
        {L"E:\\plan.docx.lnk", {worm_fixture::WormShortcut(), KeptKind::WormShortcut}},
        {L"E:\\.Trashes\\123\\abcdef.js", {"/* stand-in for the worm script */", KeptKind::WormScript}},
    };
    auto cleaner = NewCleaner();
    EXPECT_TRUE(cleaner->Drives().SweepVolumes(false));
    EXPECT_EQ(cleaner->Drives().Result().drivesLeftInfected, 0);
    const auto records = Manifest();
    ASSERT_EQ(records.size(), deleted.size());
    const auto lines = Messages();
    for (const KeptRecord& record : records) {
        SCOPED_TRACE(std::string(record.path.begin(), record.path.end()));
        auto it = deleted.find(record.path);
        ASSERT_NE(it, deleted.end());
        EXPECT_EQ(GetFileAttributesW(record.path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(record.kind, it->second.second);
        EXPECT_EQ(Bin(record.number), it->second.first);
        EXPECT_EQ(record.size, it->second.first.size());
        EXPECT_EQ(std::string(record.sha1.begin(), record.sha1.end()), Sha1Of(it->second.first));
        EXPECT_TRUE(Contains(lines, L"INFO: Kept in quarantine: " + record.path + L" as " + kCleanRun + L"\\" +
                                        std::to_wstring(record.number) + L".bin"));
    }
    // The worm set the script's attributes; the record has them as found.
    EXPECT_FALSE(Contains(lines, L"ERROR: KWTQK01: E:\\Photos.lnk"));
    // Only administrators (here: root, the owner) may open the quarantine.
    for (const fs::path& folder : {tmp_.path() / "quarantine", RunFolder()}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

// An administrator's folder is owned by the Administrators group, so that
// another administrator's run trusts it; a token that may not name that owner
// (an ordinary user's run) still gets a folder, its own.
TEST_F(QuarantineKeep, FoldersAreTheAdministratorsOrElseTheRunningUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const fs::path shared = tmp_.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(shared, fs::perms::all);
    const std::wstring admins = testing_support::WinPath(shared / "admins");
    ASSERT_TRUE(CreateAdministratorsOnlyDirectory(admins));
    EXPECT_TRUE(QuarantineFolderTrusted(admins, nullptr));

    const fs::path users = shared / "user";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(CreateAdministratorsOnlyDirectory(testing_support::WinPath(users)) &&
                      QuarantineFolderTrusted(testing_support::WinPath(users), nullptr)
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder of the quarantine that someone else made never stops the
// keeping: it is renamed aside whole, or, when it cannot be moved, the run
// keeps in a folder of a name no one knew before it.
TEST_F(QuarantineKeep, AFolderOfTheQuarantineSomeoneElseMadeIsSetAsideWhole) {
    const std::wstring program = L"C:\\ProgramData\\DrovikCleaner", inner = program + L"\\Quarantine";
    const std::wstring worm = L"owned by S-1-5-21-0-0-0-65534";
    const struct {
        const char* name;
        std::wstring planted;
        uid_t owner;
        fs::perms perms;
        const char* fault;  // a call that fails once, or none
        unsigned nth;       // ... at that use (the index reads the chain first: two uses a folder)
        std::wstring said;  // what the WARNING line says of the folder
    } cases[] = {
        {"the worm's DrovikCleaner", program, 65534, fs::perms::owner_all, nullptr, 0, worm},
        {"the worm's Quarantine", inner, 65534, fs::perms::owner_all, nullptr, 0, worm},
        {"an administrator's that anyone may write in", program, 0, fs::perms::all, nullptr, 0,
         L"owned by S-1-5-32-544; S-1-1-0 may write in it"},
        {"the worm's, held where it stands", program, 65534, fs::perms::owner_all, "MoveFileW", 1,
         worm + L") and not moved aside (error 32)"},
        // Whose it is cannot be told: it may be the quarantine itself, and stays.
        {"one whose owner cannot be read", program, 0, fs::perms::owner_all, "GetFileSecurityW", 3,
         L"its owner and DACL cannot be read (error 32)), left as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map({"C=c", "E=e:removable"});
        Dir(c.planted);
        Put(c.planted + L"\\planted.txt", "theirs");
        fs::permissions(Host(c.planted), c.perms);
        ASSERT_EQ(lchown(Host(c.planted).c_str(), c.owner, c.owner), 0);
        Put(L"E:\\.Trashes\\123\\abcdef.js", "var worm;");
        if (c.fault) wincompat::InjectFault(c.fault, c.nth, ERROR_SHARING_VIOLATION, wincompat::FaultMode::Once);
        QuarantineKeeper keeper(QuarantineRoot(), kCleanRun);
        EXPECT_TRUE(keeper.Keep(L"E:\\.Trashes\\123\\abcdef.js", KeptKind::WormScript));
        wincompat::ClearFaults();
        const std::wstring aside = c.fault ? c.planted : c.planted + L".untrusted." + kCleanRun;
        EXPECT_EQ(testing_support::ReadBytes(Host(aside + L"\\planted.txt")), "theirs");
        struct stat st {};
        ASSERT_EQ(stat(Host(aside).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 0777, unsigned(c.perms));
        std::wstring expected = QuarantineRoot(), line;
        if (c.fault) {
            const std::wstring made = keeper.root().substr(0, program.size() + 17);
            ASSERT_EQ(made.substr(0, program.size() + 1), program + L".");
            EXPECT_EQ(made.find_first_not_of(L"0123456789abcdef", program.size() + 1), std::wstring::npos);
            expected = made + L"\\Quarantine\\";
            line = L"WARNING: Quarantine folder not trusted (" + c.said + L"; this run keeps its files in " + made +
                   L"\\ instead: " + program + L"\\";
        } else {
            line = L"WARNING: Quarantine folder not trusted (" + c.said + L"), moved aside untouched to " + aside +
                   L"\\: " + c.planted + L"\\";
        }
        EXPECT_EQ(keeper.root(), expected);
        EXPECT_EQ(testing_support::ReadBytes(Host(expected + kCleanRun + L"\\1.bin")), "var worm;");
        std::wstring why;
        EXPECT_TRUE(QuarantineFolderTrusted(expected, &why)) << std::string(why.begin(), why.end());
        const auto lines = Messages();
        EXPECT_TRUE(Contains(lines, line)) << std::string(line.begin(), line.end());
        for (const auto& m : lines) EXPECT_NE(m.rfind(L"ERROR: ", 0), 0u) << std::string(m.begin(), m.end());
        Unmap();
    }
}

// Each way keeping can fail: nothing half-made stays in the quarantine, the
// file is untouched, and the ERROR line names it.
TEST_F(QuarantineKeep, AFileThatCannotBeKeptIsNamedAndLeftWhole) {
    const struct {
        const char* call;
        unsigned nth;
        DWORD error;
    } cases[] = {
        {"WriteFile", 1, ERROR_DISK_FULL},               // the copy: the system drive is full
        {"WriteFile", 2, ERROR_DISK_FULL},               // the manifest line
        {"FlushFileBuffers", 1, ERROR_DISK_FULL},        // the copy's flush
        {"FlushFileBuffers", 2, ERROR_WRITE_FAULT},      // the manifest's flush
        {"CreateFileW", 1, ERROR_SHARING_VIOLATION},     // the file itself
        {"CreateFileW", 2, ERROR_ACCESS_DENIED},         // the copy
        {"CreateDirectoryW", 1, ERROR_ACCESS_DENIED},    // the quarantine's folders
        {"ReadFile", 1, ERROR_READ_FAULT},
        {"GetFileInformationByHandle", 1, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        Map({"E=e:removable"});
        Put(L"E:\\.Trashes\\123\\abcdef.js", "var worm;");
        QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
        wincompat::InjectFault(c.call, c.nth, c.error, wincompat::FaultMode::Once);
        EXPECT_FALSE(keeper.Keep(L"E:\\.Trashes\\123\\abcdef.js", KeptKind::WormScript));
        wincompat::ClearFaults();
        EXPECT_EQ(keeper.notKept(), 1);
        EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\123\\abcdef.js")), "var worm;");
        // No entry stands: a line whose flush failed names a copy that is gone.
        for (const KeptRecord& record : Manifest()) EXPECT_FALSE(fs::exists(RunFolder() / "1.bin")) << record.number;
        if (fs::exists(RunFolder()))
            for (const auto& e : fs::directory_iterator(RunFolder()))
                EXPECT_NE(e.path().extension(), ".bin") << e.path();
        const auto lines = Messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(L"ERROR: KWTQK01: E:\\.Trashes\\123\\abcdef.js (not kept in the quarantine: ", 0),
                  0u);
        EXPECT_NE(lines.back().find(L"error " + std::to_wstring(c.error) + L"; not deleted)"), std::wstring::npos);
        Unmap();
    }
}

// The system drive full: nothing of the worm's on the stick is deleted, the
// drive is not called disinfected, and the status counts what stays.
TEST_F(QuarantineKeep, WithNoRoomToKeepTheCleanDeletesNothingAndSaysSo) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    auto cleaner = NewCleaner();
    // Every copy is refused when it is flushed (the run log, elsewhere, is not).
    wincompat::InjectFault("FlushFileBuffers", 1, ERROR_DISK_FULL, wincompat::FaultMode::Persistent);
    EXPECT_TRUE(cleaner->Drives().SweepVolumes(false));
    wincompat::ClearFaults();
    EXPECT_TRUE(fs::exists(Host(L"E:\\Photos.lnk")));
    EXPECT_TRUE(fs::exists(Host(L"E:\\plan.docx.lnk")));
    EXPECT_TRUE(fs::exists(Host(L"E:\\.Trashes\\123\\abcdef.js")));
    // The user's items still came back: that needs no room.
    EXPECT_TRUE(fs::exists(Host(L"E:\\Photos\\cat.jpg")));
    EXPECT_EQ(cleaner->Drives().Result().drivesLeftInfected, 1);
    EXPECT_EQ(cleaner->Keeper().notKept(), 3);
    EXPECT_EQ(cleaner->Drives().Result().done.shortcutsDeleted, 0);
    EXPECT_EQ(cleaner->Drives().Result().done.scriptsDeleted, 0);
    EXPECT_TRUE(Manifest().empty());
}

// A run killed between keeping and deleting: the next run finds the file
// still there and its entry standing, makes no second copy, and deletes it.
// A changed file, or an entry whose copy is no longer whole, is kept anew.
TEST_F(QuarantineKeep, AnEntryOfARunCutShortStandsForTheSameFile) {
    const struct {
        const char* name;
        std::string now;        // the file when the second run meets it
        bool spoilCopy;         // the first run's .bin altered since
        bool keptAgain;
    } cases[] = {
        {"same bytes", "var worm;", false, false},
        {"changed since", "var worm = 2;", false, true},
        {"copy no longer whole", "var worm;", true, true},
    };
    const std::wstring script = L"E:\\.Trashes\\123\\abcdef.js";
    const std::wstring firstRun = L"20261215.090000.7";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map({"E=e:removable"});
        Put(script, "var worm;");
        ASSERT_TRUE(QuarantineKeeper(TestQuarantineRoot(), firstRun).Keep(script, KeptKind::WormScript));
        Put(script, c.now);
        if (c.spoilCopy) testing_support::WriteBytes(RunFolder(firstRun) / "1.bin", "var worn;");

        QuarantineKeeper second(TestQuarantineRoot(), kCleanRun);
        EXPECT_TRUE(second.Keep(script, KeptKind::WormScript));
        EXPECT_EQ(second.keptNow(), c.keptAgain ? 1 : 0);
        EXPECT_EQ(fs::exists(RunFolder()), c.keptAgain);
        const auto lines = Messages();
        const std::wstring already = L"INFO: Already kept in quarantine: " + script + L" as " + firstRun + L"\\1.bin";
        EXPECT_EQ(Contains(lines, already), !c.keptAgain);
        if (c.keptAgain) {
            ASSERT_EQ(Manifest().size(), 1u);
            EXPECT_EQ(Bin(1), c.now);
        }
        Unmap();
    }
}

// The same through the whole clean: a shortcut kept by a run killed before
// it was deleted is deleted by the next one without a second copy.
TEST_F(QuarantineKeep, TheNextCleanDeletesWhatAnEarlierRunKept) {
    Map({"E=e:removable"});
    Infect(L"E:\\");
    const std::wstring firstRun = L"20261215.090000.7";
    ASSERT_TRUE(QuarantineKeeper(TestQuarantineRoot(), firstRun).Keep(L"E:\\Photos.lnk", KeptKind::WormShortcut));
    auto cleaner = NewCleaner();
    EXPECT_TRUE(cleaner->Drives().SweepVolumes(false));
    EXPECT_FALSE(fs::exists(Host(L"E:\\Photos.lnk")));
    EXPECT_EQ(cleaner->Drives().Result().done.shortcutsDeleted, 2);
    const auto lines = Messages();
    EXPECT_TRUE(Contains(lines, L"INFO: Already kept in quarantine: E:\\Photos.lnk as " + firstRun + L"\\1.bin"));
    const auto records = Manifest();
    ASSERT_EQ(records.size(), 2u);  // plan.docx.lnk and the script, not Photos.lnk again
    for (const KeptRecord& record : records) EXPECT_NE(record.path, L"E:\\Photos.lnk");
}

FILETIME Utc(const char* text) {
    FILETIME t{};
    EXPECT_TRUE(ParseFileTime(text, &t)) << text;
    return t;
}

// Run folders go at the start of a clean when both their name and the last
// clean that first saw them (or leaned on them) lie more than 30 days back;
// a clock that was wrong when one was named, or is wrong now, keeps it.
TEST_F(QuarantineKeep, RunFoldersOlderThanThirtyDaysBothByNameAndBySightArePurged) {
    Map({"E=e:removable"});
    int64_t now = 0;
    ASSERT_TRUE(ParseRunTimestamp(L"20261216.101500.42", &now));
    const FILETIME utcNow = Utc("2026-12-16T10:15:00.0000000Z");
    const std::string today = FormatSeenLine(Utc("2026-12-16T08:00:00.0000000Z"));
    const std::string days31 = FormatSeenLine(Utc("2026-11-15T10:14:59.0000000Z"));
    const std::string days30 = FormatSeenLine(Utc("2026-11-16T10:15:00.0000000Z"));
    const std::string ahead = FormatSeenLine(Utc("2027-03-01T00:00:00.0000000Z"));
    const struct {
        const char* name;
        std::string seen;   // the manifest's lines after its header
        bool manifest;
        bool stays;
    } folders[] = {
        {"20261115.101459.9", days31, true, false},        // 30 days and a second by both
        {"20261115.101459.8", days30, true, true},         // seen 30 days ago to the second
        {"20261116.101500.9", days31, true, true},         // named 30 days ago to the second
        {"20261115.101459.7", "", true, true},             // never seen: seen now
        {"20261115.101459.6", "", false, true},            // no manifest at all: seen now
        {"20090101.000012.1", today, true, true},          // a dead battery's name, first seen today
        {"20090101.000012.2", days31, true, false},        // ... first seen 31 days ago
        {"20090101.000012.3", ahead, true, true},          // seen by a clock ahead of now
        {"20090101.000012.4", days31 + today, true, true}, // leaned on again today
        {"20090101.000012.5", days31 + ahead, true, true},
        {"29991231.120000.9", days31, true, true},         // named ahead of now
        {"20090101.000012.1.2", days31, true, false},      // a second run of one timestamp
        {"20090101.000012.1.3", "seen\t2026-11-15T10:14:59.0000000Z", true, true},  // torn: never seen
        {"notes", days31, true, true},
        {"2026111.101500.9", days31, true, true},
    };
    const fs::path root = tmp_.path() / "quarantine";
    for (const auto& f : folders) {
        fs::create_directories(root / f.name);
        testing_support::WriteBytes(root / f.name / "1.bin", "x");
        if (f.manifest) testing_support::WriteBytes(root / f.name / "manifest.txt", kManifestHeader + f.seen);
    }
    QuarantineKeeper(TestQuarantineRoot(), kCleanRun).PurgeOlderThan(30, now, utcNow);
    std::vector<std::wstring> removed;
    for (const auto& f : folders) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(fs::exists(root / f.name), f.stays);
        if (!f.stays) removed.push_back(L"INFO: Quarantine older than 30 days removed: " + TestQuarantineRoot() +
                                        std::wstring(f.name, f.name + std::strlen(f.name)));
    }
    std::vector<std::wstring> lines = Messages();
    std::sort(lines.begin(), lines.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(lines, removed);
    // What was never seen is seen now, after what its manifest held.
    const std::string seenNow = FormatSeenLine(utcNow);
    EXPECT_EQ(testing_support::ReadBytes(root / "20261115.101459.7" / "manifest.txt"), kManifestHeader + seenNow);
    EXPECT_EQ(testing_support::ReadBytes(root / "20261115.101459.6" / "manifest.txt"), kManifestHeader + seenNow);
    EXPECT_EQ(testing_support::ReadBytes(root / "20090101.000012.1.3" / "manifest.txt"),
              kManifestHeader + std::string("seen\t2026-11-15T10:14:59.0000000Z\r\n") + seenNow);
    EXPECT_EQ(testing_support::ReadBytes(root / "20090101.000012.1" / "manifest.txt"), kManifestHeader + today);
}

// A file deleted now on the strength of an old run's copy makes that run
// young again: the purge that follows keeps the copy.
TEST_F(QuarantineKeep, AnEntryLeanedOnAgainKeepsItsRunFolder) {
    Map({"E=e:removable"});
    const std::wstring script = L"E:\\.Trashes\\123\\abcdef.js";
    const std::wstring oldRun = L"20090101.000012.1";
    Put(script, "var worm;");
    ASSERT_TRUE(QuarantineKeeper(TestQuarantineRoot(), oldRun).Keep(script, KeptKind::WormScript));
    const fs::path manifest = RunFolder(oldRun) / "manifest.txt";
    testing_support::WriteBytes(manifest, testing_support::ReadBytes(manifest) +
                                              FormatSeenLine(Utc("2020-01-01T00:00:00.0000000Z")));
    QuarantineKeeper second(TestQuarantineRoot(), kCleanRun);
    ASSERT_TRUE(second.Keep(script, KeptKind::WormScript));
    EXPECT_EQ(second.keptNow(), 0);
    EXPECT_TRUE(Contains(Messages(), L"INFO: Already kept in quarantine: " + script + L" as " + oldRun + L"\\1.bin"));
    // Years later by both its name and its first sight, but leaned on today.
    FILETIME utcNow{};
    GetSystemTimeAsFileTime(&utcNow);
    QuarantineKeeper(TestQuarantineRoot(), L"20990101.000000.1").PurgeOlderThan(30, LocalSecondsNow(), utcNow);
    EXPECT_EQ(Bin(1, oldRun), "var worm;");
    ASSERT_EQ(Manifest(oldRun).size(), 1u);
}

// A run whose name is taken (the same second, the same process id) keeps
// in a folder of its own; the earlier run's files are not touched. A file
// or link at a copy's or the manifest's name is never written through.
TEST_F(QuarantineKeep, ARunKeepsOnlyInFilesItMadeNew) {
    Map({"E=e:removable"});
    const std::wstring run = kCleanRun;
    const std::wstring script = L"E:\\.Trashes\\123\\abcdef.js";
    Put(script, "var worm;");
    ASSERT_TRUE(QuarantineKeeper(TestQuarantineRoot(), kCleanRun).Keep(script, KeptKind::WormScript));
    const std::string earlier = testing_support::ReadBytes(RunFolder() / "manifest.txt");
    fs::create_directories(RunFolder(run + L".2"));  // a run that made its folder only
    auto keeper = std::make_unique<QuarantineKeeper>(TestQuarantineRoot(), kCleanRun);
    QuarantineKeeper& again = *keeper;
    ASSERT_TRUE(again.Keep(L"E:\\.Trashes\\123\\abcdef.js", KeptKind::WormScript));  // already kept
    Put(L"E:\\Photos.lnk", "shortcut");
    ASSERT_TRUE(again.Keep(L"E:\\Photos.lnk", KeptKind::WormShortcut));
    EXPECT_EQ(again.run(), run + L".3");
    EXPECT_EQ(testing_support::ReadBytes(RunFolder() / "manifest.txt"), earlier);
    EXPECT_TRUE(fs::is_empty(RunFolder(run + L".2")));
    ASSERT_EQ(Manifest(run + L".3").size(), 1u);
    EXPECT_EQ(Bin(1, run + L".3"), "shortcut");
    // The listing takes a run folder's name with its suffix.
    DWORD error = ERROR_SUCCESS;
    const auto runs = QuarantineRuns(TestQuarantineRoot(), &error);
    EXPECT_EQ(runs, (std::vector<std::wstring>{run, run + L".2", run + L".3"}));

    // A link at the next copy's name and one swapped in for the manifest,
    // as if planted in the run's folder while it keeps: the copy takes the
    // next free number, the manifest is written through the handle made new.
    const fs::path target = tmp_.path() / "target";
    testing_support::WriteBytes(target, "not the quarantine's");
    const fs::path folder = RunFolder(again.run());
    fs::create_symlink(target, folder / "2.bin");
    fs::rename(folder / "manifest.txt", folder / "manifest.moved");
    fs::create_symlink(target, folder / "manifest.txt");
    Put(L"E:\\plan.docx.lnk", "another shortcut");
    ASSERT_TRUE(again.Keep(L"E:\\plan.docx.lnk", KeptKind::WormShortcut));
    EXPECT_EQ(testing_support::ReadBytes(target), "not the quarantine's");
    EXPECT_EQ(Bin(3, again.run()), "another shortcut");
    // Both entries stand, as giving back reads them once the run is over.
    keeper.reset();
    fs::remove(folder / "manifest.txt");
    fs::rename(folder / "manifest.moved", folder / "manifest.txt");
    std::vector<QuarantineEntry> entries;
    ASSERT_TRUE(ReadQuarantineRun(TestQuarantineRoot(), run + L".3", &entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].record.number, 3u);
    EXPECT_EQ(entries[1].record.path, L"E:\\plan.docx.lnk");
    EXPECT_EQ(entries[1].state, EntryState::Kept);
    EXPECT_TRUE(Contains(Messages(), L"INFO: Kept in quarantine: E:\\Photos.lnk as " + run + L".3\\1.bin"));
}

// The keeping leans on an earlier run's entry only where the give-back reads
// that same entry back: one reader of the manifest, one rule of a run's name,
// one size limit.
TEST_F(QuarantineKeep, TheCleanLeansOnlyOnAnEntryTheGiveBackReadsAlike) {
    const std::wstring file = L"E:\\b.lnk";
    auto line = [](unsigned n, const std::wstring& path, const std::string& bytes) {
        KeptRecord r;
        r.number = n;
        r.kind = KeptKind::WormShortcut;
        r.size = bytes.size();
        const std::string sha1 = Sha1Of(bytes);
        r.sha1.assign(sha1.begin(), sha1.end());
        r.path = path;
        return FormatKeptLine(r);
    };
    const std::string padding = "# " + std::string(1021, 'x') + "\r\n";  // 1 KiB of a line no record parses
    const struct {
        const char* name;
        std::wstring run;
        std::string manifest;
        uint64_t sparseTo;  // the manifest made this long (no data), 0: as written
        bool leanedOn;      // "Already kept": the earlier copy stands for the file
        bool listed;        // the give-back lists that run and reads its manifest
    } cases[] = {
        {"a repeated number: another file's line first", L"20261215.090000.7",
         line(1, L"E:\\a.lnk", "a") + line(1, file, "b"), 0, false, true},
        {"a repeated number: this file's line first", L"20261215.090000.7",
         line(1, file, "b") + line(1, L"E:\\a.lnk", "a"), 0, true, true},
        {"a .1 no run makes", L"20261215.090000.7.1", line(1, file, "b"), 0, false, false},
        {"a .2 a run makes", L"20261215.090000.7.2", line(1, file, "b"), 0, true, true},
        {"a manifest past 64 MiB", L"20261215.090000.7", [&] {
             std::string text = line(1, file, "b");
             for (int i = 0; i < 65 * 1024; ++i) text += padding;
             return text;
         }(), 0, true, true},
        {"a line whose end falls between two reads of 64 KiB", L"20261215.090000.7", [&] {
             const std::string kept = line(1, file, "b");
             const size_t before = std::strlen(kManifestHeader) + 4;  // and "# ", "\r\n" of the comment
             return "# " + std::string(65535 - before - (kept.size() - 2), 'x') + "\r\n" + kept;
         }(), 0, true, true},
        {"a manifest past 1 GiB", L"20261215.090000.7", line(1, file, "b"), (1ull << 30) + 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map({"E=e:removable"});
        fs::create_directories(RunFolder(c.run));
        testing_support::WriteBytes(RunFolder(c.run) / "1.bin", "b");
        testing_support::WriteBytes(RunFolder(c.run) / "manifest.txt", kManifestHeader + c.manifest);
        if (c.sparseTo) fs::resize_file(RunFolder(c.run) / "manifest.txt", c.sparseTo);
        Put(file, "b");

        QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
        EXPECT_TRUE(keeper.Keep(file, KeptKind::WormShortcut));
        EXPECT_EQ(keeper.keptNow(), c.leanedOn ? 0 : 1);
        EXPECT_EQ(Contains(Messages(), L"INFO: Already kept in quarantine: " + file + L" as " + c.run + L"\\1.bin"),
                  c.leanedOn);

        const auto runs = QuarantineRuns(TestQuarantineRoot());
        EXPECT_EQ(std::count(runs.begin(), runs.end(), c.run), c.run == L"20261215.090000.7.1" ? 0 : 1);
        std::vector<QuarantineEntry> entries;
        EXPECT_EQ(ReadQuarantineRun(TestQuarantineRoot(), c.run, &entries), c.listed);
        if (c.listed) {
            ASSERT_FALSE(entries.empty());
            // The entry the keeping leaned on is the one given back, whole.
            EXPECT_EQ(entries[0].record.path == file && entries[0].state == EntryState::Kept, c.leanedOn);
        }
        Unmap();
    }
}

TEST(RunTimestamp, OnlyARunsNameParses) {
    int64_t a = 0, b = 0;
    ASSERT_TRUE(ParseRunTimestamp(L"20261231.235959.1", &a));
    ASSERT_TRUE(ParseRunTimestamp(L"20270101.000000.123456", &b));
    EXPECT_EQ(b - a, 1);
    ASSERT_TRUE(ParseRunTimestamp(L"20240229.000000.1", &a));
    ASSERT_TRUE(ParseRunTimestamp(L"20240301.000000.1", &b));
    EXPECT_EQ(b - a, 86400);
    for (const wchar_t* bad : {L"20261231.235959", L"20261231.235959.", L"20261331.000000.1", L"2026123a.000000.1",
                               L"20261231-235959.1", L"20261231.245959.1", L"20261231.235959.1x",
                               L"20261231.235959.1.", L"20261231.235959.1.2.3", L"20261231.235959..2",
                               L"20261231.235959.12345678901", L"20261231.235959.1.12345678901"}) {
        EXPECT_FALSE(ParseRunTimestamp(bad, &a)) << std::wstring(bad).size();
    }
    // The name's shape alone (what a listing takes); its date is the purge's to read.
    for (const wchar_t* shape : {L"20261331.000000.1", L"20261231.245959.1.2"}) EXPECT_TRUE(IsQuarantineRunName(shape));
    for (const wchar_t* shape : {L"20261231.235959.1.", L"20261231.235959.1.2.3", L"20261231.235959..2",
                                 L"20261231.235959.12345678901", L"..\\20261231.235959.1", L"20261231.235959.1\\x"})
        EXPECT_FALSE(IsQuarantineRunName(shape)) << std::wstring(shape).size();
    // A second run of one timestamp is the same moment.
    ASSERT_TRUE(ParseRunTimestamp(L"20261231.235959.1.2", &b));
    ASSERT_TRUE(ParseRunTimestamp(L"20261231.235959.1", &a));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(IsQuarantineRunName(L"20090101.000012.4294967295.1000"));
}

}  // namespace
}  // namespace mapped_drives
