// A synthetic machine for the script host checks: a WINDIR of its own with a
// small stand-in script host (never a real one), a profile, an
// application-data directory and a run log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "cleaner/JsDrovikCleaner.h"
#include "hash/Sha1.h"
#include "log/LogFile.h"
#include "tests/support/TestSupport.h"

namespace script_host_test {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
        wchar_t buffer[4096];
        DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
        if (n > 0 && n < 4096) saved_ = std::wstring(buffer, n);
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~ScopedEnvironment() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

// Bytes that stand in for a script host; `seed` makes different "builds".
inline std::string FakeHost(size_t size, int seed) {
    std::string bytes(size, '\0');
    uint32_t x = 0x9E3779B9u * uint32_t(seed + 1);
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = char(x >> 16);
    }
    if (size >= 2) bytes[0] = 'M', bytes[1] = 'Z';
    return bytes;
}

inline std::wstring Sha1Text(const std::string& bytes) {
    hash::Sha1 sha1;
    sha1.Update(bytes.data(), uint32_t(bytes.size()));
    uint8_t digest[20];
    sha1.GetDigest(digest, sizeof digest);
    return DigestToHex(digest);
}

inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

class ScriptHostMachine : public ::testing::Test {
protected:
    // WINDIR\system32\wscript.exe holds `nativeHost`; SysWOW64 is absent
    // unless a test adds it before constructing the cleaner.
    void SetUp() override {
        nativeHost_ = FakeHost(3000, 1);
        fs::create_directories(root() / "windows" / "system32");
        fs::create_directories(root() / "b_profile");
        fs::create_directories(root() / "a_appdata");
        testing_support::WriteBytes(root() / "windows" / "system32" / "wscript.exe", nativeHost_);
        windir_ = std::make_unique<ScopedEnvironment>(L"WINDIR", tmp_.Win(L"windows"));
        profile_ = std::make_unique<ScopedEnvironment>(L"USERPROFILE", tmp_.Win(L"b_profile"));
        appdata_ = std::make_unique<ScopedEnvironment>(L"APPDATA", tmp_.Win(L"a_appdata"));
        ASSERT_TRUE(g_logFile.Open(tmp_.Win(L"run.log")));
    }
    void TearDown() override { g_logFile.Close(); }

    const fs::path& root() const { return tmp_.path(); }
    std::wstring Win(const std::wstring& relative) const { return tmp_.Win(relative); }

    // Writes a file below the temporary root (`relative` with backslashes),
    // creating its directories; returns its Win32 path.
    std::wstring Put(const std::wstring& relative, const std::string& bytes) {
        std::wstring win = Win(relative);
        fs::path host = testing_support::HostPath(win);
        fs::create_directories(host.parent_path());
        testing_support::WriteBytes(host, bytes);
        return win;
    }

    // The log's messages so far (level prefix kept, date dropped); closes the log.
    std::vector<std::wstring> Messages() {
        g_logFile.Close();
        return testing_support::LogMessages(root() / "run.log");
    }

    testing_support::TempDir tmp_;
    std::string nativeHost_;
    std::unique_ptr<ScopedEnvironment> windir_, profile_, appdata_;
};

}  // namespace script_host_test
