// The one translation between an offline Windows' letters and the folder
// given for its C:, on both hosts: the Windows program names that folder
// (F:\), the Linux layer maps C: itself (no root: the identity).
#include <gtest/gtest.h>

#include "platform/OfflineWindows.h"

namespace {

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

struct Row {
    const wchar_t* root;
    const wchar_t* offline;
    const wchar_t* host;  // null: not mapped, never followed
};

TEST(OfflineToHostTest, ItsDriveCIsTheFolderGivenAndNothingElse) {
    const Row rows[] = {
        {L"F:\\", L"C:\\Users\\anna\\NTUSER.DAT", L"F:\\Users\\anna\\NTUSER.DAT"},
        {L"F:\\", L"c:\\WINDOWS\\System32\\config\\SOFTWARE", L"F:\\WINDOWS\\System32\\config\\SOFTWARE"},
        {L"F:\\", L"C:\\", L"F:\\"},
        {L"F:\\", L"C:", L"F:\\"},
        {L"E:\\Disks\\pc2", L"C:\\Users\\ben", L"E:\\Disks\\pc2\\Users\\ben"},
        {L"E:\\Disks\\pc2\\", L"C:\\ProgramData\\DrovikCleaner", L"E:\\Disks\\pc2\\ProgramData\\DrovikCleaner"},
        // Its other letters are not given: no path there is followed.
        {L"F:\\", L"D:\\Users\\dora", nullptr},
        {L"F:\\", L"F:\\Users\\anna", nullptr},
        {L"F:\\", L"\\\\server\\share\\anna", nullptr},
        {L"F:\\", L"\\\\?\\C:\\Users\\anna", nullptr},
        {L"F:\\", L"Users\\anna", nullptr},
        {L"F:\\", L"C:Users\\anna", nullptr},
        {L"F:\\", L"", nullptr},
        // Nothing climbs out of the folder given.
        {L"E:\\Disks\\pc2", L"C:\\..\\pc1\\Users", nullptr},
        {L"E:\\Disks\\pc2", L"C:\\Users/../../pc1", nullptr},
        // Names that only start with dots are names.
        {L"F:\\", L"C:\\Users\\..anna\\...", L"F:\\Users\\..anna\\..."},
        // No root: the Linux layer maps C: itself, every path is its own.
        {L"", L"C:\\Users\\anna", L"C:\\Users\\anna"},
        {L"", L"D:\\Users\\dora", L"D:\\Users\\dora"},
    };
    for (const Row& row : rows) {
        std::wstring host = L"untouched";
        const bool mapped = OfflineToHost(row.root, row.offline, &host);
        EXPECT_EQ(mapped, row.host != nullptr) << Narrow(row.root) << " " << Narrow(row.offline);
        EXPECT_EQ(host, row.host ? row.host : L"untouched") << Narrow(row.offline);
    }
}

TEST(HostToOfflineTest, AManifestNamesItsOwnLetters) {
    const Row rows[] = {
        {L"F:\\", L"C:\\Users\\anna\\AppData\\Roaming\\WinSvc\\a.js",
         L"F:\\Users\\anna\\AppData\\Roaming\\WinSvc\\a.js"},
        {L"F:\\", L"C:\\USERS\\anna", L"f:\\USERS\\anna"},  // its own spelling kept
        {L"F:\\", L"C:\\", L"F:\\"},
        {L"E:\\Disks\\pc2\\", L"C:\\Photos\\cat.jpg", L"E:\\Disks\\pc2\\Photos\\cat.jpg"},
        {L"E:\\Disks\\pc2", L"C:\\", L"E:\\Disks\\pc2"},
        {L"", L"C:\\Users\\anna", L"C:\\Users\\anna"},
    };
    for (const Row& row : rows) {
        std::wstring offline;
        EXPECT_TRUE(HostToOffline(row.root, row.host, &offline)) << Narrow(row.host);
        EXPECT_EQ(offline, row.offline) << Narrow(row.host);
        // Back again: the same file.
        std::wstring host;
        ASSERT_TRUE(OfflineToHost(row.root, offline, &host));
        EXPECT_TRUE(HostToOffline(row.root, host, &offline));
        EXPECT_EQ(offline, row.offline);
    }
    // Outside the folder given: no path of that Windows at all.
    for (const wchar_t* outside : {L"C:\\Users\\anna", L"E:\\Disks\\pc2b\\Users", L"E:\\Disks", L"G:\\Photos",
                                   L"E:\\Disks\\pc2\\..\\pc1\\Users"}) {
        std::wstring offline = L"untouched";
        EXPECT_FALSE(HostToOffline(L"E:\\Disks\\pc2", outside, &offline)) << Narrow(outside);
        EXPECT_EQ(offline, L"untouched");
    }
}

}  // namespace
