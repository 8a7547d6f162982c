#include "quarantine/QuarantineGiveBack.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>

#include "hash/HandleSha1.h"
#include "hash/Sha1.h"
#include "platform/HeldFolders.h"
#include "log/ConsoleHandler.h"
#include "quarantine/Quarantine.h"
#include "quarantine/QuarantineDelete.h"
#include "quarantine/QuarantineTrust.h"
#include "log/LogFile.h"
#include "platform/NativeProbe.h"
#include "platform/PathServices.h"
#include "platform/ScopedHandle.h"

namespace {

using namespace held;

constexpr DWORD kFolderOrLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
// What SetFileAttributesW may set; the rest (directory, reparse point,
// compression, ...) belongs to the file system.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | 0x2000 /* not content indexed */;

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
             (QuarantineTokenIsAdministrators()
                  ? L"; an administrator's run trusts only a folder that Administrators or SYSTEM own"
                  : L"; only a folder that Administrators, SYSTEM or the user running the cleaner own is trusted") +
             L"), nothing read from it: " + folder);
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


HANDLE OpenToRead(const std::wstring& path) {
    return CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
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
    hash::ChunkSink write;
    if (copy) write = [copy](const char* data, DWORD n) { return WriteAll(copy, data, n); };
    if (hash::Sha1OfHandle(in, size, sha1, write)) return true;
    *error = GetLastError();
    return false;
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


// Appends one line in one write and flushes it. A torn last line (a killed
// writer) is closed first, in the same write, with a tab that no record
// parses with: a record cut short must never come to count.
bool AppendToManifest(const std::wstring& manifest, const std::string& line, DWORD* error) {
    std::string text;
    if (!ReadManifestFile(manifest, &text)) {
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


std::wstring SerialText(DWORD serial) {
    wchar_t text[16];
    swprintf(text, 16, L"%04X-%04X", unsigned(serial >> 16), unsigned(serial & 0xFFFF));
    return text;
}

bool SameBytes(HANDLE file, const KeptRecord& record) {
    uint64_t size = 0;
    std::wstring sha1;
    DWORD error = 0;
    return HashFile(file, nullptr, &size, &sha1, &error) && size == record.size && sha1 == record.sha1;
}

Result GiveBackEntry(const std::wstring& root, const std::wstring& run, const QuarantineEntry& entry,
                     const std::wstring& destination, const WormFileConfirm& confirm) {
    const KeptRecord& record = entry.record;
    const std::wstring name = Entry(run, record.number);
    if (entry.state == EntryState::GivenBack) {
        SayInfo(L"Already given back: " + record.path + L" (" + name + L")");
        // A give-back killed after its manifest line left the kept bytes: they go now.
        const std::wstring bin = RunFolder(root, run) + BinName(record.number);
        if (IsPlainFile(Attributes(bin))) RemoveBin(bin);
        return Result::Nothing;
    }
    if (entry.state == EntryState::Damaged) {
        SayError(L"Not given back, damaged in the quarantine (" + entry.damage + L"): " + record.path + L" (" + name +
                 L")");
        return Result::Refused;
    }
    // Where it belongs in the terms of the Windows it was kept on (an
    // offline one's C:\ is the folder given for it).
    std::wstring original;
    if (!PathOfKept(record.path, &original)) {
        SayError(L"Not given back, no path of the Windows it was kept on: " + record.path + L" (" + name +
                 L" stays kept)");
        return Result::Refused;
    }
    const std::wstring path = destination.empty() ? original : destination + L"\\" + GetFileNamePart(record.path);
    const std::wstring kept = L" (" + name + L" stays kept)";
    std::wstring driveRoot;
    std::vector<std::wstring> names;
    if (!SplitDrivePath(path, &driveRoot, &names)) {
        SayError(L"Not given back, not a path on a drive: " + path + kept);
        return Result::Refused;
    }
    // A stick back at another letter, or another medium at its own: the
    // file is not that volume's. A folder the technician names is their choice.
    if (destination.empty() && record.volumeKnown) {
        DWORD serial = 0;
        if (!VolumeSerialOf(path, &serial)) {
            SayError(L"Not given back, its drive cannot be read (error " + std::to_wstring(GetLastError()) + L"): " +
                     path + kept);
            return Result::Refused;
        }
        if (serial != record.volume) {
            SayError(L"Not given back, " + driveRoot + L" now holds another volume (serial " + SerialText(serial) +
                     L", kept from " + SerialText(record.volume) + L"): " + path + kept);
            return Result::Refused;
        }
    }
    const std::wstring leaf = names.back();
    names.pop_back();
    HeldWay way(driveRoot, names);
    way.onMade = [](const std::wstring& folder) { SayInfo(L"Folder made again: " + folder); };
    std::wstring why;
    HeldWay::Step step = way.Hold(false, &why);
    if (step == HeldWay::Step::Refused) {
        SayError(L"Not given back, " + why + kept);
        return Result::Refused;
    }
    if (step == HeldWay::Step::Held) {
        const DWORD attributes = Attributes(way.Folder() + leaf);
        HANDLE there = nullptr;
        const NTSTATUS status = attributes != INVALID_FILE_ATTRIBUTES && !IsPlainFile(attributes)
                                    ? kIsADirectory
                                    : OpenIn(way.Last(), leaf, GENERIC_READ, FILE_SHARE_READ, kOpen,
                                             kNonDirectoryFile | kOpenReparsePoint, &there);
        if (status >= 0) {
            // A give-back killed after its rename left the file in place and
            // the entry kept: the same bytes there finish it; anything else stays.
            BY_HANDLE_FILE_INFORMATION info;
            const bool same = GetFileInformationByHandle(there, &info) && IsPlainFile(info.dwFileAttributes) &&
                              SameBytes(there, record);
            CloseHandle(there);
            if (same) {
                SayInfo(L"Already back at its original path: " + path + L" (" + name + L")");
                Record(root, run, record);
                return Result::Given;
            }
            SayError(L"Not given back, something is already at its original path: " + path + kept);
            return Result::Refused;
        }
        if (status == kIsADirectory || status == kNameCollision) {
            SayError(L"Not given back, something is already at its original path: " + path + kept);
            return Result::Refused;
        }
        if (status != kNameNotFound) {
            SayError(L"Not given back, its original path cannot be checked (error " +
                     std::to_wstring(ErrorOf(status)) + L"): " + path + kept);
            return Result::Refused;
        }
    }
    // Every kind is something a rule judged the worm's, able to start it again.
    if (!confirm(record)) {
        SayWarning(L"Not given back, declined: the clean judged it the worm's: " + path + kept);
        return Result::Refused;
    }
    // The folders on the way: made again where the clean removed them.
    if (way.Hold(true, &why) != HeldWay::Step::Held) {
        SayError(L"Not given back, " + why + kept);
        return Result::Refused;
    }
    const std::wstring folder = way.Folder();
    auto fail = [&](const std::wstring& what, DWORD error) {
        SayError(L"Not given back, " + what + L" (error " + std::to_wstring(error) + L"): " + path + kept);
        return Result::Refused;
    };

    // Whole under a temporary name first: a kill leaves no half file at the
    // original path. The name is this entry's own, so one a killed give-back
    // left is taken away first.
    const std::wstring temporaryName = L"~DrovikCleaner." + run + L"." + std::to_wstring(record.number) + L".tmp";
    const std::wstring temporary = LongPath(folder + temporaryName);
    HANDLE left = nullptr;
    if (OpenIn(way.Last(), temporaryName, FILE_WRITE_ATTRIBUTES | DELETE, 0, kOpen,
               kNonDirectoryFile | kOpenReparsePoint, &left) >= 0) {
        // Read-only refuses a delete; the name may be another name of a file
        // that is not ours (a hard link planted at it), which keeps its own.
        DeleteOpenedFile(left, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, temporary);
        CloseHandle(left);
    }
    HANDLE bin = OpenToRead(RunFolder(root, run) + BinName(record.number));
    if (bin == INVALID_HANDLE_VALUE) return fail(L"the kept bytes cannot be read", GetLastError());
    // Open, unshared, until it stands at its name: no one can take it away
    // meanwhile, so its folder is never empty again while this runs.
    HANDLE copy = nullptr;
    NTSTATUS made = OpenIn(way.Last(), temporaryName, GENERIC_READ | GENERIC_WRITE | DELETE, 0, kCreate,
                           kNonDirectoryFile, &copy);
    if (made < 0) {
        CloseHandle(bin);
        return fail(L"the file cannot be written", ErrorOf(made));
    }
    uint64_t size = 0;
    std::wstring sha1;
    DWORD error = 0;
    bool copied = HashFile(bin, copy, &size, &sha1, &error);
    CloseHandle(bin);
    bool whole = copied && size == record.size && sha1 == record.sha1;
    bool done =
        whole && SetFileTime(copy, &record.created, &record.accessed, &record.written) && FlushFileBuffers(copy);
    if (whole && !done) error = GetLastError();
    if (!done) {
        DeleteAndClose(copy);
        if (copied && !whole) {
            SayError(L"Not given back, damaged in the quarantine (" +
                     std::wstring(size != record.size ? L"size differs" : L"SHA-1 differs") + L"): " + path + L" (" +
                     name + L")");
            return Result::Refused;
        }
        return fail(L"the file cannot be written", error);
    }
    // By name in the held folder, which holds this open file now: nothing
    // else can stand at that path.
    DWORD attributes = record.attributes & kSettableAttributes;
    if (!SetFileAttributesW(temporary.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
        SayWarning(L"Attributes not given back (error " + std::to_wstring(GetLastError()) + L"): " + path);
    NTSTATUS renamed = RenameInto(copy, way.Last(), leaf);
    if (renamed < 0) {
        SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteAndClose(copy);
        if (renamed == kNameCollision) {
            SayError(L"Not given back, something is already at its original path: " + path + kept);
            return Result::Refused;
        }
        return fail(L"the file cannot be put in place", ErrorOf(renamed));
    }
    // Given back only once it stands at its name in the held folders: the
    // handle renamed there is the file written.
    CloseHandle(copy);
    Record(root, run, record);
    SayInfo(L"Given back: " + path + L" (" + name + L")", 10);
    return Result::Given;
}

bool ReadRun(const std::wstring& root, const std::wstring& run, Manifest* manifest) {
    if (!IsQuarantineRunName(run) || !IsRealFolder(Attributes(RunFolder(root, run)))) return false;
    return ReadManifest(RunFolder(root, run) + kManifestName, manifest);
}

// The entry's state: its kept bytes are hashed only for an entry not given back.
QuarantineEntry StateOf(const std::wstring& root, const std::wstring& run, const ManifestEntry& entry) {
    QuarantineEntry out{entry.record, EntryState::Kept, {}};
    if (entry.returned) {
        out.state = EntryState::GivenBack;
        return out;
    }
    out.damage = Damage(RunFolder(root, run) + BinName(entry.record.number), entry.record);
    if (!out.damage.empty()) out.state = EntryState::Damaged;
    return out;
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

std::vector<std::wstring> QuarantineRuns(const std::wstring& root, DWORD* error) {
    std::vector<std::wstring> runs;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(LongPath(root + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        if (error && !IsNotFoundError(why)) *error = why;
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
    Manifest manifest;
    if (!ReadRun(root, run, &manifest)) return false;
    for (const ManifestEntry& entry : manifest.entries) entries->push_back(StateOf(root, run, entry));
    return true;
}

bool ParseGiveBackRequest(const std::wstring& text, GiveBackRequest* request) {
    size_t colon = text.find(L':');
    if (colon == std::wstring::npos) return false;
    GiveBackRequest r;
    r.text = text;
    r.run = text.substr(0, colon);
    std::wstring which = text.substr(colon + 1);
    // Neither a number nor a kind holds a colon: one after it starts the folder.
    const size_t folderColon = which.find(L':');
    if (folderColon != std::wstring::npos) {
        r.folder = which.substr(folderColon + 1);
        which.resize(folderColon);
        // cmd keeps the quote of "E:\My Files\" after its backslash; no
        // Windows name holds one.
        if (!r.folder.empty() && r.folder.back() == L'"') r.folder.pop_back();
        if (r.folder.size() < 3 || r.folder[2] != L'\\' ||
            r.folder.find_first_of(L":<>\"|?*", 2) != std::wstring::npos)
            return false;
        r.folder = WithoutTrailingBackslashes(r.folder, 3);
        if (r.folder.size() == 3) r.folder.pop_back();  // a drive's root, "E:"
        std::wstring driveRoot;
        std::vector<std::wstring> names;
        if (!SplitDrivePath(r.folder + L"\\x", &driveRoot, &names)) return false;
    }
    if (!IsQuarantineRunName(r.run) || which.empty()) return false;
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
    const DWORD folder = IsQuarantineRunName(request.run) ? Attributes(RunFolder(root, request.run))
                                                     : INVALID_FILE_ATTRIBUTES;
    // Not "no such run" when the run may be there and only cannot be seen.
    if (folder == INVALID_FILE_ATTRIBUTES && IsQuarantineRunName(request.run) && !IsNotFoundError(GetLastError())) {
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
    Manifest manifest;
    if (!ReadRun(root, request.run, &manifest)) {
        SayError(L"The manifest of run " + request.run + L" cannot be read: " + RunFolder(root, request.run) +
                 kManifestName);
        ++outcome.refused;
        return outcome;
    }
    // Only the entries chosen are looked at: one entry of a large run is
    // not a hash of every kept file.
    std::vector<QuarantineEntry> chosen;
    for (const ManifestEntry& entry : manifest.entries) {
        if (request.number ? entry.record.number == request.number
                           : entry.record.kind == request.kind && !entry.returned)
            chosen.push_back(StateOf(root, request.run, entry));
    }
    if (request.number && chosen.empty()) {
        SayError(L"No such entry in the quarantine: " + Entry(request.run, request.number));
        outcome.unknownEntry = true;
        return outcome;
    }
    if (chosen.empty())
        SayInfo(L"Nothing of kind " + std::wstring(KeptKindName(request.kind)) + L" kept in run " + request.run);
    for (const auto& entry : chosen) {
        Result result = GiveBackEntry(root, request.run, entry, request.folder, confirm);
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
