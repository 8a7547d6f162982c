// The drive media probe on either host.
#include <gtest/gtest.h>

#include "platform/NativeProbe.h"
#include "platform/PathServices.h"

namespace {

TEST(NativeProbe, OnlyDriveRootsAreProbed) {
    for (const wchar_t* path : {L"", L"1:\\", L"E:", L"E:\\dir\\", L"E:\\x", L"E:/", L"EE:\\", L":\\",
                                L"\\\\?\\Volume{6d1f7c2a-0000-4000-8000-000000000001}\\"})
        EXPECT_EQ(QueryDriveMediaType(path), -1) << ::testing::PrintToString(std::wstring(path));
}

#ifdef _WIN32
// Wherever these tests run, Windows sits on a fixed disk.
TEST(NativeProbe, SystemDriveIsFixedMedia) {
    std::wstring drive = GetEnvironmentVariableString(L"SYSTEMDRIVE");
    ASSERT_EQ(drive.size(), 2u);
    EXPECT_EQ(QueryDriveMediaType(drive + L"\\"), 3);
    drive[0] = wchar_t(towlower(drive[0]));
    EXPECT_EQ(QueryDriveMediaType(drive + L"\\"), 3);
}
#endif

}  // namespace
