// Moving a hidden item back to where its shortcut stands, on a mapped drive.
#include "tests/support/MappedDrives.h"

namespace mapped_drives {
namespace {

// Checks that RestoreShortcutTarget moves an item hidden under .Trashes back to the path its
// shortcut stands for, then deletes the shortcut. Each test lays out drive E:, calls the function
// on one shortcut path, and compares attributes, bytes and logged messages. The return value and
// the shortcut's fate are separate results: a refused move still returns true but leaves the
// shortcut, while a path without a name or an undeletable shortcut returns false. Paths on E: go
// through the mapping, and Host gives the real path for direct file access.
class Restore : public MappedDrives {
protected:
    // Runs before each test body, so E: paths work at once; a test that needs a fresh drive midway
    // must unmap and map again itself.
    void SetUp() override { Map({"E=e:removable"}); }
};

TEST_F(Restore, HiddenDirectoryComesBackVisibleAndShortcutGoes) {
    Infect(L"E:\\");
    EXPECT_TRUE(RestoreShortcutTarget(L"E:\\Photos.lnk"));
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\Photos\\cat.jpg")), "meow");
    DWORD attributes = Attributes(L"E:\\Photos");
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Both bits must be off: a folder that came back still hidden would stay out of the user's
    // sight.
    EXPECT_FALSE(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)) << attributes;
    // INVALID_FILE_ATTRIBUTES here means that nothing stands at the path, so the folder was moved
    // and not copied.
    EXPECT_EQ(Attributes(L"E:\\.Trashes\\Photos"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Attributes(L"E:\\Photos.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages(),
              (std::vector<std::wstring>{L"INFO: Processing file: 'E:\\Photos.lnk'",
                                         L"INFO: Cleaning: 'E:\\.Trashes\\Photos' with the: 'E:\\Photos'"}));
}

// A file keeps its attributes; an item below a folder comes back below it.
TEST_F(Restore, NestedFileKeepsItsAttributes) {
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
    Put(L"E:\\.Trashes\\work\\plan.docx", "plan", FILE_ATTRIBUTE_HIDDEN);
    // Dropping .lnk from E:\work\plan.docx.lnk gives the target E:\work\plan.docx; putting
    // .Trashes after the drive root gives the source E:\.Trashes\work\plan.docx.
    Put(L"E:\\work\\plan.docx.lnk", worm_fixture::WormShortcut());
    EXPECT_TRUE(RestoreShortcutTarget(L"E:\\work\\plan.docx.lnk"));
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\work\\plan.docx")), "plan");
    EXPECT_TRUE(Attributes(L"E:\\work\\plan.docx") & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(Attributes(L"E:\\work\\plan.docx.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages()[1], L"INFO: Cleaning: 'E:\\.Trashes\\work\\plan.docx' with the: 'E:\\work\\plan.docx'");
}

// With no item left to name, the shortcut is simply deleted and the call succeeds. No "Cleaning"
// line appears, as that line goes with an attempted move.
TEST_F(Restore, MissingHiddenItemStillDeletesShortcut) {
    Dir(L"E:\\.Trashes");
    Put(L"E:\\Gone.lnk", worm_fixture::WormShortcut());
    EXPECT_TRUE(RestoreShortcutTarget(L"E:\\Gone.lnk"));
    EXPECT_EQ(Attributes(L"E:\\Gone.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages(), std::vector<std::wstring>{L"INFO: Processing file: 'E:\\Gone.lnk'"});
}

TEST_F(Restore, ExistingTargetIsNeverOverwritten) {
    Infect(L"E:\\");
    // Occupies the target name with different bytes before the call, so an overwrite would show in
    // the content read back.
    Put(L"E:\\plan.docx", "the user's newer plan");
    // True although the move fails: the KWTDBF02 line and the remaining shortcut are what tell of
    // it.
    EXPECT_TRUE(RestoreShortcutTarget(L"E:\\plan.docx.lnk"));
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\plan.docx")), "the user's newer plan");
    EXPECT_EQ(testing_support::ReadBytes(Host(L"E:\\.Trashes\\plan.docx")), "plan");
    // The shortcut still claims the item left in .Trashes.
    EXPECT_NE(Attributes(L"E:\\plan.docx.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages(),
              (std::vector<std::wstring>{L"INFO: Processing file: 'E:\\plan.docx.lnk'",
                                         L"INFO: Cleaning: 'E:\\.Trashes\\plan.docx' with the: 'E:\\plan.docx'",
                                         L"ERROR: KWTDBF02: a='E:\\.Trashes\\plan.docx', b='E:\\plan.docx'"}));
}

TEST_F(Restore, UndeletableShortcutFails) {
    Infect(L"E:\\");
    // Windows refuses to delete a read-only file, so the move succeeds and only the last step,
    // deleting the shortcut, fails.
    ASSERT_TRUE(SetFileAttributesW(L"E:\\Photos.lnk", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(RestoreShortcutTarget(L"E:\\Photos.lnk"));
    EXPECT_TRUE(Attributes(L"E:\\Photos") & FILE_ATTRIBUTE_DIRECTORY);  // the item came back all the same
    EXPECT_NE(Attributes(L"E:\\Photos.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages().back(), L"ERROR: KWTDBF03: E:\\Photos.lnk");
}

// The first path has no .lnk to drop, and the second has no backslash after the drive. Each is
// logged as being processed before it is refused with KWTDBF01.
TEST_F(Restore, PathWithoutNameIsRefusedUntouched) {
    Put(L"E:\\x.lnk", worm_fixture::WormShortcut());
    EXPECT_FALSE(RestoreShortcutTarget(L"E:\\noextension"));
    EXPECT_FALSE(RestoreShortcutTarget(L"E:.lnk"));
    EXPECT_EQ(Messages(), (std::vector<std::wstring>{L"INFO: Processing file: 'E:\\noextension'",
                                                     L"ERROR: KWTDBF01: E:\\noextension",
                                                     L"INFO: Processing file: 'E:.lnk'", L"ERROR: KWTDBF01: E:.lnk"}));
}

// A shortcut named only ".lnk" names no item: .Trashes itself is not moved,
// and the drive root keeps its attributes.
TEST_F(Restore, BareExtensionMovesNothing) {
    // Dropping .lnk from E:\.lnk leaves just E:\, whose counterpart is .Trashes itself. Restoring
    // that as a folder would clear its hidden bit, so the bit still being set shows that it was
    // not handled as an item.
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
    Put(L"E:\\.lnk", worm_fixture::WormShortcut());
    EXPECT_TRUE(RestoreShortcutTarget(L"E:\\.lnk"));
    EXPECT_TRUE(Attributes(L"E:\\.Trashes") & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(Attributes(L"E:\\.lnk"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages(), std::vector<std::wstring>{L"INFO: Processing file: 'E:\\.lnk'"});
}

// A link inside .Trashes leads off the drive: nothing is moved through it.
TEST_F(Restore, NoMoveThroughLinkInsideTrashes) {
    Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
    fs::create_directories(Outside());
    testing_support::WriteBytes(Outside() / "plan.docx", "elsewhere");
    // The linked folder really holds a plan.docx, so a move that followed the link would find its
    // source and succeed; the refusal cannot come from a missing file.
    fs::create_directory_symlink(Outside(), Host(L"E:\\.Trashes") / "work");
    Put(L"E:\\work\\plan.docx.lnk", worm_fixture::WormShortcut());
    auto before = Snapshot(Outside());
    EXPECT_TRUE(RestoreShortcutTarget(L"E:\\work\\plan.docx.lnk"));
    EXPECT_EQ(Snapshot(Outside()), before);
    EXPECT_EQ(Attributes(L"E:\\work\\plan.docx"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Messages().back(), L"ERROR: KWTDBF02: a='E:\\.Trashes\\work\\plan.docx', b='E:\\work\\plan.docx'");
}

// The hidden item is itself a link (to a folder or a file off the drive):
// neither it nor what it leads to is moved or changed, and its shortcut stays
// to name it. The walk may go on.
TEST_F(Restore, HiddenItemThatIsALinkIsNotTouched) {
    for (bool directory : {true, false}) {
        SCOPED_TRACE(directory ? "directory link" : "file link");
        Dir(L"E:\\.Trashes", FILE_ATTRIBUTE_HIDDEN);
        fs::create_directories(Outside() / "target");
        testing_support::WriteBytes(Outside() / "target" / "x.txt", "outside");
        testing_support::WriteBytes(Outside() / "file.txt", "outside");
        // Gives the link targets the two bits that a restored folder loses, so a change made
        // through the link would have something to clear.
        for (const fs::path& p : {Outside() / "target", Outside() / "file.txt"})
            ASSERT_TRUE(SetFileAttributesW(testing_support::WinPath(p).c_str(),
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
        if (directory)
            fs::create_directory_symlink(Outside() / "target", Host(L"E:\\.Trashes\\Photos"));
        else
            fs::create_symlink(Outside() / "file.txt", Host(L"E:\\.Trashes\\Photos"));
        Put(L"E:\\Photos.lnk", worm_fixture::WormShortcut());
        auto before = Snapshot(Outside());
        // Starts as Moved so that Left can only have been set by the call.
        RestoreOutcome outcome = RestoreOutcome::Moved;
        EXPECT_TRUE(RestoreShortcutTarget(L"E:\\Photos.lnk", &outcome));
        EXPECT_EQ(outcome, RestoreOutcome::Left);
        EXPECT_EQ(Snapshot(Outside()), before);
        EXPECT_TRUE(fs::is_symlink(Host(L"E:\\.Trashes\\Photos")));
        // symlink_status looks at the link itself, whereas a plain exists follows it; a link moved
        // here would be found even if it led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Host(L"E:\\Photos"))));
        EXPECT_NE(Attributes(L"E:\\Photos.lnk"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(Messages(), (std::vector<std::wstring>{
                                  L"INFO: Processing file: 'E:\\Photos.lnk'",
                                  L"ERROR: KWTDBF02: a='E:\\.Trashes\\Photos', b='E:\\Photos'"}));
        // Both rounds use the same names, and creating a link fails where one already stands, so
        // the drive is mapped afresh in between.
        Unmap();
        Map({"E=e:removable"});
    }
}

}  // namespace
}  // namespace mapped_drives
