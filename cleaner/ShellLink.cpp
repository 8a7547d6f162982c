// The shell link reader; see ShellLink.h.
#include "cleaner/ShellLink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Parses a Windows shell link held in memory and extracts its target, working folder and
// arguments. ReadShellLinkFields first has StartsAsShellLink match the fixed prefix, then walks
// the parts in file order with one offset, `at`: ID list, link info, counted strings, extra data
// blocks. Each part's position follows from the sizes of those before it, so none can be skipped
// without stepping over its bytes. Bounded holds the buffer and its length, and its checks keep
// sizes taken from the file from leading a read outside it.
const unsigned char kShellLinkHeaderPrefix[kShellLinkPrefixSize] = {
    0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Built byte by byte, so `p` needs no alignment: 4C 00 00 00 gives 0x4C.
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads within [0, length) only; every field read is checked against it.
struct Bounded {
    const unsigned char* data;
    size_t length;
    // The order matters: once `at <= length` holds, the subtraction cannot wrap, and no sum of
    // `at` and `n` can overflow.
    bool Has(size_t at, size_t n) const { return at <= length && n <= length - at; }
    // A NUL-ended string at `at`, ANSI (Latin-1 here) or UTF-16LE, within `end`.
    bool CString(size_t at, size_t end, bool wide, std::wstring& out) const {
        out.clear();
        end = std::min(end, length);
        // A wide character needs two bytes before `end`, hence `i + 1 < end`; an odd last byte is
        // ignored.
        for (size_t i = at; wide ? i + 1 < end : i < end; i += wide ? 2 : 1) {
            const wchar_t c = wide ? wchar_t(Le16(data + i)) : wchar_t(data[i]);
            if (c == 0) return true;
            out += c;
        }
        // No NUL before `end`: the result is false, but `out` keeps the characters gathered so
        // far.
        return false;
    }
};

}  // namespace

bool StartsAsShellLink(const unsigned char* data, size_t length) {
    return length > kShellLinkPrefixSize && std::memcmp(data, kShellLinkHeaderPrefix, kShellLinkPrefixSize) == 0;
}

ShellLinkFields ReadShellLinkFields(const unsigned char* data, size_t length) {
    ShellLinkFields fields;
    const Bounded link{data, length};
    if (!link.Has(0, kShellLinkHeaderSize) || !StartsAsShellLink(data, length)) return fields;
    const uint32_t flags = Le32(data + 20);
    size_t at = kShellLinkHeaderSize;
    if (flags & 0x1) {  // HasLinkTargetIDList
        if (!link.Has(at, 2)) return fields;
        // This may move `at` past the buffer; the next Has then fails.
        at += 2 + Le16(data + at);
    }
    if (flags & 0x2) {  // HasLinkInfo
        if (!link.Has(at, 28)) return fields;
        const uint32_t size = Le32(data + at), headerSize = Le32(data + at + 4), infoFlags = Le32(data + at + 8);
        if (size < 28 || !link.Has(at, size)) return fields;
        const size_t end = at + size;
        if (infoFlags & 0x1) {  // VolumeIDAndLocalBasePath
            std::wstring base, suffix;
            const uint32_t baseOffset = Le32(data + at + 16), suffixOffset = Le32(data + at + 24);
            bool wide = false;
            uint32_t wideBase = 0, wideSuffix = 0;
            // The two wide offsets occupy bytes 28 to 35, so they exist only when the header is at
            // least 0x24 (36) bytes long.
            if (headerSize >= 0x24 && link.Has(at, 0x24)) {
                wideBase = Le32(data + at + 28);
                wideSuffix = Le32(data + at + 32);
                wide = wideBase != 0;
            }
            const bool read = wide ? link.CString(at + wideBase, end, true, base)
                                   : baseOffset < size && link.CString(at + baseOffset, end, false, base);
            if (read) {
                if (wide && wideSuffix && wideSuffix < size) link.CString(at + wideSuffix, end, true, suffix);
                else if (suffixOffset && suffixOffset < size) link.CString(at + suffixOffset, end, false, suffix);
                fields.target = base + suffix;
            }
        }
        at = end;
    }
    // The strings, each a count of characters and then the characters.
    const bool unicode = (flags & 0x80) != 0;
    std::wstring strings[5];  // name, relative path, working folder, arguments, icon
    const uint32_t kinds[5] = {0x4, 0x8, 0x10, 0x20, 0x40};
    for (int i = 0; i < 5; ++i) {
        if (!(flags & kinds[i])) continue;
        if (!link.Has(at, 2)) return fields;
        // The count is in characters, not bytes: 5 means 10 bytes in a Unicode link.
        const size_t count = Le16(data + at), bytes = count * (unicode ? 2 : 1);
        at += 2;
        if (!link.Has(at, bytes)) return fields;
        for (size_t j = 0; j < count; ++j)
            strings[i] += unicode ? wchar_t(Le16(data + at + 2 * j)) : wchar_t(data[at + j]);
        at += bytes;
    }
    fields.workingFolder = strings[2];
    fields.arguments = strings[3];
    // Extra data: the target with its variables (EnvironmentVariableDataBlock).
    std::wstring variableTarget;
    while (link.Has(at, 4)) {
        const uint32_t size = Le32(data + at);
        // A size below 4 ends the list; accepting 0 would keep `at` in place and loop forever.
        if (size < 4 || !link.Has(at, size)) break;
        // The block holds 8 bytes of size and signature, 260 ANSI bytes, then 520 bytes of UTF-16,
        // so the wide text starts at 268.
        if (size >= 8 + 260 + 520 && Le32(data + at + 4) == 0xA0000001u)
            link.CString(at + 8 + 260, at + size, true, variableTarget);
        at += size;
    }
    // The link info's path wins, then the target with variables, then the relative path.
    if (fields.target.empty()) fields.target = !variableTarget.empty() ? variableTarget : strings[1];
    // Reached only after the strings were walked whole; an earlier return can leave `target`
    // filled without it.
    fields.read = true;
    return fields;
}

