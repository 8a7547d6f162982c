// The worm's names and shapes; see WormRules.h.
#include "cleaner/WormRules.h"

#include "cleaner/ShellLink.h"
#include "platform/PathNames.h"

const wchar_t kTrashesName[] = L".Trashes";
const wchar_t kStartupEntryName[] = L"Windows Explorer.lnk";
static_assert(sizeof kTrashesName / sizeof *kTrashesName == kTrashesNameLength + 1, "kTrashesNameLength");

namespace {

// The numbered script folder's name: three digits.
constexpr size_t kScriptFolderDigits = 3;

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
// ECMAScript's \w, spelled out: a C++ library may widen it to every letter
// its locale knows (mingw's does, even in the classic locale), and both
// hosts must take the same names.
bool IsWordCharacter(wchar_t c) { return IsAsciiLetter(c) || IsDigit(c) || c == L'_'; }

bool AreDigits(const std::wstring& text, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (!IsDigit(text[i])) return false;
    return true;
}

// Names as Win32 compares them on a FAT or NTFS drive, for the ASCII letters.
bool SameAsciiFolded(const std::wstring& text, size_t at, const wchar_t* name, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        wchar_t c = text[at + i];
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
        wchar_t d = name[i];
        if (d >= L'A' && d <= L'Z') d = wchar_t(d - L'A' + L'a');
        if (c != d) return false;
    }
    return true;
}

// Each name's first N bytes of UTF-16LE, N being its length in characters.
// Only the icon location is rewritten by the shell (it may write
// "SHELL32.dll"); the worm's own texts keep its case, and folding those too
// took a user's "cmd.exe /c wscript.exe ...\sync.transfer.vbs" for the worm's.
struct ShortcutMarker {
    const char* name;
    unsigned char bytes[16];
    size_t n;
    bool foldCase;
};

const ShortcutMarker shortcutMarkers[] = {
    {"cmd.exe", {0x63, 0x00, 0x6D, 0x00, 0x64, 0x00, 0x2E}, 7, false},
    {"wscript.exe", {0x77, 0x00, 0x73, 0x00, 0x63, 0x00, 0x72, 0x00, 0x69, 0x00, 0x70}, 11, false},
    {".Trashes", {0x2E, 0x00, 0x54, 0x00, 0x72, 0x00, 0x61, 0x00}, 8, false},
    {"shell32.dll", {0x73, 0x00, 0x68, 0x00, 0x65, 0x00, 0x6C, 0x00, 0x6C, 0x00, 0x33}, 11, true},
};

unsigned char FoldAsciiLetter(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// File names are compared without regard to case: "SHELL32.dll" is the
// same icon as "shell32.dll".
bool SameByte(unsigned char pattern, unsigned char data, bool foldCase) {
    return pattern == 0x3F || pattern == data || (foldCase && FoldAsciiLetter(pattern) == FoldAsciiLetter(data));
}

// The worm's script name from `from` to the end of `text`.
bool IsWormScriptNameFrom(const std::wstring& text, size_t from) {
    const size_t n = text.size();
    if (n < from + 4 || text.compare(n - 3, 3, L".js") != 0) return false;
    for (size_t i = from; i + 3 < n; ++i)
        if (!IsWordCharacter(text[i])) return false;
    return true;
}

}  // namespace

std::wstring TrashesOf(const std::wstring& root) { return root + kTrashesName; }

std::wstring TrashesPathOf(const std::wstring& root, const std::wstring& below) {
    return TrashesOf(root) + L"\\" + below;
}

std::wstring ItemPathOf(const std::wstring& root, const std::wstring& hidden) {
    return root + hidden.substr(TrashesPathOf(root, std::wstring()).size());
}

std::wstring DriveRootOf(const std::wstring& path) { return path.substr(0, kDriveRootLength); }

bool IsInTrashes(const std::wstring& path) {
    const size_t end = kDriveRootLength + kTrashesNameLength;
    if (path.size() < end || (path.size() > end && path[end] != L'\\')) return false;
    return SameAsciiFolded(path, kDriveRootLength, kTrashesName, kTrashesNameLength);
}

bool StartsInTrashes(const std::wstring& relative) {
    return relative.compare(0, kTrashesNameLength + 1, TrashesPathOf(std::wstring(), std::wstring())) == 0;
}

std::wstring NumberedScriptFolder(const std::wstring& path) {
    const size_t at = TrashesPathOf(DriveRootOf(path), std::wstring()).size();
    if (path.size() < at + kScriptFolderDigits ||
        path.compare(kDriveRootLength, kTrashesNameLength + 1, TrashesPathOf(std::wstring(), std::wstring())) != 0)
        return {};
    if (!AreDigits(path, at, kScriptFolderDigits)) return {};
    if (path.size() > at + kScriptFolderDigits && path[at + kScriptFolderDigits] != L'\\') return {};
    return path.substr(0, at + kScriptFolderDigits) + L"\\";
}

bool IsWormScriptName(const std::wstring& name) { return IsWormScriptNameFrom(name, 0); }

bool IsKeptWormScript(const std::wstring& foldedPath) {
    const size_t slash = foldedPath.rfind(L'\\');
    const std::wstring name = slash == std::wstring::npos ? foldedPath : foldedPath.substr(slash + 1);
    if (name.size() < 4 || !SameName(name.substr(name.size() - 3), L".js")) return false;
    return IsWormScriptName(name.substr(0, name.size() - 3) + L".js");
}

bool IsWormScript(const std::wstring& path) {
    // The drive walk asks about every file: nearly all fail on the name.
    // The name is the last one of the path (its characters hold no
    // backslash), and before it stand the letter of a drive, ":\.Trashes\"
    // spelled as the worm spells it, and three digits.
    const size_t n = path.size();
    if (n < 3 || path[n - 3] != L'.' || path[n - 2] != L'j' || path[n - 1] != L's') return false;
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || !IsWormScriptNameFrom(path, slash + 1)) return false;
    static const std::wstring middle = L":\\" + TrashesPathOf(std::wstring(), std::wstring());
    if (slash < 1 + middle.size() + kScriptFolderDigits) return false;
    const size_t digits = slash - kScriptFolderDigits;
    const size_t letter = digits - middle.size() - 1;
    return IsAsciiLetter(path[letter]) && path.compare(letter + 1, middle.size(), middle) == 0 &&
           AreDigits(path, digits, kScriptFolderDigits);
}

bool ShortcutItemPaths(const std::wstring& lnkPath, std::wstring& hiddenPath, std::wstring& targetPath) {
    size_t dot = lnkPath.rfind(L'.');
    // The first characters are the drive root; a dot inside them leaves no
    // name to restore.
    if (dot == std::wstring::npos || dot < kDriveRootLength) return false;
    hiddenPath = TrashesPathOf(DriveRootOf(lnkPath), lnkPath.substr(kDriveRootLength, dot - kDriveRootLength));
    targetPath = lnkPath.substr(0, dot);
    return true;
}

int MatchBytePatternAt(const unsigned char* data, size_t length, const unsigned char* pattern, size_t n,
                       bool foldCase) {
    size_t j = 0;
    size_t position = 0;
    while (j < n && position < length) {
        if (SameByte(pattern[j], data[position], foldCase))
            ++j;
        else
            j = 0;
        ++position;
    }
    return j == n ? int(position - n) : -1;
}

int FindBytePattern(const unsigned char* pattern, size_t n, const unsigned char* buffer, size_t length,
                    bool foldCase) {
    if (n > length || !pattern || !buffer) return -1;
    if (n == 0) return 0;
    // Only a match at the very start of the window counts, so the window
    // need not reach past the pattern's own length; the first byte is
    // compared here, as nearly every offset fails on it.
    for (size_t i = 0; i + n <= length; ++i) {
        if (SameByte(pattern[0], buffer[i], foldCase) && MatchBytePatternAt(buffer + i, n, pattern, n, foldCase) == 0)
            return int(i);
    }
    return -1;
}

bool IsWormShortcutHead(const unsigned char* head, size_t length) {
    if (!StartsAsShellLink(head, length)) return false;
    for (const ShortcutMarker& marker : shortcutMarkers) {
        if (FindBytePattern(marker.bytes, marker.n, head, length, marker.foldCase) == -1) return false;
    }
    return true;
}
