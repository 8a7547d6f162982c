// Hive files read through the one Win32 way (RegLoadAppKeyW, then the usual
// key calls), which the Linux layer answers with libhivex.
#include "platform/HiveFile.h"

#include "compat/testing.h"
#include "tests/cleaner/ScriptHostFixture.h"
#include "tests/support/HiveFiles.h"
#include "tests/support/MappedDrives.h"

namespace {

// The separators are escaped twice: the compiler leaves two backslashes, and the JSON text this is
// spliced into reads those two as one. The lookups below pass their paths straight to the registry
// calls, so they need single separators.
const char kList[] = "Microsoft\\\\Windows NT\\\\CurrentVersion\\\\ProfileList";

class HiveFileRead : public mapped_drives::MappedDrives {
protected:
    void SetUp() override { Map({"C=c"}); }
    void TearDown() override {
        // The last test here sets the version to 5.1 and then 6.0. The setting outlives the
        // fixture, so without this reset later tests in the process would run as an older Windows.
        wincompat::SetVersion(6, 2, 9200, 1);
        MappedDrives::TearDown();
    }
    // A SOFTWARE hive naming two profiles, one by each string type, and a number.
    void MakeSoftware(const std::wstring& win) {
        hive_files::MakeHive(Host(win), std::string("{\"") + kList + "\\\\S-1-5-21-1\": {\"ProfileImagePath\": "
                                            "[\"REG_SZ\", \"C:\\\\Users\\\\lena\"], \"Flags\": [\"REG_DWORD\", \"7\"]}, \"" +
                                            kList + "\\\\S-1-5-21-2\": {\"ProfileImagePath\": [\"REG_EXPAND_SZ\", "
                                                    "\"%SystemDrive%\\\\Users\\\\m\\u00e4rta\"]}}");
    }
    // The size offered is one character less than the zeroed buffer, 259 of 260, so the text ends
    // in a zero even if the stored data has none. A value that is not there is expected to give an
    // empty string.
    static std::wstring Text(HKEY key, const wchar_t* name, DWORD* type, LSTATUS* status) {
        wchar_t buffer[MAX_PATH] = {};
        DWORD size = sizeof(buffer) - sizeof(wchar_t);
        *status = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
        return buffer;
    }
};

TEST_F(HiveFileRead, ValuesAndKeysOfAHiveFile) {
    MakeSoftware(L"C:\\Windows\\System32\\config\\SOFTWARE");
    HiveFile hive;
    ASSERT_EQ(hive.Open(L"C:\\Windows\\System32\\config\\SOFTWARE"), ERROR_SUCCESS);
    HKEY list = nullptr;
    // Names are compared without regard to case, as in a loaded hive.
    ASSERT_EQ(RegOpenKeyExW(hive.Root(), L"microsoft\\WINDOWS NT\\CurrentVersion\\ProfileList", 0, KEY_READ, &list),
              ERROR_SUCCESS);
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        // The length goes in as room in characters and comes back as the length of the name, so it
        // is set anew on each pass. Carried over from "S-1-5-21-1" it would be 10, too little for
        // the next name and its terminator.
        DWORD length = 64;
        LSTATUS status = RegEnumKeyExW(list, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"S-1-5-21-1", L"S-1-5-21-2"}));
    // A null value marks a key that must be missing, and the status is then that of opening the
    // key. In the other rows the key must open, and the status is that of the value query.
    struct Row {
        const wchar_t* key;
        const wchar_t* value;
        LSTATUS status;
        DWORD type;
        const wchar_t* text;
    } rows[] = {
        {L"S-1-5-21-1", L"ProfileImagePath", ERROR_SUCCESS, REG_SZ, L"C:\\Users\\lena"},
        {L"S-1-5-21-2", L"profileimagepath", ERROR_SUCCESS, REG_EXPAND_SZ, L"%SystemDrive%\\Users\\m\u00e4rta"},
        {L"S-1-5-21-2", L"Flags", ERROR_FILE_NOT_FOUND, 0, L""},
        {L"S-1-5-21-3", nullptr, ERROR_FILE_NOT_FOUND, 0, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(script_host_test::Narrow(row.key) + " " + (row.value ? script_host_test::Narrow(row.value) : ""));
        HKEY entry = nullptr;
        LSTATUS status = RegOpenKeyExW(list, row.key, 0, KEY_QUERY_VALUE, &entry);
        if (!row.value) {
            EXPECT_EQ(status, row.status);
            continue;
        }
        ASSERT_EQ(status, ERROR_SUCCESS);
        DWORD type = 0;
        EXPECT_EQ(Text(entry, row.value, &type, &status), row.text);
        EXPECT_EQ(status, row.status);
        if (row.status == ERROR_SUCCESS) EXPECT_EQ(type, row.type);
        RegCloseKey(entry);
    }
    HKEY first = nullptr;
    ASSERT_EQ(RegOpenKeyExW(list, L"S-1-5-21-1", 0, KEY_QUERY_VALUE, &first), ERROR_SUCCESS);
    DWORD number = 0, size = sizeof number, type = 0;
    EXPECT_EQ(RegQueryValueExW(first, L"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::make_pair(type, number), std::make_pair(DWORD(REG_DWORD), DWORD(7)));
    // A buffer too small says how much is needed.
    wchar_t small[4];
    // The size counts bytes and still holds 4 from the number read above, so it is set again. The
    // path has 13 characters, and the size asked for includes the terminator: 14 characters, in
    // bytes.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(first, L"ProfileImagePath", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, (wcslen(L"C:\\Users\\lena") + 1) * sizeof(wchar_t));
    RegCloseKey(first);
    RegCloseKey(list);
}

TEST_F(HiveFileRead, AFileThatIsNoWholeHiveIsNotRead) {
    MakeSoftware(L"C:\\good");
    const std::string good = testing_support::ReadBytes(Host(L"C:\\good"));
    // The damaged files are made from one good hive, so each differs from it in a known way. The
    // base block takes 4096 bytes, so a cut at 2000 falls inside it. The checksum stands at 0x1FC,
    // and swapping its four bytes keeps the file's length.
    struct Row {
        const char* what;
        std::string bytes;  // the file's content; "-" for no file
        LSTATUS status;
    } rows[] = {
        {"missing", "-", ERROR_FILE_NOT_FOUND},
        {"empty", "", ERROR_BADDB},
        {"not a hive", std::string(16384, 'x'), ERROR_BADDB},
        {"truncated in its base block", good.substr(0, 2000), ERROR_BADDB},
        // libhivex opens what is left; its keys then cannot be read (below).
        {"truncated in its keys", good.substr(0, good.size() - 4096), ERROR_SUCCESS},
        {"a bad checksum", good.substr(0, 0x1FC) + "\xff\xff\xff\xff" + good.substr(0x200), ERROR_BADDB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.bytes != "-") Put(L"C:\\hive", row.bytes);
        HiveFile hive;
        EXPECT_EQ(hive.Open(L"C:\\hive"), row.status);
        // A successful open does not prove the hive whole: with its last 4096 bytes gone, the
        // damage shows when a key is opened.
        if (row.status == ERROR_SUCCESS) {
            HKEY list = nullptr;
            EXPECT_EQ(RegOpenKeyExW(hive.Root(), L"Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                                    KEY_READ, &list),
                      ERROR_BADDB);
        } else {
            EXPECT_EQ(hive.Root(), nullptr);
        }
        // Frees the name for the next row and for the folder made after the loop. The first row
        // has no file, and remove then simply returns false.
        std::filesystem::remove(Host(L"C:\\hive"));
    }
    // A folder where the file should be.
    Dir(L"C:\\hive");
    HiveFile folder;
    EXPECT_EQ(folder.Open(L"C:\\hive"), ERROR_BADDB);
}

TEST_F(HiveFileRead, WindowsWithoutPrivateHivesSaysSo) {
    MakeSoftware(L"C:\\SOFTWARE");
    // RegLoadAppKeyW came with Windows Vista, version 6.0. The same intact hive is therefore
    // refused under 5.1 and opened under 6.0, which shows that the version alone decides.
    wincompat::SetVersion(5, 1, 2600, 1);
    HiveFile xp;
    EXPECT_EQ(xp.Open(L"C:\\SOFTWARE"), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(HiveFileError(ERROR_PROC_NOT_FOUND), L"this Windows cannot read a hive file");
    wincompat::SetVersion(6, 0, 6002, 1);
    HiveFile vista;
    EXPECT_EQ(vista.Open(L"C:\\SOFTWARE"), ERROR_SUCCESS);
}

}  // namespace
