/*
 * Backs tests with throwaway directories, conversion between host and Win32 paths, byte-exact file
 * access, decoding of the run log and capture of wide console output. Reading a log runs in
 * layers: raw bytes become checked UTF-16 text, which is then split into lines with their prefixes
 * cut off. Failed checks are reported through gtest to the running test, mostly without stopping
 * the decoding. The directory and current-directory objects undo their effect in their
 * destructors, so the order in which a test declares them decides the order of cleanup.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/Win32.h"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif
#ifndef _WIN32
#include "compat/internal.h"
#endif

namespace testing_support {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    fs::path base = fs::temp_directory_path();
    for (;;) {
        // The process id separates test programs running at once, and the shared counter separates
        // objects within one program.
        fs::path candidate = base / ("drovik-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                     std::to_string(counter++));
        std::error_code ec;
        // True only if this call made the directory, so a name left over from an earlier process
        // with the same id is passed over and the next number tried.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    // A quarantine rooted here makes its folder beside this one, under a
    // suffixed name, when it cannot trust this one: those go too.
    const std::string prefix = path_.filename().string() + ".";
    for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The dot in the prefix matters: without it, "drovik-test-812-1" would also match
        // "drovik-test-812-10", another object's directory. Clearing the error lets the loop go on
        // after a failed removal, since its condition tests the same variable.
        if (name.compare(0, prefix.size(), prefix) == 0) fs::remove_all(it->path(), ec), ec.clear();
    }
}

std::wstring TempDir::Win(const std::wstring& relative) const {
    std::wstring base = WinPath(path_);
    return relative.empty() ? base : base + L"\\" + relative;
}

std::wstring WinPath(const fs::path& path) {
#ifdef _WIN32
    return fs::absolute(path).wstring();
#else
    return wincompat::ToWindowsPath(fs::absolute(path).string());
#endif
}

fs::path HostPath(const std::wstring& windowsPath) {
#ifdef _WIN32
    return fs::path(windowsPath);
#else
    return fs::path(wincompat::ToHostPath(windowsPath.c_str()).path);
#endif
}

std::string ReadBytes(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::wstring ReadUtf16File(const fs::path& path) {
    std::string bytes = ReadBytes(path);
    EXPECT_GE(bytes.size(), 2u);
    if (bytes.size() < 2) return {};
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    EXPECT_EQ(bytes.size() % 2, 0u) << "odd byte count in a UTF-16 file";
    std::wstring text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = uint8_t(bytes[i]) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        // Where wchar_t has 32 bits, a surrogate pair becomes one character: 0xD83D and 0xDE00
        // give 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone surrogate is copied as it stands, and so
        // are both halves where wchar_t has 16 bits.
        if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t low = uint8_t(bytes[i + 2]) | (uint32_t(uint8_t(bytes[i + 3])) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                text += wchar_t(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        text += wchar_t(unit);
    }
    return text;
}

std::vector<std::wstring> LogMessages(const fs::path& path) {
    std::wstring text = ReadUtf16File(path);
    std::vector<std::wstring> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L"\r\n", start);
        EXPECT_NE(end, std::wstring::npos) << "log does not end with a line break";
        // An unterminated last line is still returned; start then lands past the end of the text
        // and the loop stops.
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        // "[YYYY.MM.DD hh:mm:ss.mmm] - " is 28 characters.
        bool shaped = line.size() >= 28 && line[0] == L'[' && line[5] == L'.' && line[8] == L'.' &&
                      line[11] == L' ' && line[14] == L':' && line[17] == L':' && line[20] == L'.' &&
                      line.compare(24, 4, L"] - ") == 0;
        EXPECT_TRUE(shaped) << "malformed log line";
        // A malformed line is kept whole, so the caller sees what was really written.
        lines.push_back(shaped ? line.substr(28) : line);
        start = end + 2;
    }
    return lines;
}

namespace {

// glibc lets a stream carry either narrow or wide output, and the test
// framework's narrow output came first: the stream is opened anew (without
// orientation) around the wide output, as at program start.
void ReopenStdout() {
#ifndef _WIN32
    std::fflush(stdout);
    // ASSERT_NE returns from the enclosing function without a value, so it needs a void helper
    // like this one.
    ASSERT_NE(std::freopen(nullptr, "w", stdout), nullptr);
#endif
}

}  // namespace

std::string CaptureWideStdout(const std::function<void()>& action) {
#ifdef _WIN32
    // The bytes as written: the test framework reads its capture back in
    // text mode, which would take the CR of each "\r\n".
    TempDir dir;
    const fs::path file = dir.path() / "stdout.bin";
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    const int capture = _wopen(file.wstring().c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_TEXT,
                               _S_IREAD | _S_IWRITE);
    EXPECT_GE(capture, 0);
    _dup2(capture, _fileno(stdout));
    _close(capture);
    action();
    // Buffered text must reach the capture file before the descriptor is switched back, or it
    // would come out on the original output.
    std::fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
    std::string out = ReadBytes(file);
    // What the runtime's text mode wrote (a wide print) ends its lines as CR LF.
    for (size_t at; (at = out.find("\r\r\n")) != std::string::npos;) out.erase(at, 1);
    return out;
#else
    testing::internal::CaptureStdout();
    ReopenStdout();
    action();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Drops the wide orientation again, so the framework's narrow output works after the capture.
    ReopenStdout();
    return out;
#endif
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
    std::error_code ec;
    // The error_code overload keeps a failed return from throwing out of the destructor.
    fs::current_path(saved_, ec);
}

}  // namespace testing_support
