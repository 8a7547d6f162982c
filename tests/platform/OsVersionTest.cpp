/*
 * Checks that ClassifyWindowsVersion turns version numbers and product type into one code, both
 * returned and stored in the struct it is given.
 */
#include <gtest/gtest.h>

#include "platform/OsVersion.h"

namespace {

TEST(ClassifyWindowsVersionTest, VersionTable) {
    // In 5.0 and 5.2 server and workstation share a code; 6.0 to 6.2 split them, so 6.1 gives 64
    // or 128. Unlisted pairs such as 5.3 give 0.
    struct Case {
        DWORD major, minor;
        BYTE productType;
        uint32_t code;
    } cases[] = {
        {5, 0, VER_NT_WORKSTATION, 1},    {5, 0, VER_NT_SERVER, 1},        {5, 1, VER_NT_WORKSTATION, 2},
        {5, 2, VER_NT_SERVER, 4},         {5, 2, VER_NT_WORKSTATION, 4},   {6, 0, VER_NT_WORKSTATION, 16},
        {6, 0, VER_NT_SERVER, 32},        {6, 0, VER_NT_DOMAIN_CONTROLLER, 32},
        {6, 1, VER_NT_SERVER, 64},        {6, 1, VER_NT_WORKSTATION, 128}, {6, 2, VER_NT_SERVER, 256},
        {6, 2, VER_NT_WORKSTATION, 512},  {4, 0, VER_NT_WORKSTATION, 0},   {5, 3, VER_NT_WORKSTATION, 0},
        {6, 3, VER_NT_WORKSTATION, 0},    {10, 0, VER_NT_WORKSTATION, 0},  {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        OsVersionInfo v{};
        v.info.dwMajorVersion = c.major;
        v.info.dwMinorVersion = c.minor;
        v.info.wProductType = c.productType;
        // Matches no row, so a call that leaves the field alone fails even where 0 is expected.
        v.versionCode = 12345;
        EXPECT_EQ(ClassifyWindowsVersion(v), c.code) << c.major << "." << c.minor << " type " << int(c.productType);
        EXPECT_EQ(v.versionCode, c.code);
    }
}

}  // namespace
