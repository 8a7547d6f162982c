// Deleting a kept file through its own handle inside held folders: only the
// bytes kept for that path go, never through a link, and what stands
// outside the folder is never touched.
#include <algorithm>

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

}  // namespace
}  // namespace mapped_drives
