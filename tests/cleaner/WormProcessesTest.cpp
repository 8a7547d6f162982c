// Which command lines name the worm's files, how they split into arguments,
// and which profile folders are never the worm's.
#include <gtest/gtest.h>

#include "cleaner/JsDrovikCleaner.h"
#include "platform/ProcessList.h"

namespace {

// A backslash is special only before a quote: \" gives a literal quote, while the two backslashes
// that end "c:\dir\\" give one and let the quote close the argument. Empty quotes make an empty
// argument, an empty line makes none.
TEST(WormProcesses, CommandLinesSplitAsTheRuntimeSplitsThem) {
    const struct {
        const wchar_t* line;
        std::vector<std::wstring> arguments;
    } cases[] = {
        {L"wscript.exe E:\\.Trashes\\123\\abc.js", {L"wscript.exe", L"E:\\.Trashes\\123\\abc.js"}},
        {L"\"C:\\Program Files\\x.exe\"  \"E:\\.Trashes\\123\\a b.js\"", {L"C:\\Program Files\\x.exe", L"E:\\.Trashes\\123\\a b.js"}},
        {L"a \"\" b", {L"a", L"", L"b"}},
        {L"a \\\"quoted\\\" c:\\dir\\", {L"a", L"\"quoted\"", L"c:\\dir\\"}},
        {L"a \"c:\\dir\\\\\" b", {L"a", L"c:\\dir\\", L"b"}},
        {L"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << c.line;
}

TEST(WormProcesses, CommandLineNamesAWormFile) {
    // The closing backslash matters: a path must go on past it to count as a file inside, so the
    // bare directory name does not match.
    const std::set<std::wstring> recorded = {L"C:\\Users\\u\\WinSvc\\"};
    const struct {
        const wchar_t* line;
        bool worm;
    } cases[] = {
        {L"\"C:\\Windows\\system32\\wscript.exe\" E:\\.Trashes\\123\\abc.js", true},
        {L"wscript.exe \"F:\\.Trashes\\007\\x_1.js\"", true},
        {L"wscript.exe  .Trashes\\123\\abcdef.js", true},       // as the worm's shortcut starts it
        {L"wscript.exe .Trashes\\abc\\abcdef.js", false},
        {L"wscript.exe c:\\users\\U\\winsvc\\run.js", true},     // inside a recorded directory, any case
        {L"wscript.exe C:\\Users\\u\\WinSvc", false},            // the directory itself is no file in it
        {L"wscript.exe C:\\Users\\u\\Documents\\job.js", false},
        {L"E:\\.Trashes\\123\\abc.js", false},                   // only arguments count, not the program
        {L"notepad.exe E:\\notes.txt", false},
    };
    // A script under .Trashes counts with or without a drive, but its folder must be numeric: 123
    // and 007 match, abc does not.
    for (const auto& c : cases) EXPECT_EQ(CommandLineNamesWormFile(c.line, recorded), c.worm) << c.line;
}

TEST(WormProcesses, KnownFoldersOfTheProfileAreNeverTheWorms) {
    // Lower-case "desktop" shows that case is ignored, and the last path covers the older profile
    // layout.
    for (const wchar_t* folder : {L"C:\\Users\\u\\Documents\\", L"C:\\Users\\u\\desktop\\", L"C:\\Users\\u\\AppData\\",
                                  L"C:\\Users\\u\\AppData\\Roaming\\Microsoft\\", L"C:\\Users\\u\\Saved Games\\",
                                  L"C:\\Users\\u\\OneDrive\\", L"C:\\Documents and Settings\\u\\My Documents\\"})
        EXPECT_TRUE(IsKnownProfileFolder(folder)) << folder;
    // Names must match whole: Documents2 and MyDocs only resemble known folders, and lying below
    // AppData is not enough. WinSvc has to stay unknown, as the test above uses it as a recorded
    // worm directory.
    for (const wchar_t* folder : {L"C:\\Users\\u\\WinSvc\\", L"C:\\Users\\u\\AppData\\Roaming\\Documents2\\",
                                  L"C:\\Users\\u\\MyDocs\\"})
        EXPECT_FALSE(IsKnownProfileFolder(folder)) << folder;
}

}  // namespace
