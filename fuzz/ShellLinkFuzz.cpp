// The shell link reader and the worm shortcut rule on a buffer, as they meet
// a file's head: the input is the head. The bytes sit in a buffer of their
// own length, so that a read past them is the sanitizer's to catch; the
// worm rule is held to a plain reference (the shell link header, then each
// marker looked for byte by byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cleaner/ShellLink.h"
#include "cleaner/WormRules.h"

namespace {

bool SameByteReference(unsigned char p, unsigned char d, bool foldCase) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return p == '?' || p == d || (foldCase && lower(p) == lower(d));
}

bool ContainsReference(const unsigned char* data, size_t length, const std::string& marker, bool foldCase) {
    for (size_t i = 0; i + marker.size() <= length; ++i) {
        size_t k = 0;
        while (k < marker.size() && SameByteReference(marker[k], data[i + k], foldCase)) ++k;
        if (k == marker.size()) return true;
    }
    return false;
}

bool ReferenceWormHead(const unsigned char* data, size_t length) {
    static const unsigned char header[19] = {0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0};
    if (length <= 19 || std::memcmp(data, header, 19) != 0) return false;
    return ContainsReference(data, length, std::string("c\0m\0d\0.", 7), false) &&
           ContainsReference(data, length, std::string("w\0s\0c\0r\0i\0p", 11), false) &&
           ContainsReference(data, length, std::string(".\0T\0r\0a\0", 8), false) &&
           ContainsReference(data, length, std::string("s\0h\0e\0l\0l\0" "3", 11), true);
}

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A file's head is read up to the limit; what lies beyond it is never seen.
    if (size > kWormShortcutHeadLimit) size = kWormShortcutHeadLimit;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);

    Check(IsWormShortcutHead(bytes.get(), size) == ReferenceWormHead(bytes.get(), size), "IsWormShortcutHead");

    const ShellLinkFields fields = ReadShellLinkFields(bytes.get(), size);
    Check(!fields.read || StartsAsShellLink(bytes.get(), size), "read without the header");
    // Each field is text of the link's own bytes: never longer than they are.
    Check(fields.target.size() <= size && fields.arguments.size() <= size && fields.workingFolder.size() <= size,
          "field longer than the link");
    // The same bytes cut short never read as more: a field that ends past
    // the cut is not read.
    if (size > kShellLinkHeaderSize) {
        const ShellLinkFields cut = ReadShellLinkFields(bytes.get(), size - 1);
        Check(!cut.read || fields.read, "a cut link read where the whole did not");
    }
    return 0;
}
