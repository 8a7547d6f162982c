// Helpers shared by the test programs on both hosts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh directory, removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    // The Win32 spelling of a path below this directory.
    std::wstring Win(const std::wstring& relative = L"") const;

private:
    fs::path path_;
};

// The Win32 spelling of a host path (Z:\... or a mapped drive on Linux).
std::wstring WinPath(const fs::path& path);
fs::path HostPath(const std::wstring& windowsPath);

std::string ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::string& bytes);

// The text of a UTF-16LE file after its byte-order mark (which must be there).
std::wstring ReadUtf16File(const fs::path& path);
// Log lines without their "[date time] - " prefix; each line's prefix is
// checked for shape, and a malformed one fails the calling test.
std::vector<std::wstring> LogMessages(const fs::path& path);

// What `action` prints on standard output through the C runtime's wide
// output (the console's redirected path), with Windows' text-mode CRs folded.
std::string CaptureWideStdout(const std::function<void()>& action);

// Runs a function with the process's current directory set to `dir`.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const fs::path& dir);
    ~ScopedCurrentDirectory();

private:
    fs::path saved_;
};

}  // namespace testing_support
