// Drive letters mapped to directories of a temporary tree through the Linux
// Win32 layer, with a run log and infected-stick fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <map>

#include "cleaner/JsDrovikCleaner.h"
#include "compat/fault.h"
#include "compat/testing.h"
#include "log/LogFile.h"
#include "tests/cleaner/WormShortcutBuilder.h"
#include "tests/support/TestSupport.h"

namespace mapped_drives {

namespace fs = std::filesystem;

class MappedDrives : public ::testing::Test {
protected:
    void TearDown() override {
        Unmap();
        if (windirSwapped_) {
            if (savedWindir_.empty())
                unsetenv("WINDIR");
            else
                setenv("WINDIR", savedWindir_.c_str(), 1);
        }
    }

    // A WINDIR without script hosts: constructing a cleaner logs nothing, and
    // the run log holds only the lines of what the test runs.
    void UseEmptyWindir() {
        const char* windir = getenv("WINDIR");
        if (windir) savedWindir_ = windir;
        windirSwapped_ = true;
        setenv("WINDIR", (tmp_.path() / "windows").c_str(), 1);
    }

    void Unmap() {
        g_logFile.Close();
        wincompat::ClearFaults();
        wincompat::DenyListing("");
        unsetenv("WINCOMPAT_DRIVES");
        wincompat::ReloadDrives();
        std::error_code ec;
        fs::remove_all(tmp_.path() / "drives", ec);
        fs::remove_all(Outside(), ec);
        fs::remove_all(tmp_.path() / "quarantine", ec);
    }

    // Items such as "E=e:removable" or "*=reserved": the directory is made
    // below the temporary root. The run log is opened outside every drive.
    void Map(const std::vector<std::string>& items) {
        std::string mappings;
        for (const auto& item : items) {
            std::string rest = item.substr(2);
            std::string dir = rest.substr(0, rest.find(':'));
            std::string tag = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':'));
            fs::create_directories(tmp_.path() / "drives" / dir);
            mappings += (mappings.empty() ? "" : ";") + item.substr(0, 2) + (tmp_.path() / "drives" / dir).string() + tag;
        }
        setenv("WINCOMPAT_DRIVES", mappings.c_str(), 1);
        wincompat::ReloadDrives();
        wincompat::ClearFaults();
        ASSERT_TRUE(g_logFile.Open(testing_support::WinPath(tmp_.path() / "run.log")));
    }

    // A cleaner that keeps what it deletes outside every drive.
    std::unique_ptr<JsDrovikCleaner> NewCleaner() {
        auto cleaner = std::make_unique<JsDrovikCleaner>();
        cleaner->quarantineRoot = TestQuarantineRoot();
        cleaner->runTimestamp = kCleanRun;
        return cleaner;
    }
    std::wstring TestQuarantineRoot() const { return testing_support::WinPath(tmp_.path() / "quarantine") + L"\\"; }
    static constexpr const wchar_t* kCleanRun = L"20261216.101500.42";

    fs::path Host(const std::wstring& win) const { return testing_support::HostPath(win); }
    fs::path Outside() const { return tmp_.path() / "outside"; }

    void Put(const std::wstring& win, const std::string& bytes, DWORD attributes = 0) {
        fs::create_directories(Host(win).parent_path());
        testing_support::WriteBytes(Host(win), bytes);
        if (attributes) ASSERT_TRUE(SetFileAttributesW(win.c_str(), attributes));
    }
    void Dir(const std::wstring& win, DWORD attributes = 0) {
        fs::create_directories(Host(win));
        if (attributes) ASSERT_TRUE(SetFileAttributesW(win.c_str(), attributes));
    }
    static DWORD Attributes(const std::wstring& win) { return GetFileAttributesW(win.c_str()); }

    // What the worm leaves on a drive: the user's folder and file moved into
    // a hidden .Trashes, its script in a numbered subdirectory, and a
    // shortcut in place of each item.
    void Infect(const std::wstring& root) {
        Dir(root + L".Trashes", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        Put(root + L".Trashes\\Photos\\cat.jpg", "meow");
        Dir(root + L".Trashes\\Photos", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
        Put(root + L".Trashes\\plan.docx", "plan", FILE_ATTRIBUTE_HIDDEN);
        Put(root + L".Trashes\\123\\abcdef.js", "/* stand-in for the worm script */");
        Put(root + L"Photos.lnk", worm_fixture::WormShortcut());
        Put(root + L"plan.docx.lnk", worm_fixture::WormShortcut());
    }

    // Every entry below `dir` (links not followed): kind, attributes, bytes.
    static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
        std::map<std::string, std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            std::string state = e.is_symlink() ? "link" : e.is_directory() ? "dir" : "file";
            state += ":" + std::to_string(GetFileAttributesW(testing_support::WinPath(e.path()).c_str()));
            if (e.is_regular_file() && !e.is_symlink()) state += ":" + testing_support::ReadBytes(e.path());
            entries[fs::relative(e.path(), dir).string()] = state;
        }
        return entries;
    }

    std::vector<std::wstring> Messages() {
        g_logFile.Close();
        return testing_support::LogMessages(tmp_.path() / "run.log");
    }

    // Messages without the walker's lines about searches left early, and
    // without the profile scan's line per profile searched.
    std::vector<std::wstring> CleanerMessages() {
        std::vector<std::wstring> kept;
        for (auto& m : Messages())
            if (m.rfind(L"INFO: DirWalkerIterator::cleanup(", 0) != 0 && m.rfind(L"INFO: Profile searched: ", 0) != 0)
                kept.push_back(m);
        return kept;
    }

    testing_support::TempDir tmp_;

private:
    std::string savedWindir_;
    bool windirSwapped_ = false;
};

inline bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace mapped_drives
