#include "quarantine/QuarantineGiveBack.h"

#include <algorithm>
#include <map>
#include <set>

#include "hash/Sha1.h"
#include "log/ConsoleHandler.h"
#include "quarantine/QuarantineTrust.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"
#include "platform/ScopedHandle.h"

namespace {

constexpr DWORD kFolderOrLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
// What SetFileAttributesW may set; the rest (directory, reparse point,
// compression, ...) belongs to the file system.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | 0x2000 /* not content indexed */;
constexpr uint64_t kMaxManifestSize = 1ull << 30;

// One line on the console, in colour, and the same line in the run log.
void Say(const wchar_t* level, uint16_t color, const std::wstring& text) {
    g_console << ConsoleColor(color) << text << ConsoleColor(7) << L"\r\n";
    LogLine(level, text);
}
void SayInfo(const std::wstring& text, uint16_t color = 7) { Say(L"INFO: ", color, text); }
void SayWarning(const std::wstring& text) { Say(L"WARNING: ", 14, text); }
void SayError(const std::wstring& text) { Say(L"ERROR: ", 12, text); }

// The quarantine's folders as far as `run` (all of them when empty) are
// trusted, or an ERROR line names the first that is not and its owner.
bool ChainTrusted(const std::wstring& root, const std::wstring& run) {
    std::wstring folder, why;
    if (QuarantineChainTrusted(root, run, &folder, &why)) return true;
    SayError(L"Quarantine folder not trusted (" + why +
             L"; only Administrators, SYSTEM or the user running the cleaner may own it), nothing read from it: " +
             folder);
    return false;
}

std::wstring Entry(const std::wstring& run, unsigned number) { return run + L":" + std::to_wstring(number); }

std::wstring RunFolder(const std::wstring& root, const std::wstring& run) { return root + run + L"\\"; }

std::wstring BinName(unsigned number) { return std::to_wstring(number) + L".bin"; }

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(LongPath(path).c_str()); }

bool IsPlainFile(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & kFolderOrLink); }

bool IsRealFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

HANDLE OpenToRead(const std::wstring& path) {
    return CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool ReadWholeFile(const std::wstring& path, std::string* text) {
    if (!IsPlainFile(Attributes(path))) return false;
    HANDLE opened = OpenToRead(path);
    if (opened == INVALID_HANDLE_VALUE) return false;
    ScopedHandle file(opened);
    std::string out;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return false;
        if (read == 0) break;
        out.append(buffer, read);
        if (out.size() > kMaxManifestSize) return false;
    }
    *text = std::move(out);
    return true;
}

bool WriteAll(HANDLE file, const char* data, size_t size) {
    while (size > 0) {
        DWORD chunk = DWORD(std::min<size_t>(size, 1u << 20)), written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written != chunk) return false;
        data += chunk;
        size -= chunk;
    }
    return true;
}

// Reads an open file to its end, hashing it, and with `copy` writes each
// chunk there too. False with the failing call's error.
bool HashFile(HANDLE in, HANDLE copy, uint64_t* size, std::wstring* sha1, DWORD* error) {
    hash::Sha1 digest;
    uint64_t total = 0;
    std::vector<char> chunk(1 << 16);
    char* buffer = chunk.data();
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(in, buffer, DWORD(chunk.size()), &read, nullptr)) {
            *error = GetLastError();
            return false;
        }
        if (read == 0) break;
        digest.Update(buffer, read);
        total += read;
        if (copy && !WriteAll(copy, buffer, read)) {
            *error = GetLastError();
            return false;
        }
    }
    uint8_t bytes[hash::Sha1::kDigestSize];
    digest.GetDigest(bytes, sizeof bytes);
    *size = total;
    *sha1 = DigestToHex(bytes);
    return true;
}

// Why the kept bytes cannot stand for the file; empty when they can.
std::wstring Damage(const std::wstring& bin, const KeptRecord& record) {
    const std::wstring name = GetFileNamePart(bin);
    if (!IsPlainFile(Attributes(bin))) return name + L" missing";
    HANDLE opened = OpenToRead(bin);
    if (opened == INVALID_HANDLE_VALUE) return name + L" cannot be read, error " + std::to_wstring(GetLastError());
    ScopedHandle file(opened);
    uint64_t size = 0;
    std::wstring sha1;
    DWORD error = 0;
    if (!HashFile(file.get(), nullptr, &size, &sha1, &error))
        return name + L" cannot be read, error " + std::to_wstring(error);
    if (size != record.size) return L"size differs";
    if (sha1 != record.sha1) return L"SHA-1 differs";
    return {};
}

bool SameBytes(const std::wstring& path, const KeptRecord& record) {
    HANDLE opened = OpenToRead(path);
    if (opened == INVALID_HANDLE_VALUE) return false;
    ScopedHandle file(opened);
    uint64_t size = 0;
    std::wstring sha1;
    DWORD error = 0;
    return HashFile(file.get(), nullptr, &size, &sha1, &error) && size == record.size && sha1 == record.sha1;
}

// "X:\a\b" or "\\?\X:\a\b", every name in it a real one: where a file can
// be given back to, its folders made again below the drive's root.
bool SplitDrivePath(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names) {
    std::wstring rest = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
    if (rest.size() < 4 || rest[1] != L':' || rest[2] != L'\\') return false;
    const wchar_t letter = wchar_t(rest[0] | 0x20);
    if (letter < L'a' || letter > L'z') return false;
    *root = rest.substr(0, 3);
    names->clear();
    size_t start = 3;
    for (;;) {
        size_t slash = rest.find(L'\\', start);
        std::wstring name = rest.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos) return false;
        names->push_back(name);
        if (slash == std::wstring::npos) return true;
        start = slash + 1;
    }
}

// Appends one line in one write and flushes it. A torn last line (a killed
// writer) is closed first, in the same write, with a tab that no record
// parses with: a record cut short must never come to count.
bool AppendToManifest(const std::wstring& manifest, const std::string& line, DWORD* error) {
    std::string text;
    if (!ReadWholeFile(manifest, &text)) {
        *error = GetLastError();
        return false;
    }
    const bool closed = text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
    const std::string write = closed ? line : "\t\r\n" + line;
    HANDLE opened = CreateFileW(LongPath(manifest).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    ScopedHandle file(opened);
    LONG high = 0;
    const bool atEnd =
        SetFilePointer(file.get(), 0, &high, FILE_END) != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
    if (!atEnd || !WriteAll(file.get(), write.data(), write.size()) || !FlushFileBuffers(file.get())) {
        *error = GetLastError();
        return false;
    }
    return true;
}

enum class Result { Given, Refused, Nothing };

void RemoveBin(const std::wstring& bin) {
    const std::wstring path = LongPath(bin);
    if (DeleteFileW(path.c_str())) return;
    // One the clean kept read-only.
    if (!(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path.c_str())))
        SayWarning(L"Kept bytes given back could not be removed (error " + std::to_wstring(GetLastError()) + L"): " +
                   bin);
}

// The kept file is back at its original path: the manifest says so, then
// the .bin goes.
void Record(const std::wstring& root, const std::wstring& run, const KeptRecord& record) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    DWORD error = 0;
    if (!AppendToManifest(RunFolder(root, run) + kManifestName, FormatReturnedLine(record.number, now), &error)) {
        // The .bin stays: a later give-back finds the same bytes in place and
        // records it then.
        SayWarning(L"Given back, but the manifest could not say so (error " + std::to_wstring(error) +
                   L"); " + BinName(record.number) + L" stays: " + record.path + L" (" + Entry(run, record.number) +
                   L")");
        return;
    }
    RemoveBin(RunFolder(root, run) + BinName(record.number));
}

void RemoveTemporary(const std::wstring& temporary) {
    const std::wstring path = LongPath(temporary);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

Result GiveBackEntry(const std::wstring& root, const std::wstring& run, const QuarantineEntry& entry,
                     const WormFileConfirm& confirm) {
    const KeptRecord& record = entry.record;
    const std::wstring name = Entry(run, record.number);
    const std::wstring& path = record.path;
    if (entry.state == EntryState::GivenBack) {
        SayInfo(L"Already given back: " + path + L" (" + name + L")");
        // A give-back killed after its manifest line left the kept bytes: they go now.
        const std::wstring bin = RunFolder(root, run) + BinName(record.number);
        if (IsPlainFile(Attributes(bin))) RemoveBin(bin);
        return Result::Nothing;
    }
    if (entry.state == EntryState::Damaged) {
        SayError(L"Not given back, damaged in the quarantine (" + entry.damage + L"): " + path + L" (" + name + L")");
        return Result::Refused;
    }
    std::wstring driveRoot;
    std::vector<std::wstring> names;
    if (!SplitDrivePath(path, &driveRoot, &names)) {
        SayError(L"Not given back, not a path on a drive: " + path + L" (" + name + L" stays kept)");
        return Result::Refused;
    }
    DWORD there = Attributes(path);
    if (there != INVALID_FILE_ATTRIBUTES) {
        // A give-back killed after its rename left the file in place and the
        // entry kept: the same bytes there finish it; anything else stays.
        if (IsPlainFile(there) && SameBytes(path, record)) {
            SayInfo(L"Already back at its original path: " + path + L" (" + name + L")");
            Record(root, run, record);
            return Result::Given;
        }
        SayError(L"Not given back, something is already at its original path: " + path + L" (" + name +
                 L" stays kept)");
        return Result::Refused;
    }
    if (!IsMissing(GetLastError())) {
        SayError(L"Not given back, its original path cannot be checked (error " + std::to_wstring(GetLastError()) +
                 L"): " + path + L" (" + name + L" stays kept)");
        return Result::Refused;
    }
    if ((record.kind == KeptKind::WormScript || record.kind == KeptKind::WormShortcut) && !confirm(record)) {
        SayWarning(L"Not given back, declined: the clean judged it the worm's: " + path + L" (" + name +
                   L" stays kept)");
        return Result::Refused;
    }

    // The folders on the way: made again where the clean removed them, never
    // entered through a link.
    std::wstring folder = driveRoot;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        folder += names[i];
        DWORD attributes = Attributes(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (!IsMissing(GetLastError()) || !CreateDirectoryW(LongPath(folder).c_str(), nullptr)) {
                SayError(L"Not given back, its folder cannot be made (error " + std::to_wstring(GetLastError()) +
                         L"): " + folder + L" (" + name + L" stays kept)");
                return Result::Refused;
            }
            SayInfo(L"Folder made again: " + folder);
        } else if (!IsRealFolder(attributes)) {
            SayError(L"Not given back, " +
                     std::wstring(attributes & FILE_ATTRIBUTE_REPARSE_POINT ? L"a link" : L"a file") +
                     L" stands on its way: " + folder + L" (" + name + L" stays kept)");
            return Result::Refused;
        }
        folder += L"\\";
    }

    // Whole under a temporary name first: a kill leaves no half file at the
    // original path. The name is this entry's own, so one a killed give-back
    // left is taken away first.
    const std::wstring temporary = folder + L"~DrovikCleaner." + run + L"." + std::to_wstring(record.number) + L".tmp";
    if (IsPlainFile(Attributes(temporary))) RemoveTemporary(temporary);
    auto fail = [&](const std::wstring& what, DWORD error) {
        SayError(L"Not given back, " + what + L" (error " + std::to_wstring(error) + L"): " + path + L" (" + name +
                 L" stays kept)");
        return Result::Refused;
    };
    {
        HANDLE kept = OpenToRead(RunFolder(root, run) + BinName(record.number));
        if (kept == INVALID_HANDLE_VALUE) return fail(L"the kept bytes cannot be read", GetLastError());
        ScopedHandle bin(kept);
        HANDLE copy = CreateFileW(LongPath(temporary).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (copy == INVALID_HANDLE_VALUE) return fail(L"the file cannot be written", GetLastError());
        uint64_t size = 0;
        std::wstring sha1;
        DWORD error = 0;
        bool copied = HashFile(bin.get(), copy, &size, &sha1, &error);
        bool whole = copied && size == record.size && sha1 == record.sha1;
        bool done = whole && SetFileTime(copy, &record.created, &record.accessed, &record.written) &&
                    FlushFileBuffers(copy);
        if (whole && !done) error = GetLastError();
        CloseHandle(copy);
        if (!done) {
            RemoveTemporary(temporary);
            if (copied && !whole) {
                SayError(L"Not given back, damaged in the quarantine (" +
                         std::wstring(size != record.size ? L"size differs" : L"SHA-1 differs") + L"): " + path +
                         L" (" + name + L")");
                return Result::Refused;
            }
            return fail(L"the file cannot be written", error);
        }
    }
    DWORD attributes = record.attributes & kSettableAttributes;
    if (!SetFileAttributesW(LongPath(temporary).c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
        SayWarning(L"Attributes not given back (error " + std::to_wstring(GetLastError()) + L"): " + path);
    if (!MoveFileW(LongPath(temporary).c_str(), LongPath(path).c_str())) {
        DWORD error = GetLastError();
        RemoveTemporary(temporary);
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            SayError(L"Not given back, something is already at its original path: " + path + L" (" + name +
                     L" stays kept)");
            return Result::Refused;
        }
        return fail(L"the file cannot be put in place", error);
    }
    Record(root, run, record);
    SayInfo(L"Given back: " + path + L" (" + name + L")", 10);
    return Result::Given;
}

std::wstring StateText(const QuarantineEntry& entry) {
    switch (entry.state) {
    case EntryState::Kept:
        return L"kept";
    case EntryState::GivenBack:
        return L"given back";
    default:
        return L"damaged (" + entry.damage + L")";
    }
}

}  // namespace

bool IsRunFolderName(const std::wstring& name) {
    // yyyymmdd.hhmmss.<pid>: a process id has at most 10 digits.
    if (name.size() < 17 || name.size() > 26 || name[8] != L'.' || name[15] != L'.') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != 8 && i != 15 && (name[i] < L'0' || name[i] > L'9')) return false;
    return true;
}

std::vector<std::wstring> QuarantineRuns(const std::wstring& root, DWORD* error) {
    std::vector<std::wstring> runs;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(LongPath(root + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        if (error && !IsMissing(why)) *error = why;
        return runs;
    }
    do {
        std::wstring name = data.cFileName;
        if (IsQuarantineRunName(name) && IsRealFolder(data.dwFileAttributes)) runs.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(runs.begin(), runs.end());
    return runs;
}

bool ReadQuarantineRun(const std::wstring& root, const std::wstring& run, std::vector<QuarantineEntry>* entries) {
    entries->clear();
    if (!IsQuarantineRunName(run) || !IsRealFolder(Attributes(RunFolder(root, run)))) return false;
    std::string text;
    if (!ReadWholeFile(RunFolder(root, run) + kManifestName, &text)) return false;
    std::set<unsigned> numbers, returned;
    for (size_t start = 0;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;  // a torn last line, or none
        std::string line = text.substr(start, end - start);
        start = end + 2;
        KeptRecord record;
        unsigned number = 0;
        FILETIME when{};
        if (ParseKeptLine(line, &record)) {
            if (numbers.insert(record.number).second) entries->push_back(QuarantineEntry{record, EntryState::Kept, {}});
        } else if (ParseReturnedLine(line, &number, &when)) {
            returned.insert(number);
        }
    }
    for (auto& entry : *entries) {
        if (returned.count(entry.record.number)) {
            entry.state = EntryState::GivenBack;
            continue;
        }
        entry.damage = Damage(RunFolder(root, run) + BinName(entry.record.number), entry.record);
        if (!entry.damage.empty()) entry.state = EntryState::Damaged;
    }
    return true;
}

bool ParseGiveBackRequest(const std::wstring& text, GiveBackRequest* request) {
    size_t colon = text.find(L':');
    if (colon == std::wstring::npos) return false;
    GiveBackRequest r;
    r.run = text.substr(0, colon);
    std::wstring which = text.substr(colon + 1);
    if (!IsRunFolderName(r.run) || which.empty()) return false;
    if (which[0] >= L'0' && which[0] <= L'9') {
        uint64_t n = 0;
        for (wchar_t c : which) {
            if (c < L'0' || c > L'9') return false;
            n = n * 10 + uint64_t(c - L'0');
            if (n > 0xFFFFFFFFull) return false;
        }
        if (n == 0) return false;
        r.number = unsigned(n);
    } else if (!ParseKeptKind(which, &r.kind)) {
        return false;
    }
    *request = r;
    return true;
}

GiveBackOutcome GiveBack(const std::wstring& root, const GiveBackRequest& request, const WormFileConfirm& confirm) {
    GiveBackOutcome outcome;
    if (!ChainTrusted(root, {})) {
        ++outcome.refused;
        return outcome;
    }
    const DWORD folder = IsRunFolderName(request.run) ? Attributes(RunFolder(root, request.run))
                                                     : INVALID_FILE_ATTRIBUTES;
    // Not "no such run" when the run may be there and only cannot be seen.
    if (folder == INVALID_FILE_ATTRIBUTES && IsRunFolderName(request.run) && !IsMissing(GetLastError())) {
        SayError(L"The quarantine run cannot be read (error " + std::to_wstring(GetLastError()) + L"): " +
                 RunFolder(root, request.run));
        ++outcome.refused;
        return outcome;
    }
    if (!IsRealFolder(folder)) {
        SayError(L"No such run in the quarantine: " + request.run);
        outcome.unknownRun = true;
        return outcome;
    }
    if (!ChainTrusted(root, request.run)) {
        ++outcome.refused;
        return outcome;
    }
    std::vector<QuarantineEntry> entries;
    if (!ReadQuarantineRun(root, request.run, &entries)) {
        SayError(L"The manifest of run " + request.run + L" cannot be read: " + RunFolder(root, request.run) +
                 kManifestName);
        ++outcome.refused;
        return outcome;
    }
    std::vector<const QuarantineEntry*> chosen;
    for (const auto& entry : entries) {
        if (request.number ? entry.record.number == request.number
                           : entry.record.kind == request.kind && entry.state != EntryState::GivenBack)
            chosen.push_back(&entry);
    }
    if (request.number && chosen.empty()) {
        SayError(L"No such entry in the quarantine: " + Entry(request.run, request.number));
        outcome.unknownEntry = true;
        return outcome;
    }
    if (chosen.empty())
        SayInfo(L"Nothing of kind " + std::wstring(KeptKindName(request.kind)) + L" kept in run " + request.run);
    for (const auto* entry : chosen) {
        Result result = GiveBackEntry(root, request.run, *entry, confirm);
        if (result == Result::Given) ++outcome.given;
        if (result == Result::Refused) ++outcome.refused;
    }
    return outcome;
}

int ListQuarantine(const std::wstring& root) {
    SayInfo(L"Quarantine: " + root, 11);
    if (!ChainTrusted(root, {})) return -1;
    DWORD error = ERROR_SUCCESS;
    std::vector<std::wstring> runs = QuarantineRuns(root, &error);
    // An administrator's quarantine seen by an ordinary user is not an empty one.
    if (error != ERROR_SUCCESS) {
        SayError(L"The quarantine cannot be listed (error " + std::to_wstring(error) + L"): " + root);
        return -1;
    }
    if (runs.empty()) SayInfo(L"The quarantine is empty.");
    bool untrusted = false;
    for (const auto& run : runs) {
        if (!ChainTrusted(root, run)) {
            untrusted = true;
            continue;
        }
        std::vector<QuarantineEntry> entries;
        if (!ReadQuarantineRun(root, run, &entries)) {
            SayWarning(L"Quarantine run " + run + L": its manifest cannot be read");
            continue;
        }
        SayInfo(L"Quarantine run " + run + L": " + std::to_wstring(entries.size()) + L" entries", 11);
        for (const auto& entry : entries) {
            const KeptRecord& r = entry.record;
            const uint16_t color = entry.state == EntryState::Damaged     ? 12
                                   : entry.state == EntryState::GivenBack ? 10
                                                                          : 7;
            SayInfo(L"  " + Entry(run, r.number) + L" " + KeptKindName(r.kind) + L" " + std::to_wstring(r.size) +
                        L" bytes, " + StateText(entry) + L": " + r.path,
                    color);
        }
    }
    return untrusted ? -1 : int(runs.size());
}
