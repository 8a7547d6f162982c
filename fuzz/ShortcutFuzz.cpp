// The shortcut check and the path functions of the drive walk, each held to
// a plain reference: a brute-force byte search that pairs letters by their
// case bit, the shell link header and markers read straight from the bytes,
// and the worm-script expression run on every path without the early exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleaner/JsDrovikCleaner.h"
#include "platform/PathServices.h"
#include "platform/Win32.h"

namespace {

constexpr size_t kHead = 64 * 1024;

bool SameByteReference(unsigned char p, unsigned char d) {
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return p == 0x3F || p == d || (letter(p) && letter(d) && (p ^ d) == 0x20);
}

int ReferenceFind(const unsigned char* pattern, size_t n, const unsigned char* buffer, size_t length) {
    if (n > length) return -1;
    for (size_t i = 0; i + n <= length; ++i) {
        size_t k = 0;
        while (k < n && SameByteReference(pattern[k], buffer[i + k])) ++k;
        if (k == n) return int(i);
    }
    return -1;
}

bool ReferenceShortcut(const std::string& bytes) {
    static const unsigned char header[19] = {0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0};
    static const std::string markers[] = {std::string("c\0m\0d\0.", 7), std::string("w\0s\0c\0r\0i\0p", 11),
                                          std::string(".\0T\0r\0a\0", 8), std::string("s\0h\0e\0l\0l\0" "3", 11)};
    if (bytes.size() <= 19 || std::memcmp(bytes.data(), header, 19) != 0) return false;
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t length = bytes.size() < kHead ? bytes.size() : kHead;
    for (const auto& m : markers) {
        if (ReferenceFind(reinterpret_cast<const unsigned char*>(m.data()), m.size(), head, length) < 0) return false;
    }
    return true;
}

// letter ":\.Trashes\" digit digit digit "\" word-characters ".js", at the
// path's end ("E:\.Trashes\001\x.js\s.js" lies in no numbered folder).
bool ReferenceWormScript(const std::wstring& path) {
    auto ascii = [](wchar_t c, bool digitsToo) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
               (digitsToo && ((c >= L'0' && c <= L'9') || c == L'_'));
    };
    auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    const std::wstring middle = L":\\.Trashes\\";
    for (size_t i = 0; i < path.size(); ++i) {
        if (!ascii(path[i], false) || path.compare(i + 1, middle.size(), middle) != 0) continue;
        size_t p = i + 1 + middle.size();
        if (p + 4 > path.size() || !digit(path[p]) || !digit(path[p + 1]) || !digit(path[p + 2]) ||
            path[p + 3] != L'\\')
            continue;
        size_t q = p + 4;
        while (q < path.size() && ascii(path[q], true)) ++q;
        if (q > p + 4 && q + 3 == path.size() && path.compare(q, 3, L".js") == 0) return true;
    }
    return false;
}

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

const std::string& ScratchFile() {
    static const std::string path = [] {
        const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(shm) + "/drovik-fuzz-" + std::to_string(getpid()) + ".lnk";
    }();
    static const bool removedAtExit = std::atexit([] { std::remove(path.c_str()); }) == 0;
    (void)removedAtExit;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;

    switch (selector % 3) {
    case 0: {
        // A pattern of up to 800 bytes, then a window made from the rest.
        size_t n = size ? (size_t(data[0]) * 4) % 801 : 0;
        if (size) ++data, --size;
        if (n > size) n = size;
        const unsigned char* window = data + n;
        size_t length = size - n;
        Check(FindBytePattern(data, n, window, length) == ReferenceFind(data, n, window, length), "FindBytePattern");
        break;
    }
    case 1: {
        // The byte after the header's 20 puts up to 255 x 256 zero bytes
        // there, so that markers fall on both sides of the 64 KiB read.
        std::string bytes(reinterpret_cast<const char*>(data), size);
        if (size > 20) bytes.insert(20, size_t(data[20]) * 256, '\0');
        FILE* file = std::fopen(ScratchFile().c_str(), "wb");
        if (!file) return 0;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        std::wstring path;
        for (char c : ScratchFile()) path += c == '/' ? L'\\' : wchar_t(c);
        path = L"Z:" + path;
        // The size as the search reports it, or not known.
        uint64_t reported = selector & 0x80 ? bytes.size() : ~uint64_t(0);
        Check(IsMaliciousShortcut(DirWalkerEntry{path, false, true, 0, reported}) == ReferenceShortcut(bytes),
              "IsMaliciousShortcut");
        break;
    }
    default: {
        // Paths of 16-bit units, biased toward the characters that matter.
        static const wchar_t alphabet[] = L"E:\\.Trashes0123jslnkJS_x-\u00e9";
        std::wstring path;
        for (size_t i = 0; i + 1 < size; i += 2) {
            uint16_t unit = uint16_t(data[i] | (data[i + 1] << 8));
            path += unit < 0x8000 ? alphabet[unit % (sizeof alphabet / sizeof *alphabet - 1)] : wchar_t(unit & 0x7FFF);
        }
        Check(IsWormScript(path) == ReferenceWormScript(path), "IsWormScript");
        std::wstring name = GetFileNamePart(path);
        Check(name.size() <= path.size() && path.compare(path.size() - name.size(), name.size(), name) == 0,
              "GetFileNamePart");
        std::wstring parent = GetParentDirectory(path);
        Check(parent.size() <= path.size() && path.compare(0, parent.size(), parent) == 0, "GetParentDirectory");
        break;
    }
    }
    return 0;
}
