// UTF-8, one code point at a time: the one encoder and decoder of the
// program's text, for the log's output, the manifest's paths and (on
// Linux) the Win32 layer's names alike. Each caller decides what to do with
// what is not a character (escape it, refuse the line, keep the byte).
// Header only, so the Linux layer below every room can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace utf8 {

// Appends code point `c` (below 0x110000) as UTF-8.
inline void Append(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The character that starts `text` (of `length` bytes, at least one): its
// byte count, with the code point in `c`; 0 when those bytes are no
// character: a stray or cut-short sequence, an overlong form, a surrogate,
// a value past Unicode.
inline size_t Decode(const char* text, size_t length, uint32_t* c) {
    const unsigned char b = static_cast<unsigned char>(text[0]);
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > length) return 0;
    uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(text[k]);
        if ((t & 0xC0) != 0x80) return 0;
        v = (v << 6) | (t & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0;
    *c = v;
    return n;
}

}  // namespace utf8
