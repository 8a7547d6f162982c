/*
 * Compares names as Windows does, without regard to case, and brings a drive path to one full,
 * long spelling. IsSameOrInside works on the text alone: it resolves no short names and no "..",
 * so paths that may be spelled differently should go through WholePath first.
 */
#include "platform/PathNames.h"

#include <vector>

#include "platform/Win32.h"
#include "platform/SystemFunctions.h"

namespace {

using CompareOrdinalFunction = int(WINAPI*)(LPCWSTR, int, LPCWSTR, int, BOOL);

// Vista and later; Windows 2000 and XP compare by the upcase table alone.
CompareOrdinalFunction CompareOrdinal() {
    // Looked up once; a null result is kept too and sends SameName to its fallback.
    static const CompareOrdinalFunction function =
        FindSystemFunction<CompareOrdinalFunction>(L"kernel32.dll", "CompareStringOrdinal");
    return function;
}

std::wstring Upcased(const std::wstring& text) {
    std::wstring out(text);
    if (!out.empty()) CharUpperBuffW(&out[0], DWORD(out.size()));
    return out;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring Full(const std::wstring& path) {
    // The first call counts the terminator, the second does not; a result that no longer fits, as
    // after a change of current folder, is refused.
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed + 1);
    DWORD got = GetFullPathNameW(path.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
    return got == 0 || got >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), got);
}

// Fails for a path that does not exist, which is how WholePath finds the part that does.
bool Long(const std::wstring& path, std::wstring* out) {
    DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::vector<wchar_t> buffer(needed + 1);
    DWORD got = GetLongPathNameW(path.c_str(), buffer.data(), DWORD(buffer.size()));
    if (got == 0 || got >= buffer.size()) return false;
    out->assign(buffer.data(), got);
    return true;
}

std::wstring WithoutTrailingSeparator(std::wstring path) {
    while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
    return path;
}

}  // namespace

bool SameName(const std::wstring& a, const std::wstring& b) {
    if (CompareOrdinalFunction compare = CompareOrdinal())
        return compare(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
    return a.size() == b.size() && Upcased(a) == Upcased(b);
}

std::wstring FoldedName(const std::wstring& text) { return Upcased(text); }

std::wstring WholePath(const std::wstring& path) {
    std::wstring text = path;
    // "\\?\X:\..." is taken literally by Windows but names the same folder
    // as X:\...; the literal form would hide a doubled separator or a "..".
    if (text.size() >= 4 && text.compare(0, 4, L"\\\\?\\") == 0) text.erase(0, 4);
    if (text.size() < 3 || text[1] != L':' || !IsSeparator(text[2])) return std::wstring();
    const wchar_t letter = wchar_t(text[0] | 0x20);
    if (letter < L'a' || letter > L'z') return std::wstring();
    std::wstring full = WithoutTrailingSeparator(Full(text));
    if (full.size() < 3 || full[1] != L':') return std::wstring();
    // The deepest part that exists, made long; the rest as written.
    std::wstring head = full, tail;
    // If only C:\A exists, C:\A\New\x.txt is cut twice: the tail grows to New\x.txt, C:\A is
    // lengthened and the two are joined.
    for (;;) {
        std::wstring lengthened;
        if (Long(head, &lengthened)) {
            lengthened = WithoutTrailingSeparator(lengthened);
            if (lengthened.size() < 3) return std::wstring();
            if (tail.empty()) return lengthened;
            return lengthened + (lengthened.back() == L'\\' ? L"" : L"\\") + tail;
        }
        if (head.size() <= 3) return full;
        const size_t slash = head.rfind(L'\\');
        if (slash == std::wstring::npos || slash < 2) return full;
        tail = head.substr(slash + 1) + (tail.empty() ? L"" : L"\\" + tail);
        // At the root three characters are kept, since C: alone would mean the current folder of
        // that drive.
        head = head.substr(0, slash == 2 ? 3 : slash);
    }
}

bool IsSameOrInside(const std::wstring& path, const std::wstring& folder) {
    if (path.empty() || folder.empty()) return false;
    const std::wstring p = WithoutTrailingSeparator(path), f = WithoutTrailingSeparator(folder);
    if (p.size() < f.size()) return false;
    if (!SameName(p.substr(0, f.size()), f)) return false;
    return p.size() == f.size() || f.back() == L'\\' || p[f.size()] == L'\\';
}
