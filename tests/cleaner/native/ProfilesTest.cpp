// The machine's profiles as the registry draws them: which rows of the
// profile list are searched, which are passed over and how that is said,
// and where each profile's roaming data is.
#include <algorithm>

#include "cleaner/Profiles.h"
#include "platform/OfflineWindows.h"
#include "tests/cleaner/ScriptHostFixture.h"
#include "tests/support/HiveFiles.h"
#include "tests/support/MappedDrives.h"

namespace {

using script_host_test::ScopedEnvironment;

// Stands without brackets because Row puts the SID behind it before closing the section; the
// unreadable-list test brackets it alone to name the list key itself.
const char kList[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Begins with a backslash and ends with the closing bracket and a newline, so it fits straight
// after "[HKEY_USERS\\" plus a SID, and the value lines can follow at once.
const char kShellFolders[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders]\n";

// Fixture that turns registry text into profiles and log lines. Read feeds text built by Row to
// ReadMachineProfiles with the places from Places, then leaves the logged lines in messages_ and
// missingHives_ for the test to compare. Tests of a single hive value skip Read and call
// UserHiveFolder or ExpandForProfile directly, so they have to fill in whatever Read would have
// supplied.
class Profiles : public mapped_drives::MappedDrives {
protected:
    void SetUp() override {
        Map({"C=c", "D=d"});
        // The default runner's roaming folder. Read names it in APPDATA unless a test passes
        // another runner, so it has to exist before the first read.
        Dir(L"C:\\Users\\tech\\AppData\\Roaming");
        // SYSTEM's profile. It must be on disk for the test that reads the list as SYSTEM, and it
        // also makes C:\Windows exist for the rows that name that folder.
        Dir(L"C:\\Windows\\System32\\config\\systemprofile");
    }
    void TearDown() override {
        // The registry text is state outside the fixture, set by Read; left in place, it would be
        // seen by the next test.
        wincompat::ResetRegistry();
        MappedDrives::TearDown();
    }
    // Fixed places, so that results don't depend on the machine running the tests. osMajor picks
    // the default roaming layout: 6 gives AppData\Roaming, 5 gives Application Data. The
    // ProgramData, Public and profiles folders stay unset here; HiveValueRows fills them in
    // itself.
    static ProfilePlaces Places(unsigned osMajor = 6) {
        ProfilePlaces places;
        places.windir = L"C:\\Windows";
        places.programFiles = {L"C:\\Program Files", L"C:\\Program Files (x86)"};
        places.osMajor = osMajor;
        return places;
    }
    // One profile list entry as registry text. Row("S-1-5-21-9", "REG_SZ", "C:\\Users\\alice")
    // gives the section [...\ProfileList\S-1-5-21-9] and under it the line
    // ProfileImagePath=REG_SZ:C:\Users\alice. The closing newline lets rows be joined, and lets a
    // "!denied" line be added to the section just written.
    static std::string Row(const std::string& sid, const std::string& type, const std::string& value) {
        return "[" + std::string(kList) + "\\" + sid + "]\nProfileImagePath=" + type + ":" + value + "\n";
    }
    // The profiles read as the technician (or `runner`), and the lines logged.
    std::vector<MachineProfile> Read(const std::string& registry, const std::wstring& runner = L"C:\\Users\\tech",
                                     const std::wstring& runnerRoaming = L"C:\\Users\\tech\\AppData\\Roaming",
                                     unsigned osMajor = 6) {
        wincompat::SetRegistryText(registry);
        // The running user is known from USERPROFILE and APPDATA, so a test changes who runs by
        // passing other folders. SystemDrive and SystemRoot are pinned because rows expand them.
        // These objects must live until ReadMachineProfiles returns, as the variables are set for
        // their lifetime.
        ScopedEnvironment profile(L"USERPROFILE", runner), appdata(L"APPDATA", runnerRoaming),
            drive(L"SystemDrive", std::wstring(L"C:")), root(L"SystemRoot", std::wstring(L"C:\\Windows"));
        auto profiles = ReadMachineProfiles(Places(osMajor));
        // Closed before the file is read back and removed; it is opened again below, so the next
        // Read starts with a working log.
        g_logFile.Close();
        // A logged-off profile drawn without its NTUSER.DAT says so; kept apart.
        messages_.clear();
        // Both lists describe the latest Read alone, so a test that reads twice has to check the
        // first lines before it reads again.
        missingHives_.clear();
        // rfind with position 0 is a starts-with test. Just the "(missing)" warning is set aside;
        // other reasons for not reading a hive, such as "(not a hive)", stay in messages_ and are
        // compared by the tests.
        for (auto& m : testing_support::LogMessages(tmp_.path() / "run.log"))
            (m.rfind(L"WARNING: User hive not read (missing)", 0) == 0 ? missingHives_ : messages_).push_back(m);
        // Without the removal, lines of earlier cases would be read again and the checks for an
        // empty or exact log would fail from the second case on.
        std::filesystem::remove(tmp_.path() / "run.log");
        EXPECT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
        return profiles;
    }
    std::vector<std::wstring> messages_, missingHives_;
};

// Runs one profile list row at a time beside the running user. A passed-over row must leave the
// runner alone in the result and log the expected reason; a null line means that nothing may be
// logged, which is how the runner's duplicate is shown to be dropped silently.
TEST_F(Profiles, ProfileListRows) {
    // Some rows turn on a fine difference. "D:" without a backslash means the current folder of
    // that drive, so it counts as relative and not as a drive root. "C:\Users\..\Windows" is
    // refused as relative too, though it begins with a drive. The too long value has 9 + 300 = 309
    // characters.
    struct Case {
        const char* what;
        std::string type, value;
        bool exists;               // the folder the value names is made
        const wchar_t* searched;   // the folder searched for this row, or none
        const wchar_t* line;       // the start of the line that passes it over, or none
    } cases[] = {
        {"plain", "REG_SZ", "C:\\Users\\alice", true, L"C:\\Users\\alice", nullptr},
        {"expanded", "REG_EXPAND_SZ", "%SystemDrive%\\Users\\bob", true, L"C:\\Users\\bob", nullptr},
        {"trailing backslash", "REG_SZ", "C:\\Users\\carl\\", true, L"C:\\Users\\carl", nullptr},
        {"missing folder", "REG_SZ", "C:\\Users\\gone", false, nullptr,
         L"INFO: Profile folder does not exist, passed over: S-1-5-21-9 C:\\Users\\gone"},
        {"duplicate of the runner in another case", "REG_SZ", "c:\\USERS\\TECH", true, nullptr, nullptr},
        {"unexpandable", "REG_EXPAND_SZ", "%HOMEDRIVE%\\Users\\eve", true, nullptr,
         L"WARNING: Profile passed over (cannot be expanded): S-1-5-21-9 '%HOMEDRIVE%\\Users\\eve'"},
        {"too long", "REG_SZ", "C:\\Users\\" + std::string(300, 'x'), false, nullptr,
         L"WARNING: Profile passed over (too long): S-1-5-21-9"},
        {"drive root", "REG_SZ", "C:\\", true, nullptr,
         L"WARNING: Profile passed over (a drive root): S-1-5-21-9 'C:\\'"},
        {"other drive root", "REG_SZ", "D:", false, nullptr, L"WARNING: Profile passed over (relative)"},
        {"Windows folder", "REG_EXPAND_SZ", "%SystemRoot%", true, nullptr,
         L"WARNING: Profile passed over (the Windows folder): S-1-5-21-9 '%SystemRoot%'"},
        {"inside the Windows folder", "REG_SZ", "C:\\windows\\WinSxS", true, nullptr,
         L"WARNING: Profile passed over (the Windows folder)"},
        {"Program Files", "REG_SZ", "C:\\Program Files (x86)\\App", true, nullptr,
         L"WARNING: Profile passed over (Program Files)"},
        {"relative", "REG_SZ", "Users\\dan", false, nullptr, L"WARNING: Profile passed over (relative)"},
        {"dot dot", "REG_SZ", "C:\\Users\\..\\Windows", true, nullptr, L"WARNING: Profile passed over (relative)"},
        {"network share", "REG_SZ", "\\\\server\\profiles\\fred", false, nullptr,
         L"WARNING: Profile passed over (not on a local drive)"},
        {"empty", "REG_SZ", "", false, nullptr, L"WARNING: Profile passed over (empty): S-1-5-21-9 ''"},
        {"not a string", "REG_DWORD", "7", false, nullptr, L"WARNING: Profile passed over (not a string)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is made just for rows that should be searched. Refusals go by the value
        // first: C:\windows\WinSxS is not made here, yet the line expected is the one about the
        // Windows folder and not the one about a folder that does not exist.
        if (c.exists && c.searched) Dir(std::wstring(c.searched));
        // With SystemDrive set to C: by Read, %SystemDrive%\Users\bob must come back as
        // C:\Users\bob. The same SID serves for the whole table because the registry text is set
        // anew for each case.
        auto profiles = Read(Row("S-1-5-21-9", c.type, c.value));
        ASSERT_FALSE(profiles.empty());
        // The runner's profile comes first, whatever the list holds; the other tests rely on index
        // 0 being the runner and index 1 the listed user.
        EXPECT_TRUE(profiles[0].running);
        EXPECT_EQ(profiles[0].folder, L"C:\\Users\\tech");
        if (c.searched) {
            // An ASSERT, since the next lines index profiles[1] and would read past the end if the
            // row had been dropped.
            ASSERT_EQ(profiles.size(), 2u);
            EXPECT_EQ(profiles[1].folder, c.searched);
            EXPECT_EQ(profiles[1].sid, L"S-1-5-21-9");
        } else {
            EXPECT_EQ(profiles.size(), 1u);
        }
        // Matches the start of a line, so a row may leave out the SID and value that follow the
        // reason.
        const bool logged = c.line && std::any_of(messages_.begin(), messages_.end(), [&c](const std::wstring& m) {
                                return m.rfind(c.line, 0) == 0;
                            });
        // The last logged line is printed to show what was said instead; the empty check is needed
        // because back() on an empty vector is undefined.
        if (c.line) EXPECT_TRUE(logged) << script_host_test::Narrow(messages_.empty() ? L"" : messages_.back());
        else EXPECT_TRUE(messages_.empty()) << script_host_test::Narrow(messages_.front());
    }
}

// Reads the same two-row list as two different users. A row whose folder is the runner's adds no
// second profile but supplies the runner's SID, and that match has to win over the service account
// rule and the Windows folder rule when SYSTEM itself is running.
TEST_F(Profiles, TheRunnersDuplicateGivesItsSidAndAServiceAccountIsPassedOver) {
    const std::string list = Row("S-1-5-18", "REG_EXPAND_SZ", "%SystemRoot%\\system32\\config\\systemprofile") +
                             Row("S-1-5-21-7-1001", "REG_SZ", "C:\\USERS\\TECH");
    auto asTechnician = Read(list);
    ASSERT_EQ(asTechnician.size(), 1u);
    // C:\USERS\TECH matches USERPROFILE C:\Users\tech without regard to case, so its SID goes to
    // the runner's entry and the count stays at one.
    EXPECT_EQ(asTechnician[0].sid, L"S-1-5-21-7-1001");
    EXPECT_EQ(messages_, (std::vector<std::wstring>{L"INFO: Profile of a service account passed over: S-1-5-18 "
                                                    L"C:\\Windows\\system32\\config\\systemprofile"}));
    // SYSTEM's own profile lies in the Windows folder: it is the runner's, searched as today.
    auto asSystem = Read(list, L"C:\\Windows\\System32\\config\\systemprofile",
                         L"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming");
    // With SYSTEM running, the S-1-5-18 row is the runner's duplicate and the technician's row
    // becomes an ordinary second profile.
    ASSERT_EQ(asSystem.size(), 2u);
    EXPECT_EQ(asSystem[0].sid, L"S-1-5-18");
    // A profile list folder keeps the spelling of the registry, here in capitals, unlike hive
    // folders, which come back as the disk spells them.
    EXPECT_EQ(asSystem[1].folder, L"C:\\USERS\\TECH");
    // Pins the full text for a running user: folder, role, SID and roaming folder, the last two
    // gathered from the list and from APPDATA.
    EXPECT_EQ(ProfileSearchedLine(asSystem[0]),
              L"Profile searched: C:\\Windows\\System32\\config\\systemprofile (running user, S-1-5-18), roaming data: "
              L"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Roaming");
}

TEST_F(Profiles, AnUnreadableListOrEntryIsSaidAndPassedOver) {
    Dir(L"C:\\Users\\alice");
    // "!denied" belongs to the section above it, so S-1-5-21-1 cannot be read. The second row
    // names the same folder and must still bring it in: an entry that failed may not count as
    // having claimed C:\Users\alice.
    auto entry = Read(Row("S-1-5-21-1", "REG_SZ", "C:\\Users\\alice") + "!denied\n" +
                      Row("S-1-5-21-2", "REG_SZ", "C:\\Users\\alice"));
    ASSERT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry[1].sid, L"S-1-5-21-2");
    // 0005 is the Windows error for access denied.
    EXPECT_EQ(messages_, (std::vector<std::wstring>{
                             L"WARNING: Profile passed over, its entry cannot be read: S-1-5-21-1 error=0005"}));
    // Here the refusal sits on the list key itself, so even the readable row below it is not
    // reached and the runner's profile is what remains.
    auto list = Read("[" + std::string(kList) + "]\n!denied\n" + Row("S-1-5-21-2", "REG_SZ", "C:\\Users\\alice"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].running);
    EXPECT_EQ(messages_, (std::vector<std::wstring>{L"WARNING: The profile list could not be read, only the running "
                                                    L"user's profile is searched: error=0005"}));
}

// The Linux layer's SID of a uid; alice owns her redirect on D:.
const char kAlice[] = "S-1-5-21-0-0-0-1001";
// Must equal the last part of kAlice: a folder given to this uid has to come back as owned by that
// SID, or the redirects expected to be accepted would be refused.
constexpr uid_t kAliceUid = 1001;

// Shows where a listed user's roaming data is looked for. A usable AppData value in her loaded
// hive wins; a value that is missing or refused falls back to the default layout under her
// profile, and a refused one is logged as well.
TEST_F(Profiles, RoamingDataRows) {
    struct Case {
        const char* what;
        const char* hive;  // the hive's AppData value, "" when the hive is not loaded
        // Matters just for the default layout: 6 gives AppData\Roaming under the profile, 5 gives
        // Application Data.
        unsigned osMajor;
        const wchar_t* roaming;
        const wchar_t* line;  // a line the row logs, or none
    } cases[] = {
        {"hive loaded, redirected", "AppData=REG_SZ:D:\\Redirected\\alice", 6, L"D:\\Redirected\\alice", nullptr},
        {"hive loaded, the profile's own", "AppData=REG_EXPAND_SZ:%USERPROFILE%\\AppData\\Roaming", 6,
         L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        {"hive not loaded", "", 6, L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        {"hive not loaded, XP", "", 5, L"C:\\Users\\alice\\Application Data", nullptr},
        {"hive loaded without the value", "Desktop=REG_SZ:C:\\Users\\alice\\Desktop", 6,
         L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        // Nothing there to be hers: the default layout.
        {"redirected where nothing is", "AppData=REG_SZ:D:\\Gone\\alice", 6, L"C:\\Users\\alice\\AppData\\Roaming",
         L"WARNING: Roaming data folder passed over (a redirect that cannot be reached): S-1-5-21-0-0-0-1001 "
         L"'D:\\Gone\\alice'"},
        {"the runner's variable", "AppData=REG_EXPAND_SZ:%APPDATA%", 6, L"C:\\Users\\alice\\AppData\\Roaming",
         L"WARNING: Roaming data folder passed over (cannot be expanded): S-1-5-21-0-0-0-1001 '%APPDATA%'"},
        {"planted drive root", "AppData=REG_SZ:C:\\", 6, L"C:\\Users\\alice\\AppData\\Roaming",
         L"WARNING: Roaming data folder passed over (a drive root): S-1-5-21-0-0-0-1001 'C:\\'"},
    };
    Dir(L"C:\\Users\\alice\\AppData\\Roaming");
    Dir(L"D:\\Redirected\\alice");
    // A redirect outside her profile is accepted only from a folder she owns. Changing the owner
    // normally needs root rights on Linux, so the test stops here without them.
    ASSERT_EQ(lchown(Host(L"D:\\Redirected\\alice").c_str(), kAliceUid, kAliceUid), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string registry = Row(kAlice, "REG_SZ", "C:\\Users\\alice");
        // An empty hive adds no HKEY_USERS section, which is what makes it not loaded. A hive
        // holding just Desktop is loaded all the same, though it says nothing about AppData.
        if (*c.hive) registry += "[HKEY_USERS\\" + std::string(kAlice) + kShellFolders + c.hive + "\n";
        auto profiles = Read(registry, L"C:\\Users\\tech", L"C:\\Users\\tech\\AppData\\Roaming", c.osMajor);
        ASSERT_EQ(profiles.size(), 2u);
        // The default is returned without needing to exist: the XP row expects
        // C:\Users\alice\Application Data, which this test does not create.
        EXPECT_EQ(profiles[1].roaming, c.roaming);
        EXPECT_EQ(profiles[1].hiveLoaded, *c.hive != 0);
        // No NTUSER.DAT is made here, so a user whose hive is not loaded gives exactly one
        // "missing" line, while a loaded hive gives none because the file is not needed.
        EXPECT_EQ(missingHives_.size(), *c.hive ? 0u : 1u);
        // Compares the whole list, so a second warning for the same value would fail too.
        if (c.line) EXPECT_EQ(messages_, std::vector<std::wstring>{c.line});
        else EXPECT_TRUE(messages_.empty()) << script_host_test::Narrow(messages_.front());
    }
}

// A logged-off user's own NTUSER.DAT, read as a file: the same rules as her
// loaded hive, and a file that cannot be read is said with where she is searched.
TEST_F(Profiles, ALoggedOffUsersHiveFileRows) {
    // Backslashes are doubled twice: four in the source are two in the JSON, which reads as one in
    // the key path.
    const std::string folders = "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\User Shell Folders";
    struct Case {
        const char* what;
        std::string hive;  // the JSON of the hive's keys; "-" for a file of `bytes`
        std::string bytes;
        const wchar_t* roaming;
        // Says how the answer was reached, not whether the value was good: a hive that was read
        // but names a relative folder is still HiveFileRead. DefaultLayout is for a file that gave
        // nothing usable.
        FoldersFrom from;
        // True where her data may lie in a place that is not searched: a share, a drive that is
        // not there, or a hive that could not be read. A relative redirect or an absent value
        // leaves it false.
        bool unsearched;
        const wchar_t* line;  // the one line the row logs, or none
    } cases[] = {
        {"redirected to another drive", "{\"" + folders + "\": {\"AppData\": [\"REG_SZ\", \"D:\\\\Redirected\\\\lena\"]}}",
         "", L"D:\\Redirected\\lena", FoldersFrom::HiveFileRead, false, nullptr},
        {"the profile's own, expanded",
         "{\"" + folders + "\": {\"AppData\": [\"REG_EXPAND_SZ\", \"%USERPROFILE%\\\\Daten\"]}}", "",
         L"C:\\Users\\lena\\Daten", FoldersFrom::HiveFileRead, false, nullptr},
        {"no shell folders", "{\"Software\\\\Microsoft\": {}}", "", L"C:\\Users\\lena\\AppData\\Roaming",
         FoldersFrom::HiveFileRead, false, nullptr},
        {"a relative redirect", "{\"" + folders + "\": {\"AppData\": [\"REG_SZ\", \"Daten\\\\lena\"]}}", "",
         L"C:\\Users\\lena\\AppData\\Roaming", FoldersFrom::HiveFileRead, false,
         L"WARNING: Roaming data folder passed over (relative): S-1-5-21-0-0-0-1001 'Daten\\lena'"},
        {"a share", "{\"" + folders + "\": {\"AppData\": [\"REG_SZ\", \"\\\\\\\\srv\\\\home\\\\lena\"]}}", "",
         L"C:\\Users\\lena\\AppData\\Roaming", FoldersFrom::HiveFileRead, true,
         L"WARNING: Roaming data folder passed over (not on a local drive): S-1-5-21-0-0-0-1001 '\\\\srv\\home\\lena'"},
        {"a drive that is not there", "{\"" + folders + "\": {\"AppData\": [\"REG_SZ\", \"D:\\\\Gone\"]}}", "",
         L"C:\\Users\\lena\\AppData\\Roaming", FoldersFrom::HiveFileRead, true,
         L"WARNING: Roaming data folder passed over (a redirect that cannot be reached): S-1-5-21-0-0-0-1001 "
         L"'D:\\Gone'"},
        {"no Software key", "{\"Other\": {}}", "", L"C:\\Users\\lena\\AppData\\Roaming", FoldersFrom::DefaultLayout,
         true,
         L"WARNING: User hive not read (no Software key), its folders are searched at the default layout: "
         L"C:\\Users\\lena\\NTUSER.DAT"},
        {"empty", "-", "", L"C:\\Users\\lena\\AppData\\Roaming", FoldersFrom::DefaultLayout, true,
         L"WARNING: User hive not read (not a hive), its folders are searched at the default layout: "
         L"C:\\Users\\lena\\NTUSER.DAT"},
        {"not a hive", "-", std::string(9000, 'w'), L"C:\\Users\\lena\\AppData\\Roaming", FoldersFrom::DefaultLayout,
         true,
         L"WARNING: User hive not read (not a hive), its folders are searched at the default layout: "
         L"C:\\Users\\lena\\NTUSER.DAT"},
    };
    Dir(L"C:\\Users\\lena\\AppData\\Roaming");
    Dir(L"C:\\Users\\lena\\Daten");
    Dir(L"D:\\Redirected\\lena");
    // Needed for the first row, since D:\Redirected\lena lies outside the profile. Lena's row uses
    // kAlice as its SID, so the same uid fits.
    ASSERT_EQ(lchown(Host(L"D:\\Redirected\\lena").c_str(), kAliceUid, kAliceUid), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both branches write the same NTUSER.DAT, so a case replaces the file of the one before
        // it. Put writes raw bytes, which allows a file that is empty or is no hive at all.
        if (c.hive == "-")
            Put(L"C:\\Users\\lena\\NTUSER.DAT", c.bytes);
        else
            hive_files::MakeHive(Host(L"C:\\Users\\lena\\NTUSER.DAT"), c.hive);
        auto profiles = Read(Row(kAlice, "REG_SZ", "C:\\Users\\lena"));
        ASSERT_EQ(profiles.size(), 2u);
        EXPECT_EQ(profiles[1].roaming, c.roaming);
        EXPECT_EQ(profiles[1].from, c.from);
        // Reading the file does not make the hive loaded; the two sources stay distinct in the
        // result.
        EXPECT_FALSE(profiles[1].hiveLoaded);
        EXPECT_EQ(profiles[1].unsearched, c.unsearched);
        if (c.line) EXPECT_EQ(messages_, std::vector<std::wstring>{c.line});
        else EXPECT_TRUE(messages_.empty()) << script_host_test::Narrow(messages_.front());
        // The source is the last parenthesis of the line, so the search runs from the end; an
        // earlier one can hold other details, as it does for the running user.
        const std::wstring searched = ProfileSearchedLine(profiles[1]);
        EXPECT_EQ(searched.substr(searched.rfind(L" (")),
                  c.from == FoldersFrom::HiveFileRead ? L" (hive file read)" : L" (default layout)");
    }
    // Windows 2000 and XP cannot read a hive file: said, and the default layout searched.
    hive_files::MakeHive(Host(L"C:\\Users\\lena\\NTUSER.DAT"),
                         "{\"" + folders + "\": {\"AppData\": [\"REG_SZ\", \"D:\\\\Redirected\\\\lena\"]}}");
    // Two settings are needed for XP: the reported version 5.1 decides that the hive file cannot
    // be read, and the 5 passed to Read picks the Application Data layout.
    wincompat::SetVersion(5, 1, 2600, 1);
    auto xp = Read(Row(kAlice, "REG_SZ", "C:\\Users\\lena"), L"C:\\Users\\tech",
                   L"C:\\Users\\tech\\AppData\\Roaming", 5);
    // Set back before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise leave XP's version behind for later tests.
    wincompat::SetVersion(6, 2, 9200, 1);
    ASSERT_EQ(xp.size(), 2u);
    EXPECT_EQ(xp[1].roaming, L"C:\\Users\\lena\\Application Data");
    // The file holds a redirect to D: that could not be seen, so the profile is marked as not
    // fully searched even though a default folder was given.
    EXPECT_TRUE(xp[1].unsearched);
    EXPECT_EQ(messages_, std::vector<std::wstring>{L"WARNING: User hive not read (this Windows cannot read a hive "
                                                   L"file), its folders are searched at the default layout: "
                                                   L"C:\\Users\\lena\\NTUSER.DAT"});
    // A loaded hive is the user's word, whatever her file says.
    hive_files::MakeHive(Host(L"C:\\Users\\lena\\NTUSER.DAT"),
                         "{\"" + folders + "\": {\"AppData\": [\"REG_SZ\", \"D:\\\\Redirected\\\\lena\"]}}");
    // The loaded hive is an empty key with no shell folders. The result must then be the default
    // layout and not D:\Redirected\lena from the file, which shows that the file is not used to
    // fill gaps in a loaded hive.
    auto loaded = Read(Row(kAlice, "REG_SZ", "C:\\Users\\lena") + "[HKEY_USERS\\" + kAlice + "]\n");
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].from, FoldersFrom::HiveLoaded);
    EXPECT_EQ(loaded[1].roaming, L"C:\\Users\\lena\\AppData\\Roaming");
}

// Follows the other shell folder values of a loaded hive through Read: accepted ones are gathered
// in knownFolders, Startup has a field of its own, and a refused one is left out with a warning
// that names the value.
TEST_F(Profiles, AHivesKnownFoldersAreThatProfilesOwn) {
    Dir(L"C:\\Users\\alice\\Dokumente");
    Dir(L"D:\\Bilder");
    Dir(L"D:\\Fremd");
    // D:\Bilder is given to alice while D:\Fremd stays with the user running the test, so the two
    // redirects differ in nothing but their owner.
    ASSERT_EQ(lchown(Host(L"D:\\Bilder").c_str(), kAliceUid, kAliceUid), 0);
    auto profiles = Read(Row(kAlice, "REG_SZ", "C:\\Users\\alice") + "[HKEY_USERS\\" + kAlice + kShellFolders +
                         "Personal=REG_EXPAND_SZ:%USERPROFILE%\\dokumente\n" + "My Pictures=REG_SZ:D:\\Bilder\n" +
                         "My Music=REG_SZ:D:\\Fremd\n" + "Startup=REG_SZ:C:\\Users\\alice\\Dokumente\n");
    ASSERT_EQ(profiles.size(), 2u);
    // Each as its folder spells it; a folder someone else owns is not hers.
    EXPECT_EQ(profiles[1].knownFolders, (std::vector<std::wstring>{L"C:\\Users\\alice\\Dokumente", L"D:\\Bilder"}));
    // Startup names the same folder as Personal, yet knownFolders holds that folder once.
    EXPECT_EQ(profiles[1].startup, L"C:\\Users\\alice\\Dokumente");
    EXPECT_EQ(messages_, (std::vector<std::wstring>{L"WARNING: Hive folder passed over (not owned by "
                                                    L"S-1-5-21-0-0-0-1001), the profile's default used: "
                                                    L"S-1-5-21-0-0-0-1001 My Music='D:\\Fremd'"}));
}

// What a user's hive may name, each value as the worm would write it: only
// a folder of her own profile, or a redirect she owns.
TEST_F(Profiles, HiveValueRows) {
    // The folders are made so that a refusal comes from the rule under test and not from absence.
    // C:\Users\Default and D:\Nowhere are left out on purpose: the first is refused for lying
    // under the profiles folder without being a listed profile, the second for not being there.
    Dir(L"C:\\Users\\alice\\AppData\\Roaming");
    Dir(L"C:\\Users\\bob\\Documents");
    Dir(L"C:\\Users\\Public\\Documents");
    Dir(L"C:\\ProgramData\\Vendor");
    Dir(L"C:\\Windows\\System32");
    Dir(L"C:\\Program Files\\App");
    Dir(L"D:\\Redirected\\alice");
    Dir(L"D:\\Elsewhere");
    ASSERT_EQ(lchown(Host(L"D:\\Redirected\\alice").c_str(), kAliceUid, kAliceUid), 0);
    // Her own folder's name, but a link into the Windows folder; and a link on D: she owns.
    std::filesystem::create_directory_symlink(Host(L"C:\\Windows"), Host(L"C:\\Users\\alice\\AppData\\Sys"));
    // By its text this path lies under a folder alice owns, but it leads to C:\Windows. Checking
    // the spelled path alone would let it through, so links on the way have to be noticed.
    std::filesystem::create_directory_symlink(Host(L"C:\\Windows"), Host(L"D:\\Redirected\\alice\\Win"));
    MachineProfile alice;
    alice.folder = L"C:\\Users\\alice";
    alice.sid = L"S-1-5-21-0-0-0-1001";
    ProfilePlaces places = Places();
    places.programData = L"C:\\ProgramData";
    places.profilesFolder = L"C:\\Users";
    places.publicProfile = L"C:\\Users\\Public";
    // Alice's own folder is in the list as well, so the check for another profile's folder has to
    // leave out the profile being asked about.
    places.profileFolders = {L"C:\\Users\\alice", L"C:\\Users\\bob"};
    struct Case {
        const wchar_t* value;
        // Tells REG_EXPAND_SZ from REG_SZ: variables are to be replaced when it is true.
        bool expand;
        const wchar_t* folder;   // taken as this, or refused
        // The exact reason and not just its beginning; for a link it includes the path at which
        // the link was found.
        const wchar_t* refused;  // why
    } cases[] = {
        {L"%USERPROFILE%\\AppData\\Roaming", true, L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"c:\\users\\ALICE\\appdata\\roaming\\", false, L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"C:\\Users\\alice\\.\\AppData\\\\Roaming.", false, L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"\\\\?\\C:\\Users\\alice\\AppData\\Roaming", false, L"C:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"D:\\Redirected\\alice", false, L"D:\\Redirected\\alice", nullptr},
        {L"C:\\Users", false, nullptr, L"the folder that holds the profiles"},
        {L"C:\\Users\\", false, nullptr, L"the folder that holds the profiles"},
        {L"C:\\USERS\\.", false, nullptr, L"the folder that holds the profiles"},
        {L"C:\\Users\\Public", false, nullptr, L"the Public profile"},
        {L"C:\\Users\\alice\\..\\Public\\Documents", false, nullptr, L"the Public profile"},
        {L"C:\\ProgramData\\Vendor", false, nullptr, L"ProgramData"},
        {L"C:\\Users\\bob\\Documents", false, nullptr, L"another profile's folder"},
        {L"C:\\Users\\Default", false, nullptr, L"the folder that holds the profiles"},
        {L"C:\\\\Windows", false, nullptr, L"the Windows folder"},
        {L"C:\\Windows\\", false, nullptr, L"the Windows folder"},
        {L"C:\\windows. .", false, nullptr, L"the Windows folder"},
        {L"\\\\?\\C:\\WINDOWS\\system32", false, nullptr, L"the Windows folder"},
        {L"%SystemRoot%", true, nullptr, L"the Windows folder"},
        {L"C:\\Program Files\\App", false, nullptr, L"Program Files"},
        {L"C:\\", false, nullptr, L"a drive root"},
        {L"D:\\", false, nullptr, L"a drive root"},
        {L"C:\\Users\\alice\\AppData\\Sys", false, nullptr, L"a link on its way: C:\\Users\\alice\\AppData\\Sys"},
        {L"D:\\Redirected\\alice\\Win", false, nullptr, L"a link on its way: D:\\Redirected\\alice\\Win"},
        {L"D:\\Elsewhere", false, nullptr, L"not owned by S-1-5-21-0-0-0-1001"},
        {L"D:\\Nowhere", false, nullptr, L"a redirect that cannot be reached"},
        {L"\\\\server\\share\\alice", false, nullptr, L"not on a local drive"},
        {L"AppData\\Roaming", false, nullptr, L"relative"},
        {L"%APPDATA%", true, nullptr, L"cannot be expanded"},
        {L"", false, nullptr, L"empty"},
    };
    // Needed by the %SystemRoot% row. USERPROFILE is not set, because that name must stand for
    // alice.folder and not for the running user's.
    ScopedEnvironment root(L"SystemRoot", std::wstring(L"C:\\Windows"));
    for (const Case& c : cases) {
        SCOPED_TRACE(script_host_test::Narrow(c.value));
        const HiveFolder answer = UserHiveFolder(alice, c.value, c.expand, places);
        // Folder and reason exclude each other: an accepted value has an empty reason, a refused
        // one an empty folder.
        EXPECT_EQ(answer.folder, c.folder ? c.folder : L"");
        EXPECT_EQ(answer.refused, c.refused ? c.refused : L"");
    }
}

// A disk from another PC named to the Windows program (/windows:F:\\): its
// users' hives name its own letters. Drive C: here is the running PC's, with
// the same folders, so a value taken in the running PC's letters shows.
TEST_F(Profiles, AnOfflineWindowsHiveNamesItsOwnLettersMappedToItsFolder) {
    Map({"C=c", "D=d", "F=f"});
    for (const wchar_t* drive : {L"C:", L"F:"})
        for (const wchar_t* folder : {L"\\Users\\alice\\AppData\\Roaming", L"\\Users\\bob\\Documents",
                                      L"\\ProgramData\\Vendor", L"\\Windows\\System32"})
            Dir(std::wstring(drive) + folder);
    // Present and owned by alice on the running PC, so its refusal below can come only from the
    // letter: D: in the hive is a drive of the other PC.
    Dir(L"D:\\Redirected\\alice");
    ASSERT_EQ(lchown(Host(L"D:\\Redirected\\alice").c_str(), kAliceUid, kAliceUid), 0);
    OfflineWindows windows;
    // The disk's root as this program sees it. The system root and profiles folder below are in
    // the disk's own letters, so C:\Windows there is F:\Windows here.
    windows.folder = windows.hostRoot = L"F:\\";
    windows.systemRoot = L"C:\\Windows";
    windows.profilesFolder = L"C:\\Users";
    windows.osMajor = 10;
    windows.descriptors = true;
    SetOfflineWindows(&windows);
    // Declared after windows and so destroyed before it: the pointer is cleared while the object
    // still exists, also when a check leaves the test early.
    struct Restore {
        ~Restore() { SetOfflineWindows(nullptr); }
    } restore;
    // Has to come after SetOfflineWindows, as it then answers for the offline Windows. The three
    // checks below show its folders already turned into F: paths.
    ProfilePlaces places = ProfilePlaces::OfThisMachine();
    EXPECT_EQ(places.windir, L"F:\\Windows");
    EXPECT_EQ(places.profilesFolder, L"F:\\Users");
    EXPECT_EQ(places.programData, L"F:\\ProgramData");
    places.profileFolders = {L"F:\\Users\\alice", L"F:\\Users\\bob"};
    MachineProfile alice;
    // The profile folder is in this program's letters while hive values are in the other PC's, and
    // %USERPROFILE% must still end at F:\Users\alice.
    alice.folder = L"F:\\Users\\alice";
    alice.sid = L"S-1-5-21-0-0-0-1001";
    struct Case {
        const wchar_t* value;
        bool expand;
        const wchar_t* folder;   // taken as this, or refused
        const wchar_t* refused;  // why
    } cases[] = {
        {L"C:\\Users\\alice\\AppData\\Roaming", false, L"F:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"%USERPROFILE%\\AppData\\Roaming", true, L"F:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"%SystemDrive%\\Users\\alice\\AppData\\Roaming", true, L"F:\\Users\\alice\\AppData\\Roaming", nullptr},
        {L"\\\\?\\C:\\Users\\ALICE\\AppData\\\\Roaming\\", false, L"F:\\Users\\alice\\AppData\\Roaming", nullptr},
        // Made whole in its letters: no ".." climbs out of its C:, nor to another profile.
        {L"C:\\Users\\alice\\..\\bob\\Documents", false, nullptr, L"another profile's folder"},
        {L"C:\\Users\\alice\\..\\..\\..\\Windows", false, nullptr, L"the Windows folder"},
        {L"%SystemRoot%\\System32", true, nullptr, L"the Windows folder"},
        {L"C:\\ProgramData\\Vendor", false, nullptr, L"ProgramData"},
        {L"C:\\Users", false, nullptr, L"the folder that holds the profiles"},
        {L"C:\\", false, nullptr, L"a drive root"},
        // Its other drives are not given; F: there is not this program's F:.
        {L"D:\\Redirected\\alice", false, nullptr, L"not on a local drive"},
        {L"F:\\Users\\alice\\AppData\\Roaming", false, nullptr, L"not on a local drive"},
    };
    // Three ".." after C:\Users\alice go to C:\Users, then C:\, and stay there, so adding Windows
    // gives C:\Windows, which maps to F:\Windows and is refused. Were the letter mapped first and
    // the path resolved later, such a value could be judged against the wrong folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(script_host_test::Narrow(c.value));
        const HiveFolder answer = UserHiveFolder(alice, c.value, c.expand, places);
        EXPECT_EQ(answer.folder, c.folder ? c.folder : L"");
        EXPECT_EQ(answer.refused, c.refused ? c.refused : L"");
    }
}

// Variables that describe the running user, such as APPDATA or HOMEPATH, must fail and not expand:
// another user's value would otherwise lead to the runner's own folders. USERPROFILE is taken from
// the profile passed in, whatever the case of its name.
TEST_F(Profiles, ExpansionNeverUsesTheRunnersOwnFolders) {
    ScopedEnvironment drive(L"SystemDrive", std::wstring(L"C:"));
    struct Case {
        const wchar_t* text;
        // Empty for a profile list value, where the profile is what is being looked up;
        // USERPROFILE then has no meaning and expansion fails.
        const wchar_t* profile;
        const wchar_t* expanded;  // null: cannot be expanded
    } cases[] = {
        {L"%USERPROFILE%\\AppData\\Roaming", L"C:\\Users\\alice", L"C:\\Users\\alice\\AppData\\Roaming"},
        {L"%userprofile%\\x", L"C:\\Users\\bob", L"C:\\Users\\bob\\x"},
        {L"%SystemDrive%\\Users\\carl", L"", L"C:\\Users\\carl"},
        {L"%USERPROFILE%\\x", L"", nullptr},  // a profile list value has no profile to stand for
        {L"%APPDATA%", L"C:\\Users\\alice", nullptr},
        {L"%HOMEDRIVE%%HOMEPATH%", L"C:\\Users\\alice", nullptr},
        {L"50%", L"C:\\Users\\alice", nullptr},
    };
    for (const Case& c : cases) {
        std::wstring out;
        // A lone percent sign, as in "50%", also counts as a failure and is not passed through as
        // text. The output is looked at only after success.
        const bool ok = ExpandForProfile(c.text, c.profile, out);
        EXPECT_EQ(ok, c.expanded != nullptr) << script_host_test::Narrow(c.text);
        if (c.expanded) EXPECT_EQ(out, c.expanded);
    }
}

}  // namespace

namespace {

// Fixture for the privilege test, which needs a cleaner and a mapped C: but no profile list, so it
// leaves the registry alone.
class DebugPrivilege : public mapped_drives::MappedDrives {
protected:
    void SetUp() override {
        UseEmptyWindir();
        Map({"C=c"});
    }
    void TearDown() override {
        // The test ends with the privilege taken away, and that setting outlives the fixture; it
        // is given back here so later tests can open processes.
        wincompat::SetDebugPrivilegeHeld(true);
        MappedDrives::TearDown();
    }
};

// Another user's worm process opens only with SeDebugPrivilege: a token
// without it is said once, and the list is made all the same.
TEST_F(DebugPrivilege, ATokenWithoutItIsSaidOnce) {
    // Counted by equality further down, so this must be the complete message.
    const std::wstring warning = L"WARNING: SeDebugPrivilege could not be enabled: other users' processes may not be "
                                 L"opened";
    for (bool held : {true, false}) {
        wincompat::SetDebugPrivilegeHeld(held);
        // A new cleaner for each round; the two listings after it share that cleaner, so a warning
        // repeated by the second one would raise the count to 2.
        auto cleaner = NewCleaner();
        cleaner->Processes().FindWormProcesses();
        cleaner->Processes().FindWormProcesses();
        auto messages = CleanerMessages();
        // With the privilege held there must be no warning at all, which rules out one that is
        // logged regardless of the token.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), held ? 0 : 1) << held;
        // The log starts afresh for the second round, so its count covers that round's lines
        // alone.
        std::filesystem::remove(tmp_.path() / "run.log");
        ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    }
}

}  // namespace
