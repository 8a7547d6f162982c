/*
 * Turns records of kept files into lines of text and back, and reads a manifest of such lines from
 * disk or from memory. Lines end in \r\n, have tab-separated fields and start with kept, returned
 * or seen; paths are escaped so that neither separator can occur in one. Reading goes from
 * OpenManifest through ReadChunks to whole lines, which ManifestBuilder collects; whether an entry
 * was given back is settled in Take, after the last line. A failed read comes back as false with
 * the last error set, whereas a line that no parser accepts is skipped.
 */
#include "quarantine/QuarantineManifest.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <set>
#include <vector>

#include "platform/PathServices.h"
#include "streams/Utf8.h"
#include "platform/ScopedHandle.h"

namespace {

// The name is part of the file format: ParseKeptKind compares it exactly, so a changed name makes
// lines written with the old one unreadable. The asJudged text is not parsed here.
struct KindRow {
    KeptKind kind;
    const wchar_t* name;      // in the manifest and in /giveback:
    const wchar_t* asJudged;  // in the give-back's question
};

constexpr KindRow kKinds[] = {
    {KeptKind::WormShortcut, L"worm-shortcut", L"the worm's shortcut"},
    {KeptKind::WormScript, L"worm-script", L"the worm's script"},
    {KeptKind::ScriptHostCopy, L"script-host-copy", L"a copy of the script host"},
    {KeptKind::WormFolderFile, L"worm-folder-file", L"a file of the worm's folder"},
    {KeptKind::StartupEntry, L"startup-entry", L"the worm's Startup entry"},
};
static_assert(std::size(kKinds) == size_t(kKeptKindCount), "one row for each kind of KeptKind");

// The name lookups index kKinds by the enum's value. The size check alone would let two swapped
// rows through, and each would then be written under the other's name.
constexpr bool RowsInKindOrder() {
    for (int i = 0; i < kKeptKindCount; ++i)
        if (int(kKinds[i].kind) != i) return false;
    return true;
}
static_assert(RowsInKindOrder(), "the rows of kKinds stand in the order of KeptKind");

// FILETIME counts steps of 100 ns: 86400 seconds times 10,000,000.
constexpr uint64_t kTicksPerDay = 864000000000ull;
// 369 years with 89 leap days: 369 * 365 + 89 = 134774.
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Escapes control characters, DEL and the percent sign itself as %XX, so a tab or line end in a
// path cannot split the manifest line: a, tab, b becomes a%09b. Everything else is written as
// UTF-8, except surrogates without a partner, which UTF-8 cannot carry and which become %uXXXX.
std::string EncodePath(const std::wstring& path) {
    std::string out;
    char hex[8];
    for (size_t i = 0; i < path.size(); ++i) {
        uint32_t c = uint32_t(path[i]);
        if (c < 0x20 || c == 0x7F || c == '%') {
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
            out += hex;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < path.size() && (uint32_t(path[i + 1]) & 0xFC00) == 0xDC00) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600. The extra step of i passes over the second half.
            utf8::Append(out, 0x10000 + ((c - 0xD800) << 10) + ((uint32_t(path[i + 1]) & 0xFFFF) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            std::snprintf(hex, sizeof hex, "%%u%04X", unsigned(c));
            out += hex;
        } else {
            utf8::Append(out, c > 0x10FFFF ? 0xFFFD : c);  // past Unicode: no file system names it
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Needs exactly the given number of digits, in either case, and leaves value alone on failure.
// Callers ask for at most 8 digits, which is what 32 bits hold.
bool ParseHex(const std::string& text, size_t at, size_t digits, uint32_t* value) {
    if (at + digits > text.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexDigit(text[at + i]);
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    *value = v;
    return true;
}

// As the Win32 layer holds text: UTF-16 where wchar_t has 2 bytes, one
// code point a wchar_t where it has 4.
void AppendUtf16(std::wstring& out, uint32_t c) {
    if (c >= 0x10000 && sizeof(wchar_t) == 2) {
        // The reverse of the joining in EncodePath: 0x1F600 less 0x10000 is 0xF600, whose upper
        // bits give D83D and whose lower ten give DE00.
        c -= 0x10000;
        out += wchar_t(0xD800 + (c >> 10));
        out += wchar_t(0xDC00 + (c & 0x3FF));
    } else {
        out += wchar_t(c);
    }
}

// Undoes EncodePath and refuses raw control characters and malformed UTF-8. The output is assigned
// after the whole text has passed, so a failure leaves path as it was.
bool DecodePath(const std::string& text, std::wstring* path) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == '%') {
            uint32_t v;
            // The letter u is no hex digit, so the two escape forms cannot be confused. This one
            // is accepted for surrogates alone, D800 to DFFF.
            if (i + 1 < text.size() && text[i + 1] == 'u') {
                if (!ParseHex(text, i + 2, 4, &v) || v < 0xD800 || v > 0xDFFF) return false;
                out += wchar_t(v);
                i += 6;
            } else {
                // Just the characters that EncodePath escapes may be escaped: %09 and %25 pass,
                // while %41 is refused because a plain A is written as itself.
                if (!ParseHex(text, i + 1, 2, &v) || !(v < 0x20 || v == 0x7F || v == '%')) return false;
                out += wchar_t(v);
                i += 3;
            }
            continue;
        }
        uint32_t c = 0;
        const size_t n = utf8::Decode(text.data() + i, text.size() - i, &c);
        if (n == 0) return false;
        AppendUtf16(out, c);
        i += n;
    }
    *path = out;
    return true;
}

// Keeps empty fields, so n tabs give n + 1 fields and an empty line gives one empty field. The
// parsers rely on this when they check the number of fields.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Takes decimal digits alone, with no sign or space; leading zeros are allowed, which the
// two-digit parts of a time need. Twenty digits is the length of the largest 64-bit number.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t next = v * 10 + uint64_t(c - '0');
        // When the product wraps past 64 bits, dividing by ten no longer gives back v. Twenty
        // nines are caught here at the last digit.
        if (next / 10 != v) return false;
        v = next;
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// Cuts each character to one byte, which keeps ASCII such as kind names and hex digits intact.
// Paths must go through EncodePath instead.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += char(c);
    return out;
}

uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

// The kind must be one of the enum's counted values, since the index is not checked.
const wchar_t* KeptKindName(KeptKind kind) { return kKinds[int(kind)].name; }

const wchar_t* KeptKindAsJudged(KeptKind kind) { return kKinds[int(kind)].asJudged; }

// The match is exact, including case; for an unknown name kind stays untouched.
bool ParseKeptKind(const std::wstring& name, KeptKind* kind) {
    for (const KindRow& row : kKinds) {
        if (name == row.name) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

// Days to civil date: the proleptic Gregorian calendar, as FILETIME counts.
std::string FormatFileTime(const FILETIME& time) {
    uint64_t ticks = Ticks(time);
    int64_t days = int64_t(ticks / kTicksPerDay) - kDaysFrom1601To1970;
    uint64_t inDay = ticks % kTicksPerDay;
    // Counts days from 1 March of year 0. With years starting in March the leap day comes last, so
    // month lengths follow one formula. Zero ticks give days = -134774 and z = 584694, hence era 4
    // and day 306 of that era.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // The divisions take out the leap days, so that the rest divides evenly into years of 365
    // days. For day 306 of the era the result is year 0.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp:
    // 0, 31, 61 and so on. Day 306 gives mp = 10 and day 1, which is 1 January.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year that began in the calendar year before, so one
    // is added: 0 + 4 * 400 + 1 = 1601.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buffer[48];
    uint64_t seconds = inDay / 10000000;
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07dZ", int(year), int(month), int(day),
                  int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60), int(inDay % 10000000));
    return buffer;
}

bool ParseFileTime(const std::string& text, FILETIME* time) {
    // yyyy-mm-ddThh:mm:ss.fffffffZ; a year past 9999 takes five digits
    const size_t y4 = text.size() - 24;
    // The length is tested first because y4 wraps around for a text shorter than 24 characters.
    // Positions are counted from the year's end, so y4 is 4 or 5 and the same offsets serve both
    // lengths.
    if ((text.size() != 28 && text.size() != 29) || text[y4] != '-' || text[y4 + 3] != '-' || text[y4 + 6] != 'T' ||
        text[y4 + 9] != ':' || text[y4 + 12] != ':' || text[y4 + 15] != '.' || text[y4 + 23] != 'Z')
        return false;
    auto number = [&](size_t at, size_t n, uint64_t* v) { return ParseUnsigned(text.substr(at, n), ~0ull, v); };
    uint64_t y, mo, d, h, mi, s, f;
    if (!number(0, y4, &y) || !number(y4 + 1, 2, &mo) || !number(y4 + 4, 2, &d) || !number(y4 + 7, 2, &h) ||
        !number(y4 + 10, 2, &mi) || !number(y4 + 13, 2, &s) || !number(y4 + 16, 7, &f))
        return false;
    // Years before 1601 are below what FILETIME can count. The day is held to 31 for every month
    // here; the comparison at the end deals with shorter months.
    if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    // The arithmetic of FormatFileTime in reverse. For 29 February 2000, yy = 1999, era = 4, yoe =
    // 399, mp = 11 and doy = 365, so doe = 146096, the last day of the era.
    int64_t yy = int64_t(y) - (mo <= 2 ? 1 : 0);
    int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    int64_t yoe = yy - era * 400;
    int64_t mp = int64_t(mo) + (mo > 2 ? -3 : 9);
    int64_t doy = (153 * mp + 2) / 5 + int64_t(d) - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468 + kDaysFrom1601To1970;
    // A five-digit year can exceed 64 bits and wrap here; the wrapped value formats as a different
    // time, so the final comparison refuses it. That comparison also refuses a five-digit year
    // with a leading zero.
    uint64_t ticks = uint64_t(days) * kTicksPerDay + ((h * 60 + mi) * 60 + s) * 10000000ull + f;
    time->dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = DWORD(ticks >> 32);
    // A day past the month's end would name another date: only exact round trips count.
    return FormatFileTime(*time) == text;
}

// The order of fields is the one ParseKeptLine expects, with the path last.
std::string FormatKeptLine(const KeptRecord& r) {
    char attributes[16];
    std::snprintf(attributes, sizeof attributes, "%08X", unsigned(r.attributes));
    char volume[16] = {};
    // The volume brings its own tab, so an unknown volume leaves out the whole field and the line
    // has ten fields instead of eleven.
    if (r.volumeKnown) std::snprintf(volume, sizeof volume, "%08X\t", unsigned(r.volume));
    return "kept\t" + std::to_string(r.number) + "\t" + Narrow(KeptKindName(r.kind)) + "\t" + std::to_string(r.size) +
           "\t" + Narrow(r.sha1) + "\t" + attributes + "\t" + FormatFileTime(r.created) + "\t" +
           FormatFileTime(r.accessed) + "\t" + FormatFileTime(r.written) + "\t" + volume + EncodePath(r.path) +
           "\r\n";
}

std::string FormatReturnedLine(unsigned number, const FILETIME& when) {
    return "returned\t" + std::to_string(number) + "\t" + FormatFileTime(when) + "\r\n";
}

// Expects the line without its \r\n. Fields are gathered in a local record, so the caller's record
// changes only when the whole line is valid.
bool ParseKeptLine(const std::string& line, KeptRecord* record) {
    std::vector<std::string> f = SplitTabs(line);
    // Ten fields as lines were first written, eleven with the volume.
    if ((f.size() != 10 && f.size() != 11) || f[0] != "kept") return false;
    KeptRecord r;
    uint64_t value;
    // Numbers start at 1 and must fit 32 bits; zero is refused here and in ParseReturnedLine.
    if (!ParseUnsigned(f[1], 0xFFFFFFFFu, &value) || value == 0) return false;
    r.number = unsigned(value);
    if (!ParseKeptKind(std::wstring(f[2].begin(), f[2].end()), &r.kind)) return false;
    if (!ParseUnsigned(f[3], ~0ull, &r.size)) return false;
    // A SHA-1 is 20 bytes, hence 40 hex digits; uppercase digits are refused.
    if (f[4].size() != 40) return false;
    for (char c : f[4])
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    r.sha1.assign(f[4].begin(), f[4].end());
    uint32_t attributes;
    if (f[5].size() != 8 || !ParseHex(f[5], 0, 8, &attributes)) return false;
    r.attributes = attributes;
    if (!ParseFileTime(f[6], &r.created) || !ParseFileTime(f[7], &r.accessed) || !ParseFileTime(f[8], &r.written))
        return false;
    // With eleven fields f[9] is the volume, with ten it is the path. Taking the path from the
    // back suits both.
    if (f.size() == 11) {
        uint32_t volume;
        if (f[9].size() != 8 || !ParseHex(f[9], 0, 8, &volume)) return false;
        r.volumeKnown = true;
        r.volume = volume;
    }
    if (f.back().empty() || !DecodePath(f.back(), &r.path)) return false;
    *record = r;
    return true;
}

// Use the outputs only after a true result: the time may have been written although the line is
// refused.
bool ParseReturnedLine(const std::string& line, unsigned* number, FILETIME* when) {
    std::vector<std::string> f = SplitTabs(line);
    uint64_t value;
    if (f.size() != 3 || f[0] != "returned" || !ParseUnsigned(f[1], 0xFFFFFFFFu, &value) || value == 0 ||
        !ParseFileTime(f[2], when))
        return false;
    *number = unsigned(value);
    return true;
}

std::string FormatSeenLine(const FILETIME& when) { return "seen\t" + FormatFileTime(when) + "\r\n"; }

bool ParseSeenLine(const std::string& line, FILETIME* when) {
    std::vector<std::string> f = SplitTabs(line);
    return f.size() == 2 && f[0] == "seen" && ParseFileTime(f[1], when);
}


bool IsQuarantineRunName(const std::wstring& name) {
    // yyyymmdd.hhmmss.<pid>[.<k>]: the suffix as MakeRunFolder counts it
    // (2, 3, ...), so one name is never read as two runs'.
    if (name.size() < 17 || name[8] != L'.' || name[15] != L'.') return false;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && (name[i] < L'0' || name[i] > L'9')) return false;
    const size_t dot = name.find(L'.', 16);
    const size_t pidEnd = dot == std::wstring::npos ? name.size() : dot;
    // At least one digit and at most ten, the length of the largest 32-bit number, 4294967295.
    if (pidEnd == 16 || pidEnd - 16 > 10) return false;
    if (dot != std::wstring::npos) {
        const size_t digits = name.size() - dot - 1;
        // Refuses .0, .1 and .02 but accepts .2 and .10, so each count has one spelling and the
        // first run has no suffix.
        if (digits < 1 || digits > 10 || name[dot + 1] == L'0' || (digits == 1 && name[dot + 1] == L'1'))
            return false;
    }
    // A second dot after the pid is refused here too, since just the one at index dot is let
    // through.
    for (size_t i = 16; i < name.size(); ++i)
        if (i != dot && (name[i] < L'0' || name[i] > L'9')) return false;
    return true;
}

namespace {

// Opens a plain file (not a folder, not a link) of at most
// kManifestSizeLimit bytes to read; INVALID_HANDLE_VALUE, with the last
// error set, when it is none.
HANDLE OpenManifest(const std::wstring& path) {
    const std::wstring name = LongPath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return INVALID_HANDLE_VALUE;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A folder or link is reported with the same error as a missing file.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Shared with everyone: a run that is keeping appends while others read,
    // and only its whole lines count.
    HANDLE opened = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return opened;
    // The same by the handle: a link put at the name meanwhile is not read.
    BY_HANDLE_FILE_INFORMATION info{};
    // The error is held here until the handle is closed, because CloseHandle may change the last
    // error.
    DWORD error = ERROR_SUCCESS;
    if (!GetFileInformationByHandle(opened, &info))
        error = GetLastError();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        error = ERROR_FILE_NOT_FOUND;
    else if (((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow) > kManifestSizeLimit)
        error = ERROR_NOT_ENOUGH_MEMORY;
    if (error == ERROR_SUCCESS) return opened;
    CloseHandle(opened);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Reads the open file in chunks, at most kManifestSizeLimit bytes (a line
// appended since the open counts too); false with the last error set.
bool ReadChunks(HANDLE file, const std::function<void(const char*, size_t)>& chunk) {
    std::vector<char> buffer(65536);
    uint64_t total = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &read, nullptr)) return false;
        // A successful read of zero bytes marks the end of the file.
        if (read == 0) return true;
        // Counted before the chunk is handed on, so the one that crosses the limit is not
        // delivered, though earlier ones already were.
        total += read;
        if (total > kManifestSizeLimit) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        chunk(buffer.data(), read);
    }
}

// Builds a Manifest from its lines, in any order: the first kept line of a
// number stands, a returned line gives its number back wherever it stands.
class ManifestBuilder {
public:
    // The three parsers ask for different first words, so at most one accepts a line. Lines none
    // of them accepts are passed over without an error.
    void Line(const std::string& line) {
        KeptRecord record;
        unsigned number = 0;
        FILETIME when{};
        if (ParseKeptLine(line, &record)) {
            // The insert reports whether the number is new; a later kept line with the same number
            // is dropped, and entries stay in the order of the file.
            if (numbers_.insert(record.number).second) manifest_.entries.push_back(ManifestEntry{record, false});
        } else if (ParseReturnedLine(line, &number, &when)) {
            returned_.insert(number);
        } else if (ParseSeenLine(line, &when)) {
            manifest_.seen.push_back(when);
        }
    }
    // Call once, after the last line, since it moves the manifest out. Returned numbers are
    // matched only now, so a returned line for 3 counts even if it came before the kept line for
    // 3; a number with no kept line has no effect.
    Manifest Take() {
        for (ManifestEntry& entry : manifest_.entries) entry.returned = returned_.count(entry.record.number) != 0;
        return std::move(manifest_);
    }

private:
    Manifest manifest_;
    std::set<unsigned> numbers_, returned_;
};

}  // namespace

// Takes the bytes as they are, including an unfinished last line. The caller's text is replaced
// only after a complete read.
bool ReadManifestFile(const std::wstring& path, std::string* text) {
    HANDLE opened = OpenManifest(path);
    if (opened == INVALID_HANDLE_VALUE) return false;
    ScopedHandle file(opened);
    std::string out;
    try {
        if (!ReadChunks(file.get(), [&](const char* data, size_t size) { out.append(data, size); })) return false;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    *text = std::move(out);
    return true;
}

// Calls line for each complete line, without its \r\n. A false result can come after some lines
// were already delivered, so the caller must be ready to discard them.
bool ReadManifestLines(const std::wstring& path, const std::function<void(const std::string&)>& line) {
    HANDLE opened = OpenManifest(path);
    if (opened == INVALID_HANDLE_VALUE) return false;
    ScopedHandle file(opened);
    std::string pending;  // the line read so far, without its end
    try {
        return ReadChunks(file.get(), [&](const char* data, size_t size) {
            // A "\r\n" may fall across two chunks: the search starts at the
            // pending line's last byte.
            size_t from = pending.empty() ? 0 : pending.size() - 1;
            // With abc\r pending and \ndef arriving, the search starts at index 3, finds the line
            // end there, delivers abc and leaves def. Starting near the end also avoids searching
            // a long pending line again with each chunk.
            pending.append(data, size);
            size_t start = 0;
            for (size_t end; (end = pending.find("\r\n", std::max(from, start))) != std::string::npos;
                 start = end + 2)
                line(pending.substr(start, end - start));
            // Keeps the unfinished tail for the next chunk. What is left at the end of the file is
            // never delivered, as its line may still be in the middle of being written.
            pending.erase(0, start);
        });
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// Splits as ReadManifestLines does: a lone \r or \n ends no line, and text after the last \r\n is
// ignored.
Manifest ParseManifest(const std::string& text) {
    ManifestBuilder builder;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        builder.Line(text.substr(start, end - start));
    return builder.Take();
}

// Collects into its own builder, so a read that fails halfway leaves the caller's manifest
// unchanged. An empty file succeeds and gives a manifest without entries.
bool ReadManifest(const std::wstring& path, Manifest* manifest) {
    ManifestBuilder builder;
    if (!ReadManifestLines(path, [&](const std::string& line) { builder.Line(line); })) return false;
    *manifest = builder.Take();
    return true;
}
