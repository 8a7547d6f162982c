/*
 * Two conversions of a text by code unit: PrintableText keeps wide characters and escapes the
 * troublesome ones, OutputUtf8 encodes to UTF-8 and escapes nothing. They share the surrogate
 * tests, so a pair counts as one character in both, and the values above 0x10FFFF that a 32-bit
 * wchar_t can hold are handled too.
 */
#include "log/PrintableText.h"

#include "streams/Utf8.h"

namespace {

bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c < 0xE000; }

bool BreaksOrSteers(uint32_t c) {
    return (c != 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void AppendHex(std::wstring* out, const wchar_t* prefix, uint32_t value, int digits) {
    *out += prefix;
    // Highest digit first: 0x85 in two digits shifts by 4, then 0, and gives "85". Bits above
    // `digits` are dropped, so the caller picks a width that fits.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out += L"0123456789ABCDEF"[(value >> shift) & 0xF];
}

}  // namespace

std::wstring PrintableText(const std::wstring& text) {
    // Text with nothing to escape is returned as it is. A valid pair also ends this scan, and the
    // loop below copies it unchanged.
    size_t first = 0;
    for (; first < text.size(); ++first) {
        const uint32_t c = uint32_t(text[first]);
        if (BreaksOrSteers(c) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) break;
    }
    if (first == text.size()) return text;
    std::wstring out(text, 0, first);
    out.reserve(text.size() + 16);
    for (size_t i = first; i < text.size(); ++i) {
        const uint32_t c = uint32_t(text[i]);
        if (BreaksOrSteers(c)) {
            AppendHex(&out, c > 0xFF ? L"\\u" : L"\\x", c, c > 0xFF ? 4 : 2);
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(uint32_t(text[i + 1]))) {
            out += text[i];
            out += text[++i];
        } else if (c >= 0xD800 && c < 0xE000) {
#ifndef _WIN32
            if (c >= 0xDC80 && c <= 0xDCFF) {
                AppendHex(&out, L"\\x", c - 0xDC00, 2);
                continue;
            }
#endif
            AppendHex(&out, L"\\u", c, 4);
        } else if (c > 0x10FFFF) {
            AppendHex(&out, L"\\U", c, 8);
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string OutputUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = uint32_t(text[i]);
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i consumes the low half.
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(uint32_t(text[i + 1])))
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[++i]) - 0xDC00);
        else if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
            c = 0xFFFD;
        utf8::Append(out, c);
    }
    return out;
}
