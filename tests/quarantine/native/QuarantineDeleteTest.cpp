// Deleting a kept file through its own handle inside held folders: only the
// bytes kept for that path go, never through a link, and what stands
// outside the folder is never touched.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

#include "compat/fault.h"

#include "platform/HeldFolders.h"
#include "quarantine/QuarantineBatch.h"
#include "quarantine/QuarantineDelete.h"
#include "tests/support/MappedDrives.h"

namespace mapped_drives {
namespace {

class QuarantineDelete : public MappedDrives {
protected:
    void SetUp() override { UseEmptyWindir(); }
};

TEST_F(QuarantineDelete, OnlyTheKeptBytesGoAndNothingThroughALink) {
    const std::wstring file = L"E:\\Worm\\run.js";
    // How the place looks once the file is kept (the worm's turn between the keep and the delete).
    enum class Then { Same, OtherBytes, LinkAtName, FolderSwappedForLink, Gone, ReadOnlyHidden };
    struct Row {
        const char* what;
        Then then;
        KeptDelete result;
        bool fileGone;
    };
    const Row rows[] = {
        {"the kept file", Then::Same, KeptDelete::Deleted, true},
        {"the worm's read-only, hidden file, its attributes cleared", Then::ReadOnlyHidden, KeptDelete::Deleted, true},
        {"other bytes put in its place", Then::OtherBytes, KeptDelete::Refused, false},
        {"a link to a system file put at its name", Then::LinkAtName, KeptDelete::Refused, false},
        {"its folder swapped for a link to a system folder", Then::FolderSwappedForLink, KeptDelete::Refused, false},
        {"gone already", Then::Gone, KeptDelete::Missing, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Map({"E=e:removable"});
        const fs::path system = Outside() / "System32";
        fs::create_directories(system);
        testing_support::WriteBytes(system / "run.js", "the system's own");
        Put(file, "// the worm", row.then == Then::ReadOnlyHidden ? FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN : 0);
        QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
        ASSERT_TRUE(keeper.Keep(file, KeptKind::WormScript));
        const fs::path folder = Host(L"E:\\Worm");
        switch (row.then) {
        case Then::OtherBytes:
            testing_support::WriteBytes(folder / "run.js", "the user's own");
            break;
        case Then::LinkAtName:
            fs::remove(folder / "run.js");
            fs::create_symlink(system / "run.js", folder / "run.js");
            break;
        case Then::FolderSwappedForLink:
            fs::rename(folder, Host(L"E:\\Worm.away"));
            fs::create_directory_symlink(system, folder);
            break;
        case Then::Gone:
            fs::remove(folder / "run.js");
            break;
        default:
            break;
        }
        EXPECT_EQ(DeleteKeptFile(keeper, file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), row.result);
        EXPECT_EQ(testing_support::ReadBytes(system / "run.js"), "the system's own");
        if (row.then == Then::FolderSwappedForLink)
            EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\Worm.away\\run.js")), "// the worm");
        else
            EXPECT_EQ(!fs::exists(fs::symlink_status(folder / "run.js")), row.fileGone);
        // A refusal is named; nothing else says anything.
        const auto lines = Messages();
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
            return line.rfind(L"ERROR: Not deleted, ", 0) == 0 && line.size() > file.size() &&
                   line.compare(line.size() - file.size(), file.size(), file) == 0;
        });
        EXPECT_EQ(named, row.result == KeptDelete::Refused);
        Unmap();
    }
}

// A shortcut the walk opened in its held folder is kept from the bytes it
// read and deleted through that handle once its batch is durable: read again
// through the handle first, so bytes written in since (by another process,
// which no share mode stops here) keep it; a name that no longer is that file
// is never deleted, and a folder swapped for a link leads the delete nowhere.
TEST_F(QuarantineDelete, AFileHeldFromItsReadToItsDeleteGoesOnlyAsTheBytesKept) {
    const std::wstring file = L"E:\\Worm\\photo.jpg.lnk";
    enum class Then { Same, RewrittenInPlace, LinkAtName, FolderSwappedForLink };
    struct Row {
        const char* what;
        Then then;
        KeptDelete result;
    };
    const Row rows[] = {
        {"the file read", Then::Same, KeptDelete::Deleted},
        {"other bytes written into it", Then::RewrittenInPlace, KeptDelete::Refused},
        {"a link put at its name", Then::LinkAtName, KeptDelete::Missing},
        {"its folder swapped for a link", Then::FolderSwappedForLink, KeptDelete::Deleted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Map({"E=e:removable"});
        const fs::path system = Outside() / "System32";
        fs::create_directories(system);
        testing_support::WriteBytes(system / "photo.jpg.lnk", "the system's own");
        Put(file, "the worm's shortcut");
        // Named on the host before the layer holds them (it resolves a held folder by its handle).
        const fs::path folder = Host(L"E:\\Worm"), away = Host(L"E:\\") / "Worm.away";
        held::HeldWay way(L"E:\\", {L"Worm"});
        std::wstring why;
        ASSERT_EQ(way.Hold(false, &why), held::HeldWay::Step::Held) << ::testing::PrintToString(why);
        auto opened = std::make_unique<OpenedFile>();
        ASSERT_GE(held::OpenIn(way.Last(), L"photo.jpg.lnk", GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE,
                               FILE_SHARE_READ, held::kOpen, held::kNonDirectoryFile | held::kOpenReparsePoint,
                               &opened->handle),
                  0);
        ASSERT_TRUE(GetFileInformationByHandle(opened->handle, &opened->info));
        unsigned char bytes[64];
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(opened->handle, bytes, sizeof bytes, &got, nullptr));
        opened->bytes.assign(bytes, bytes + got);

        QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
        KeepAndDeleteBatch batch(keeper);
        ASSERT_TRUE(batch.Keep(file, KeptKind::WormShortcut, opened.get()));
        switch (row.then) {
        case Then::RewrittenInPlace:
            testing_support::WriteBytes(folder / "photo.jpg.lnk", "the user's own shortcut");
            break;
        case Then::LinkAtName:
            fs::rename(folder / "photo.jpg.lnk", folder / "moved.lnk");
            fs::create_symlink(system / "photo.jpg.lnk", folder / "photo.jpg.lnk");
            break;
        case Then::FolderSwappedForLink:
            fs::rename(folder, away);
            fs::create_directory_symlink(system, folder);
            break;
        default:
            break;
        }
        KeptDelete outcome = KeptDelete::Failed;
        bool kept = false;
        batch.Delete(file, 0, [&](const std::wstring&, bool k, KeptDelete o) { kept = k, outcome = o; },
                     std::move(opened));
        batch.Finish();
        EXPECT_TRUE(kept);
        EXPECT_EQ(outcome, row.result);
        EXPECT_EQ(keeper.keptNow(), 1);
        EXPECT_EQ(testing_support::ReadBytes(system / "photo.jpg.lnk"), "the system's own");
        switch (row.then) {
        case Then::Same:
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "photo.jpg.lnk")));
            break;
        case Then::RewrittenInPlace:
            EXPECT_EQ(testing_support::ReadBytes(folder / "photo.jpg.lnk"), "the user's own shortcut");
            break;
        case Then::LinkAtName:
            EXPECT_EQ(testing_support::ReadBytes(folder / "moved.lnk"), "the worm's shortcut");
            break;
        case Then::FolderSwappedForLink:
            EXPECT_FALSE(fs::exists(away / "photo.jpg.lnk"));
            break;
        }
        Unmap();
    }
}

// A path the folders cannot be held along (as a share's) is opened by its
// path; other bytes than the kept ones at it stay there too.
TEST_F(QuarantineDelete, APathWithNoHeldWayStillLosesOnlyTheKeptBytes) {
    Map({"E=e:removable"});
    const std::wstring file = L"E:\\Worm\\.\\run.js";
    Put(L"E:\\Worm\\run.js", "// the worm");
    QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
    ASSERT_TRUE(keeper.Keep(file, KeptKind::WormScript));
    testing_support::WriteBytes(Host(L"E:\\Worm\\run.js"), "the user's own");
    EXPECT_EQ(DeleteKeptFile(keeper, file, 0), KeptDelete::Refused);
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\Worm\\run.js")), "the user's own");
}

// Held open by another program that lets no one delete it: not deleted now,
// so the caller may mark it for restart; nothing else changes.
TEST_F(QuarantineDelete, AFileHeldOpenIsLeftForTheCaller) {
    Map({"E=e:removable"});
    const std::wstring file = L"E:\\Worm\\host.exe";
    Put(file, "MZ copy");
    QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
    ASSERT_TRUE(keeper.Keep(file, KeptKind::ScriptHostCopy));
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DeleteKeptFile(keeper, file, 0), KeptDelete::Failed);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    CloseHandle(held);
    EXPECT_EQ(testing_support::ReadBytes(Host(file)), "MZ copy");
    EXPECT_EQ(DeleteKeptFile(keeper, file, 0), KeptDelete::Deleted);
    EXPECT_FALSE(fs::exists(Host(file)));
}

// The worm's script is another name of a system file (a hard link): the
// delete takes the worm's name, and what it cleared for that is the file's
// own again before the handle closes. Its other name keeps the attributes it
// had, in the store it had them in, and its mode.
TEST_F(QuarantineDelete, AHardLinkLeavesTheFilesOtherNameAsItWas) {
    struct Row {
        const char* what;
        const char* dosAttrib;  // the other name's user.DOSATTRIB, or none
        mode_t mode;
        DWORD clear;
    };
    const Row rows[] = {
        {"read-only, hidden, system and no write bits (a hosts file)", "0x7", 0444,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"read-only by its mode alone (a shadow file)", nullptr, 0400, FILE_ATTRIBUTE_READONLY},
        {"hidden, mode 0600", "0x2", 0600, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {"mode 0600, nothing to clear", nullptr, 0600, FILE_ATTRIBUTE_READONLY},
    };
    auto dosAttrib = [](const fs::path& path) {
        char text[64] = {};
        const ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", text, sizeof text - 1);
        return n < 0 ? std::string("none") : std::string(text, size_t(n));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Map({"E=e:removable"});
        const std::wstring file = L"E:\\.Trashes\\123\\run.js";
        const fs::path system = Outside() / "etc";
        fs::create_directories(system);
        testing_support::WriteBytes(system / "hosts", "the system's own");
        if (row.dosAttrib)
            ASSERT_EQ(lsetxattr((system / "hosts").c_str(), "user.DOSATTRIB", row.dosAttrib,
                                std::char_traits<char>::length(row.dosAttrib), 0),
                      0);
        ASSERT_EQ(chmod((system / "hosts").c_str(), row.mode), 0);
        fs::create_directories(Host(file).parent_path());
        fs::create_hard_link(system / "hosts", Host(file));
        QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
        ASSERT_TRUE(keeper.Keep(file, KeptKind::WormScript));
        const std::string attributesBefore = dosAttrib(system / "hosts");

        EXPECT_EQ(DeleteKeptFile(keeper, file, row.clear), KeptDelete::Deleted);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Host(file))));
        struct stat st;
        ASSERT_EQ(lstat((system / "hosts").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(dosAttrib(system / "hosts"), attributesBefore);
        EXPECT_EQ(testing_support::ReadBytes(system / "hosts"), "the system's own");
        EXPECT_TRUE(Messages().empty() || Messages().back().rfind(L"WARNING: ", 0) != 0);
        chmod((system / "hosts").c_str(), 0644);
        Unmap();
    }
}

// Setting them back refused (the third handle call: clear, delete, set
// back): the name is gone all the same, and the log says what the other
// names now hold.
TEST_F(QuarantineDelete, AttributesThatCannotBeSetBackAreNamed) {
    Map({"E=e:removable"});
    const std::wstring file = L"E:\\.Trashes\\123\\run.js";
    const fs::path system = Outside() / "etc";
    fs::create_directories(system);
    testing_support::WriteBytes(system / "hosts", "the system's own");
    ASSERT_EQ(chmod((system / "hosts").c_str(), 0444), 0);
    fs::create_directories(Host(file).parent_path());
    fs::create_hard_link(system / "hosts", Host(file));
    QuarantineKeeper keeper(TestQuarantineRoot(), kCleanRun);
    ASSERT_TRUE(keeper.Keep(file, KeptKind::WormScript));
    wincompat::InjectFault("ZwSetInformationFile", 3, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    EXPECT_EQ(DeleteKeptFile(keeper, file, FILE_ATTRIBUTE_READONLY), KeptDelete::Deleted);
    wincompat::ClearFaults();
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(file))));
    const auto lines = Messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"WARNING: Deleted, but its other names keep the file with attributes 00000020 instead of "
                            L"00000021 (error 5): " +
                                file);
    chmod((system / "hosts").c_str(), 0644);
}

}  // namespace
}  // namespace mapped_drives
