// UTF-8 <-> wide text at the edge of the layer (file names, environment).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "compat/internal.h"
#include "streams/Utf8.h"

namespace wincompat {

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = uint32_t(text[i]);
        if (c < 0x80) {  // most names are ASCII: the whole run at once
            size_t end = i;
            while (end < text.size() && uint32_t(text[end]) < 0x80) ++end;
            const size_t at = out.size();
            out.resize(at + (end - i));
            for (size_t k = i; k < end; ++k) out[at + (k - i)] = char(text[k]);
            i = end - 1;
            continue;
        }
        // A surrogate pair that arrived as two elements is joined again.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            uint32_t low = uint32_t(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out += char(c - 0xDC00);  // a raw byte kept by FromUtf8
        } else {
            utf8::Append(out, c);
        }
    }
    return out;
}

std::string ToUtf8(LPCWSTR text) { return text ? ToUtf8(std::wstring(text)) : std::string(); }

// Bytes that are not valid UTF-8 map one to one into U+DC80..U+DCFF, so any
// Linux file name survives the round trip. Never more units than bytes.
size_t FromUtf8Into(const char* text, size_t length, wchar_t* out, size_t capacity) {
    size_t written = 0;
    size_t i = 0;
    while (i < length) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {  // most names are ASCII: the whole run is copied here
            if (written == capacity) break;
            const size_t end = i + std::min(length - i, capacity - written);
            // Eight bytes at a time while none has its high bit set.
            while (end - i >= 8) {
                uint64_t eight;
                std::memcpy(&eight, text + i, 8);
                if (eight & 0x8080808080808080ull) break;
                for (int k = 0; k < 8; ++k) out[written + k] = wchar_t(static_cast<unsigned char>(text[i + k]));
                written += 8;
                i += 8;
            }
            if (i == end) continue;
            if (static_cast<unsigned char>(text[i]) >= 0x80) continue;
            do {
                out[written++] = wchar_t(static_cast<unsigned char>(text[i++]));
            } while (i < end && static_cast<unsigned char>(text[i]) < 0x80);
            continue;
        }
        // An overlong form, a surrogate or a value past Unicode is no
        // character: its bytes are kept one by one, as any other byte that
        // is not UTF-8 (a name made of them still round-trips).
        uint32_t c = 0;
        const size_t len = utf8::Decode(text + i, length - i, &c);
        if (len == 0) {
            if (written == capacity) break;
            out[written++] = wchar_t(0xDC00 + b);
            ++i;
            continue;
        }
        if (c >= 0x10000 && sizeof(wchar_t) == 2) {
            if (capacity - written < 2) break;
            out[written++] = wchar_t(0xD800 + ((c - 0x10000) >> 10));
            out[written++] = wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            if (written == capacity) break;
            out[written++] = wchar_t(c);
        }
        i += len;
    }
    return written;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    out.resize(FromUtf8Into(text.data(), text.size(), &out[0], out.size()));
    return out;
}

namespace {

struct Folding {
    uint32_t from, to;
};
// Unicode's simple case folding (statuses C and S), in code point order.
const Folding kFoldings[] = {
#include "casefold.inc"
};

}  // namespace

// Windows compares names by one upcase table, code unit by code unit; the
// simple folding (one code point to one) is the same kind of map, and takes
// "É" and "é", "Σ" and "ς", "K" and the Kelvin sign for one letter.
wchar_t FoldCase(wchar_t c) {
    if (c < 0x80) return wchar_t(c >= L'A' && c <= L'Z' ? c + 32 : c);
    const uint32_t code = uint32_t(c);
    const Folding* end = kFoldings + sizeof kFoldings / sizeof kFoldings[0];
    const Folding* found =
        std::lower_bound(kFoldings, end, code, [](const Folding& f, uint32_t value) { return f.from < value; });
    return found != end && found->from == code ? wchar_t(found->to) : c;
}

std::wstring ToLowerW(std::wstring text) {
    for (auto& c : text) c = FoldCase(c);
    return text;
}

}  // namespace wincompat

// Differences from Windows: both take Unicode's simple case folding for the
// system's upcase table; CharUpperBuffW writes the folded letter (mostly the
// small one), which is all a comparison of names needs of it.
int CompareStringOrdinal(LPCWSTR a, int lengthA, LPCWSTR b, int lengthB, BOOL ignoreCase) {
    if (!a || !b) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t na = lengthA < 0 ? std::wcslen(a) : size_t(lengthA), nb = lengthB < 0 ? std::wcslen(b) : size_t(lengthB);
    for (size_t i = 0; i < na && i < nb; ++i) {
        const uint32_t x = uint32_t(ignoreCase ? wincompat::FoldCase(a[i]) : a[i]);
        const uint32_t y = uint32_t(ignoreCase ? wincompat::FoldCase(b[i]) : b[i]);
        if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    return na == nb ? CSTR_EQUAL : na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
    if (!text) return 0;
    for (DWORD i = 0; i < length; ++i) text[i] = wincompat::FoldCase(text[i]);
    return length;
}
