// The drive letters' answer, which the sweep uses where the mount path query
// is missing, against Windows' own mount path query. The Linux layer's side
// is held to the same sweep by the Windows 2000 test of the native suite.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cleaner/JsDrovikCleaner.h"

namespace {

// Each volume's mount paths that are drive roots, as the system lists them.
std::vector<DriveLetterVolume> FromMountPathQuery() {
    std::vector<DriveLetterVolume> roots;
    wchar_t volume[MAX_PATH] = {};
    HANDLE search = FindFirstVolumeW(volume, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) return roots;
    do {
        wchar_t list[4096] = {};
        DWORD length = 0;
        if (!GetVolumePathNamesForVolumeNameW(volume, list, 4096, &length)) continue;
        for (const wchar_t* path = list; *path; path += wcslen(path) + 1)
            if (wcslen(path) == 3 && path[1] == L':' && path[2] == L'\\') roots.push_back({volume, path});
    } while (FindNextVolumeW(search, volume, MAX_PATH));
    FindVolumeClose(search);
    return roots;
}

TEST(DriveLetterVolumes, NameTheSameVolumeForEveryDriveRootAsTheMountPathQuery) {
    auto expected = FromMountPathQuery();
    ASSERT_FALSE(expected.empty()) << "no volume is mounted at a drive letter here";
    auto found = DriveLetterVolumes();
    std::set<std::wstring> seen;
    for (const auto& entry : found) {
        EXPECT_TRUE(seen.insert(entry.root).second) << "letter listed twice";
        ASSERT_EQ(entry.root.size(), 3u);
    }
    for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].root, found[i].root) << "not in letter order";
    for (const auto& root : expected) {
        bool match = false;
        for (const auto& entry : found) match = match || (entry.root == root.root && entry.volume == root.volume);
        EXPECT_TRUE(match) << "the letters do not give " << testing::PrintToString(root.root);
    }
}

}  // namespace
#endif
