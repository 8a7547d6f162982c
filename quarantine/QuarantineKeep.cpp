// Keeping a file in the quarantine before the clean deletes it: its bytes as
// "<n>.bin" in the run's folder, then its manifest line, then (the caller)
// the delete. A file whose bytes cannot be kept is not deleted.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>

#include "quarantine/Quarantine.h"
#include "quarantine/QuarantineTrust.h"
#include "platform/HeldFolders.h"
#include "hash/HandleSha1.h"
#include "hash/Sha1.h"
#include "log/LogFile.h"
#include "platform/Host.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"

const char* const kManifestHeader =
    "# DrovikCleaner quarantine manifest: kept n kind size sha1 attributes created accessed written path; "
    "returned n time\r\n";

namespace {

constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FNV-1a of the folded path: what an entry keeps of its path. Two paths of
// one digest would also need the same size and SHA-1 to be taken for each
// other, and the copy is read again before it stands for a file.
uint64_t PathKey(const std::wstring& path) {
    uint64_t h = 1469598103934665603ull;
    for (wchar_t c : FoldedName(path)) h = (h ^ uint64_t(uint32_t(c))) * 1099511628211ull;
    return h;
}

// The path as the manifest names it (KeptPathOf); as it is where it is no
// part of the Windows cleaned, which a lookup then never finds.
std::wstring InKeptTerms(const std::wstring& path) {
    std::wstring kept;
    return KeptPathOf(path, &kept) ? kept : path;
}

// The key of the folder a file lies directly in.
uint64_t FolderKey(const std::wstring& path) {
    const size_t slash = path.rfind(L'\\');
    return PathKey(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash));
}

// 40 hex digits into 20 bytes; false for anything else.
bool Sha1Bytes(const std::wstring& hex, uint8_t out[hash::Sha1::kDigestSize]) {
    if (hex.size() != 2 * hash::Sha1::kDigestSize) return false;
    auto digit = [](wchar_t c) {
        return c >= L'0' && c <= L'9' ? int(c - L'0') : c >= L'a' && c <= L'f' ? int(c - L'a' + 10) : -1;
    };
    for (size_t i = 0; i < hash::Sha1::kDigestSize; ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = uint8_t(high * 16 + low);
    }
    return true;
}

// Owns a file handle (INVALID_HANDLE_VALUE when none).
struct File {
    HANDLE h = INVALID_HANDLE_VALUE;
    File() = default;
    explicit File(HANDLE handle) : h(handle) {}
    ~File() { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    void Close() {
        if (ok()) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// Days since 1601-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFrom1601(int year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = unsigned(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468 + 134774;  // from 1970-01-01, then from 1601-01-01
}

// SHA-1 and size of what the handle reads from its current position on.
bool HashRest(HANDLE h, uint8_t sha1[hash::Sha1::kDigestSize], uint64_t& size) {
    return hash::Sha1OfHandle(h, &size, sha1);
}

}  // namespace

bool ParseRunTimestamp(const std::wstring& name, int64_t* seconds) {
    if (!IsQuarantineRunName(name)) return false;
    int v[14];
    for (size_t i = 0, k = 0; i < 15; ++i) {
        if (i == 8) continue;
        v[k++] = name[i] - L'0';
    }
    const int year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    const unsigned month = unsigned(v[4] * 10 + v[5]), day = unsigned(v[6] * 10 + v[7]);
    const int hour = v[8] * 10 + v[9], minute = v[10] * 10 + v[11], second = v[12] * 10 + v[13];
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    *seconds = DaysFrom1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

int64_t LocalSecondsNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return DaysFrom1601(now.wYear, now.wMonth, now.wDay) * 86400 + now.wHour * 3600 + now.wMinute * 60 +
           now.wSecond;
}

// The clean copies files out of every user's profile into a folder that
// every local user may read by default: its folders admit Administrators
// and SYSTEM alone, and hand that on to the files made in them (the parent's
// inheritable entries are shut out). Their owner is asked to be the
// Administrators group: on XP an administrator's folder is otherwise owned by
// that user, and another administrator's run would not trust it. A token
// that may not name that owner (not an administrator's) makes it its own.
namespace {

bool MakeDirectory(const std::wstring& path, bool takeExisting) {
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    PSID admins = nullptr, system = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
        return false;
    std::unique_ptr<void, PVOID (WINAPI*)(PSID)> adminsOwner(admins, FreeSid);
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;
    std::unique_ptr<void, PVOID (WINAPI*)(PSID)> systemOwner(system, FreeSid);
    const DWORD aceBase = DWORD(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD));
    const DWORD aclSize = DWORD(sizeof(ACL)) + 2 * aceBase + GetLengthSid(admins) + GetLengthSid(system);
    std::unique_ptr<DWORD[]> aclBuffer(new DWORD[aclSize / sizeof(DWORD) + 1]());
    PACL acl = reinterpret_cast<PACL>(aclBuffer.get());
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, admins) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !SetSecurityDescriptorOwner(&descriptor, admins, FALSE))
        return false;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    const std::wstring bare = WithoutTrailingBackslashes(path);
    if (CreateDirectoryW(LongPath(bare).c_str(), &attributes)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_OWNER) {
        if (!SetSecurityDescriptorOwner(&descriptor, nullptr, FALSE)) return false;
        if (CreateDirectoryW(LongPath(bare).c_str(), &attributes)) return true;
        error = GetLastError();
    }
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
    if (!takeExisting) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    const DWORD existing = GetFileAttributesW(LongPath(bare).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) &&
        !(existing & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    SetLastError(ERROR_DIRECTORY);
    return false;
}

// A name no one can know before this run picks it: the folder made in the
// place of a planted one that cannot be moved aside.
std::wstring UnguessableSuffix(unsigned attempt) {
    struct {
        LARGE_INTEGER counter;
        FILETIME now;
        DWORD pid, attempt;
        const void* stack;
    } seed{};
    QueryPerformanceCounter(&seed.counter);
    GetSystemTimeAsFileTime(&seed.now);
    seed.pid = GetCurrentProcessId();
    seed.attempt = attempt;
    seed.stack = &seed;
    hash::Sha1 sha;
    sha.Update(&seed, sizeof seed);
    uint8_t digest[hash::Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    return DigestToHex(digest).substr(0, 16);
}

FILETIME UtcNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

int64_t Ticks(const FILETIME& t) { return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime); }

}  // namespace

bool CreateAdministratorsOnlyDirectory(const std::wstring& path) { return MakeDirectory(path, true); }
bool MakeNewAdministratorsOnlyDirectory(const std::wstring& path) { return MakeDirectory(path, false); }

QuarantineKeeper::QuarantineKeeper(std::wstring root, std::wstring run)
    : root_(std::move(root)), run_(std::move(run)) {}

QuarantineKeeper::~QuarantineKeeper() {
    // A batch never flushed (a run that ends in a fault) deletes nothing, and
    // its copies, which no line names, go.
    for (Staged& staged : staged_) {
        CloseHandle(staged.bin);
        DeleteFileW(LongPath(staged.binPath).c_str());
    }
    if (manifest_ != INVALID_HANDLE_VALUE) CloseHandle(manifest_);
}

bool QuarantineKeeper::Refuse(const std::wstring& path, const wchar_t* why, DWORD error) {
    ++notKept_;
    LogLine(L"ERROR: ", L"KWTQK01: " + path + L" (not kept in the quarantine: " + why + L", error " +
                            std::to_wstring(error) + L"; not deleted)");
    return false;
}

// A folder this run made that it still cannot trust (the system gave it
// another owner, or an entry that lets others write) is not used either.
bool QuarantineKeeper::Trusted(const std::wstring& folder) {
    std::wstring why;
    if (QuarantineFolderTrusted(folder, &why)) return true;
    if (!untrustedSaid_)
        LogLine(L"ERROR: ", L"Quarantine folder not trusted (" + why + L"), nothing kept in it: " + folder + L"\\");
    untrustedSaid_ = true;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// A folder of the quarantine someone else made (any user may make folders
// in the common application data) is never read, entered or deleted: it
// could hold entries of theirs, and they could read what is kept in it. It
// is renamed aside in its parent, where its maker finds it whole, and a new
// folder takes its name; where it cannot be moved, the new folder takes a
// name no one could know before this run.
bool QuarantineKeeper::MakeChainFolder(std::wstring* folder) {
    if (MakeNewAdministratorsOnlyDirectory(*folder)) return Trusted(*folder);
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    std::wstring why;
    const FolderTrust verdict = QuarantineFolderTrust(*folder, &why);
    if (verdict == FolderTrust::Trusted) return true;
    // Only what is known to be someone else's is moved: a folder that could
    // not be looked at may be the quarantine itself.
    const std::wstring aside = *folder + L".untrusted." + run_;
    DWORD error = ERROR_SUCCESS;
    if (verdict == FolderTrust::Unknown) {
        // left as it is
    } else if (MoveFileW(LongPath(*folder).c_str(), LongPath(aside).c_str())) {
        LogLine(L"WARNING: ", L"Quarantine folder not trusted (" + why + L"), moved aside untouched to " + aside +
                                  L"\\: " + *folder + L"\\");
        if (MakeNewAdministratorsOnlyDirectory(*folder)) return Trusted(*folder);
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) return false;
        why = L"made again by someone else at once";
    } else {
        error = GetLastError();
    }
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        const std::wstring instead = *folder + L"." + UnguessableSuffix(attempt);
        if (!MakeNewAdministratorsOnlyDirectory(instead)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return false;
        }
        LogLine(L"WARNING: ", L"Quarantine folder not trusted (" + why +
                                  (verdict == FolderTrust::Unknown
                                       ? std::wstring(L"), left as it is")
                                       : L") and not moved aside (error " + std::to_wstring(error) + L")") +
                                  L"; this run keeps its files in " + instead + L"\\ instead: " + *folder + L"\\");
        *folder = instead;
        return Trusted(instead);
    }
    return false;
}

void QuarantineKeeper::LoadIndex() {
    indexed_ = true;
    // Folders not trusted are read by no one: the keeping moves them aside.
    if (root_.empty() || !QuarantineChainTrusted(root_, L"", nullptr, nullptr)) return;
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(LongPath(root_ + L"*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring run = data.cFileName;
        int64_t ignored = 0;
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !ParseRunTimestamp(run, &ignored))
            continue;
        const uint32_t index = uint32_t(runs_.size());
        std::vector<Entry> kept;  // by number: the first line of a number stands for it
        std::vector<uint64_t> hostFolders;  // beside each: its folder's key for a script host copy, else 0
        std::vector<std::wstring> named;    // beside each: its folded path, but for a worm shortcut
        std::vector<unsigned> returned;
        // Only whole lines count: a line cut short by a kill has no "\r\n".
        const bool read = ReadManifestLines(root_ + run + L"\\" + kManifestName, [&](const std::string& line) {
            KeptRecord record;
            unsigned number = 0;
            FILETIME when{};
            if (ParseKeptLine(line, &record)) {
                Entry entry{PathKey(record.path), index, record.number, record.size, {}};
                if (!Sha1Bytes(record.sha1, entry.sha1)) return;
                kept.push_back(entry);
                hostFolders.push_back(record.kind == KeptKind::ScriptHostCopy ? FolderKey(record.path) : 0);
                named.push_back(record.kind == KeptKind::WormShortcut ? std::wstring() : FoldedName(record.path));
            } else if (ParseReturnedLine(line, &number, &when)) {
                returned.push_back(number);
            }
        });
        if (!read) continue;
        std::vector<size_t> order(kept.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return kept[x].number < kept[y].number; });
        std::sort(returned.begin(), returned.end());
        bool any = false;
        for (size_t k = 0; k < order.size(); ++k) {
            const size_t i = order[k];
            if (k > 0 && kept[order[k - 1]].number == kept[i].number) continue;
            if (std::binary_search(returned.begin(), returned.end(), kept[i].number)) continue;
            earlier_.push_back(kept[i]);
            if (hostFolders[i]) hostCopyFolders_.push_back(hostFolders[i]);
            if (!named[i].empty()) namedPaths_.push_back(named[i]);
            any = true;
        }
        if (any) runs_.push_back(run);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    std::stable_sort(earlier_.begin(), earlier_.end(),
                     [](const Entry& x, const Entry& y) { return x.pathKey < y.pathKey; });
    earlier_.shrink_to_fit();
}

bool QuarantineKeeper::EntryStands(const Entry& entry) const {
    File bin(CreateFileW(LongPath(root_ + RunName(entry) + L"\\" + std::to_wstring(entry.number) + L".bin").c_str(),
                         GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!bin.ok()) return false;
    uint8_t sha1[hash::Sha1::kDigestSize];
    uint64_t size = 0;
    return HashRest(bin.h, sha1, size) && size == entry.size && std::memcmp(sha1, entry.sha1, sizeof sha1) == 0;
}

bool QuarantineKeeper::MakeRunFolder() {
    if (runFolderMade_) return true;
    // <common application data>\DrovikCleaner\, then Quarantine\, then the run's.
    const std::wstring quarantine = WithoutTrailingBackslashes(root_);
    // The user's data folder itself may not be there yet on a new account.
    if (QuarantineIsUsersOwn() && !HostMakeUsersDataFolder()) return false;
    const size_t slash = quarantine.rfind(L'\\');
    if (slash == std::wstring::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::wstring program = quarantine.substr(0, slash);
    if (!MakeChainFolder(&program)) return false;
    std::wstring inner = program + quarantine.substr(slash);
    if (!MakeChainFolder(&inner)) return false;
    root_ = inner + L"\\";
    // The run's folder is always new, and so is its manifest: a folder of
    // that name is an earlier run's (or a planted one), left as it is.
    const std::wstring base = run_;
    bool made = false;
    for (unsigned k = 1; k <= 1000 && !made; ++k) {
        const std::wstring name = k == 1 ? base : base + L"." + std::to_wstring(k);
        if (MakeNewAdministratorsOnlyDirectory(root_ + name)) {
            run_ = name;
            made = true;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    if (!made) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    if (!Trusted(root_ + run_)) return false;
    manifest_ = CreateFileW(LongPath(root_ + run_ + L"\\" + kManifestName).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (manifest_ == INVALID_HANDLE_VALUE) return false;
    runFolderMade_ = true;
    std::wstring drive;
    std::vector<std::wstring> names;
    if (held::SplitDrivePath(root_ + run_, &drive, &names)) {
        runFolder_ = std::make_unique<held::HeldWay>(drive, names);
        std::wstring why;
        if (runFolder_->Hold(false, &why) != held::HeldWay::Step::Held) runFolder_.reset();
    }
    return true;
}

// One write of the lines (after the header when the manifest is new, after a
// line break when an earlier write may have been cut short), then a flush:
// each line is either whole or ignored by every reader.
bool QuarantineKeeper::AppendToManifest(const std::string& line) {
    LONG high = 0;
    SetLastError(ERROR_SUCCESS);
    const DWORD low = SetFilePointer(manifest_, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
    std::string text;
    if (low == 0 && high == 0)
        text = kManifestHeader;
    else if (manifestTorn_)
        text = "\r\n";
    text += line;
    DWORD written = 0;
    if (!WriteFile(manifest_, text.data(), DWORD(text.size()), &written, nullptr) || written != text.size()) {
        const DWORD error = GetLastError();
        manifestTorn_ = true;
        SetLastError(error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error);
        return false;
    }
    manifestTorn_ = false;
    return FlushFileBuffers(manifest_) != 0;
}

// Another run's manifest, as every reader takes it: a line break first when
// its last line may be torn, a header first when there is none yet.
bool QuarantineKeeper::MarkSeen(const std::wstring& run, const FILETIME& when) {
    const std::wstring path = root_ + run + L"\\" + kManifestName;
    File manifest(CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!manifest.ok() && GetLastError() == ERROR_FILE_NOT_FOUND)
        manifest.h = CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!manifest.ok()) return false;
    LONG high = 0;
    SetLastError(ERROR_SUCCESS);
    DWORD low = SetFilePointer(manifest.h, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
    std::string text;
    if (low == 0 && high == 0) {
        text = kManifestHeader;
    } else {
        char last[2] = {};
        DWORD got = 0;
        high = -1;
        if (SetFilePointer(manifest.h, -2, &high, FILE_END) == INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS)
            return false;
        if (!ReadFile(manifest.h, last, 2, &got, nullptr)) return false;
        if (got != 2 || last[0] != '\r' || last[1] != '\n') text = "\r\n";
    }
    text += FormatSeenLine(when);
    DWORD written = 0;
    return WriteFile(manifest.h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size() &&
           FlushFileBuffers(manifest.h);
}

bool QuarantineKeeper::KeptFromFolder(const std::wstring& folder, bool (*accept)(const std::wstring& path)) {
    if (!indexed_) LoadIndex();
    const std::wstring prefix = FoldedName(InKeptTerms(folder)) + L"\\";
    for (const std::wstring& path : namedPaths_)
        if (path.compare(0, prefix.size(), prefix) == 0 && path.find(L'\\', prefix.size()) == std::wstring::npos &&
            accept(path))
            return true;
    return false;
}

bool QuarantineKeeper::HoldsScriptHostCopyFrom(const std::wstring& folder) {
    if (!indexed_) LoadIndex();
    const std::wstring bare = WithoutTrailingBackslashes(InKeptTerms(folder));
    if (bare.empty()) return false;
    const uint64_t key = PathKey(bare);
    return std::find(hostCopyFolders_.begin(), hostCopyFolders_.end(), key) != hostCopyFolders_.end();
}

bool QuarantineKeeper::Keep(const std::wstring& path, KeptKind kind) {
    bool already = false;
    if (!Stage(path, kind, nullptr, false, &already)) return false;
    if (already) return true;
    Flush();
    return !TakeNotKept(path);
}

bool QuarantineKeeper::KeepInBatch(const std::wstring& path, KeptKind kind, const DWORD* volume,
                                   const OpenedFile* opened) {
    bool already = false;
    return Stage(path, kind, volume, true, &already, opened);
}

void QuarantineKeeper::SayKept(const Staged& staged) {
    LogLine(L"INFO: ", L"Kept in quarantine: " + staged.path + L" as " + run_ + L"\\" +
                           std::to_wstring(staged.entry.number) + L".bin");
}

bool QuarantineKeeper::TakeNotKept(const std::wstring& path) {
    const auto found = std::find(notKeptAtFlush_.begin(), notKeptAtFlush_.end(), path);
    if (found == notKeptAtFlush_.end()) return false;
    notKeptAtFlush_.erase(found);
    return true;
}

// The copies first, each flushed; then the lines of those that are durable,
// in one write and one flush. Only then may any of them be deleted.
bool QuarantineKeeper::Flush() {
    if (staged_.empty()) return true;
    std::vector<Staged> batch;
    batch.swap(staged_);
    std::string lines;
    std::vector<size_t> durable;
    bool all = true;
    auto drop = [&](Staged& staged, const wchar_t* why, DWORD error) {
        DeleteFileW(LongPath(staged.binPath).c_str());
        notKeptAtFlush_.push_back(staged.path);
        Refuse(staged.path, why, error);
        all = false;
    };
    for (size_t i = 0; i < batch.size(); ++i) {
        Staged& staged = batch[i];
        const bool flushed = FlushFileBuffers(staged.bin) != 0;
        const DWORD error = GetLastError();
        CloseHandle(staged.bin);
        staged.bin = INVALID_HANDLE_VALUE;
        if (!flushed) {
            drop(staged, L"its copy cannot be written", error);
            continue;
        }
        lines += staged.line;
        durable.push_back(i);
    }
    if (durable.empty()) return false;
    if (!AppendToManifest(lines)) {
        const DWORD error = GetLastError();
        for (size_t i : durable) drop(batch[i], L"the manifest cannot be written", error);
        return false;
    }
    for (size_t i : durable) {
        pending_.push_back(batch[i].entry);
        if (batch[i].hostFolder) hostCopyFolders_.push_back(batch[i].hostFolder);
        if (batch[i].kind != KeptKind::WormShortcut) namedPaths_.push_back(FoldedName(InKeptTerms(batch[i].path)));
        ++keptNow_;
        if (!batch[i].said) SayKept(batch[i]);
    }
    return all;
}

bool QuarantineKeeper::HoldsKept(const std::wstring& path, uint64_t size, const std::wstring& sha1) const {
    uint8_t bytes[hash::Sha1::kDigestSize];
    if (!Sha1Bytes(sha1, bytes)) return false;
    const uint64_t key = PathKey(InKeptTerms(path));
    auto same = [&](const Entry& entry) {
        return entry.pathKey == key && entry.size == size && std::memcmp(entry.sha1, bytes, sizeof bytes) == 0;
    };
    if (std::any_of(pending_.begin(), pending_.end(), same)) return true;
    auto range = std::equal_range(earlier_.begin(), earlier_.end(), Entry{key, 0, 0, 0, {}},
                                  [](const Entry& x, const Entry& y) { return x.pathKey < y.pathKey; });
    return std::any_of(range.first, range.second, same);
}

void QuarantineKeeper::ForgetDeleted(const std::wstring& path, uint64_t size, const std::wstring& sha1) {
    uint8_t bytes[hash::Sha1::kDigestSize];
    if (!Sha1Bytes(sha1, bytes)) return;
    const uint64_t key = PathKey(InKeptTerms(path));
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const Entry& entry) {
                                      return entry.pathKey == key && entry.size == size &&
                                             std::memcmp(entry.sha1, bytes, sizeof bytes) == 0;
                                  }),
                   pending_.end());
}

bool QuarantineKeeper::Stage(const std::wstring& path, KeptKind kind, const DWORD* volume, bool sayNow,
                             bool* already, const OpenedFile* opened) {
    *already = false;
    if (!indexed_) LoadIndex();
    if (root_.empty()) return Refuse(path, L"the system names no common application data folder", ERROR_PATH_NOT_FOUND);
    // Read once, shared with everyone: the worm's processes are stopped, but
    // a user's program may hold the file. One the caller holds and has read
    // is not opened again.
    File in;
    BY_HANDLE_FILE_INFORMATION info{};
    if (opened) {
        info = opened->info;
    } else {
        in.h = CreateFileW(LongPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        if (!in.ok()) return Refuse(path, L"it cannot be read", GetLastError());
        if (!GetFileInformationByHandle(in.h, &info)) return Refuse(path, L"it cannot be read", GetLastError());
    }
    KeptRecord record;
    record.kind = kind;
    record.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    record.attributes = info.dwFileAttributes;
    record.created = info.ftCreationTime;
    record.accessed = info.ftLastAccessTime;
    record.written = info.ftLastWriteTime;
    if (!KeptPathOf(path, &record.path))
        return Refuse(path, L"it lies outside the Windows being cleaned", ERROR_PATH_NOT_FOUND);
    if (volume) {
        record.volumeKnown = true;
        record.volume = *volume;
    } else {
        record.volumeKnown = VolumeSerialOf(path, &record.volume);
    }

    // A run cut short between keeping and deleting: the entry that run wrote
    // stands for the file, and no second copy is made. So does one of this
    // run (a delete that failed and is tried again): nothing new to say.
    const uint64_t key = PathKey(InKeptTerms(path));
    auto byKey = [](const Entry& x, const Entry& y) { return x.pathKey < y.pathKey; };
    const auto earlier = std::equal_range(earlier_.begin(), earlier_.end(), Entry{key, 0, 0, 0, {}}, byKey);
    auto mine = [key](const Entry& entry) { return entry.pathKey == key; };
    const bool ours = std::any_of(pending_.begin(), pending_.end(), mine) ||
                      std::any_of(staged_.begin(), staged_.end(), [key](const Staged& s) { return s.entry.pathKey == key; });
    if (earlier.first != earlier.second || ours) {
        uint8_t sha1[hash::Sha1::kDigestSize];
        uint64_t size = 0;
        if (opened) {
            hash::Sha1 sha;
            sha.Update(opened->bytes.data(), opened->bytes.size());
            sha.GetDigest(sha1, sizeof sha1);
            size = opened->bytes.size();
        } else if (!HashRest(in.h, sha1, size)) {
            return Refuse(path, L"it cannot be read", GetLastError());
        }
        auto same = [&](const Entry& entry) {
            return entry.pathKey == key && entry.size == size && std::memcmp(entry.sha1, sha1, sizeof sha1) == 0;
        };
        for (const Entry& entry : pending_) {
            if (!same(entry) || !EntryStands(entry)) continue;
            *already = true;
            return true;
        }
        for (const Staged& staged : staged_) {
            if (!same(staged.entry)) continue;
            *already = true;
            return true;
        }
        for (auto it = earlier.first; it != earlier.second; ++it) {
            if (!same(*it) || !EntryStands(*it)) continue;
            *already = true;
            // A folder of this run's own name (the same second and process
            // id) is left as it is.
            if (RunName(*it) == run_) return true;
            // The delete rests on that run's copy from now on: it is young
            // again, or it is not used.
            if (!MarkSeen(RunName(*it), UtcNow())) {
                *already = false;
                continue;
            }
            LogLine(L"INFO: ", L"Already kept in quarantine: " + path + L" as " + RunName(*it) + L"\\" +
                                   std::to_wstring(it->number) + L".bin");
            return true;
        }
        LONG high = 0;
        SetLastError(ERROR_SUCCESS);
        if (!opened && SetFilePointer(in.h, 0, &high, FILE_BEGIN) != 0)
            return Refuse(path, L"it cannot be read", GetLastError());
    }

    if (!MakeRunFolder()) return Refuse(path, L"the quarantine folder cannot be made", GetLastError());
    std::wstring binPath;
    File bin;
    for (int attempt = 0; attempt < 1000 && !bin.ok(); ++attempt, ++next_) {
        record.number = next_;
        binPath = root_ + run_ + L"\\" + std::to_wstring(next_) + L".bin";
        if (runFolder_) {
            HANDLE made = nullptr;
            const NTSTATUS status = held::OpenIn(runFolder_->Last(), std::to_wstring(next_) + L".bin",
                                                 GENERIC_READ | GENERIC_WRITE | DELETE, 0, held::kCreate,
                                                 held::kNonDirectoryFile, &made);
            if (status >= 0) {
                bin.h = made;
                continue;
            }
            SetLastError(held::ErrorOf(status));
            if (status != held::kNameCollision) break;
            continue;
        }
        bin.h = CreateFileW(LongPath(binPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!bin.ok() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (!bin.ok()) return Refuse(path, L"its copy cannot be made", GetLastError());
    // Whatever goes wrong from here leaves no half copy behind.
    auto fail = [&](const wchar_t* why, DWORD error) {
        if (runFolder_) {
            held::DeleteAndClose(bin.h);
            bin.h = INVALID_HANDLE_VALUE;
        } else {
            bin.Close();
            DeleteFileW(LongPath(binPath).c_str());
        }
        return Refuse(path, why, error);
    };

    hash::Sha1 sha;
    uint64_t copied = 0;
    if (opened) {
        // Hashed as it is copied, from the bytes the caller read.
        DWORD written = 0;
        const DWORD n = DWORD(opened->bytes.size());
        if (n && (!WriteFile(bin.h, opened->bytes.data(), n, &written, nullptr) || written != n))
            return fail(L"its copy cannot be written", GetLastError() ? GetLastError() : DWORD(ERROR_WRITE_FAULT));
        sha.Update(opened->bytes.data(), n);
        copied = n;
    }
    std::unique_ptr<unsigned char[]> buffer(opened ? nullptr : new unsigned char[kChunk]);
    // A read short of the chunk is the file's end; one past the size the
    // handle reported shows a file that grew.
    while (!opened) {
        DWORD got = 0;
        if (!ReadFile(in.h, buffer.get(), kChunk, &got, nullptr)) return fail(L"it cannot be read", GetLastError());
        if (got == 0) break;
        sha.Update(buffer.get(), got);
        DWORD written = 0;
        if (!WriteFile(bin.h, buffer.get(), got, &written, nullptr) || written != got)
            return fail(L"its copy cannot be written", GetLastError() ? GetLastError() : DWORD(ERROR_WRITE_FAULT));
        copied += got;
        if (got < kChunk) break;
    }
    if (copied != record.size) return fail(L"it changed while it was read", ERROR_READ_FAULT);
    uint8_t digest[hash::Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    record.sha1 = DigestToHex(digest);

    Staged staged{Entry{key, kThisRun, record.number, record.size, {}}, bin.h, path, binPath, FormatKeptLine(record),
                  sayNow, kind == KeptKind::ScriptHostCopy ? FolderKey(record.path) : 0, kind};
    std::memcpy(staged.entry.sha1, digest, sizeof digest);
    bin.h = INVALID_HANDLE_VALUE;  // held by the batch until its flush
    if (sayNow) SayKept(staged);
    staged_.push_back(std::move(staged));
    return true;
}

// What a run folder holds is the cleaner's own: its files go, a link goes as
// the link, and a folder the cleaner never makes stops the removal.
void QuarantineKeeper::PurgeOlderThan(int days, int64_t now) { PurgeOlderThan(days, now, UtcNow()); }

void QuarantineKeeper::PurgeOlderThan(int days, int64_t now, const FILETIME& utcNow) {
    // Folders not trusted are read by no one: the keeping moves them aside.
    if (root_.empty() || !QuarantineChainTrusted(root_, L"", nullptr, nullptr)) return;
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(LongPath(root_ + L"*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> runs;
    do {
        int64_t stamp = 0;
        const std::wstring run = data.cFileName;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            run != run_ && ParseRunTimestamp(run, &stamp))
            runs.push_back(run);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    const int64_t span = int64_t(days) * 86400;
    const int64_t utcTicks = Ticks(utcNow);
    std::vector<std::wstring> old;
    for (const std::wstring& run : runs) {
        int64_t stamp = 0;
        ParseRunTimestamp(run, &stamp);
        const std::wstring manifestPath = root_ + run + L"\\" + kManifestName;
        Manifest manifest;
        const bool missing = GetFileAttributesW(LongPath(manifestPath).c_str()) == INVALID_FILE_ATTRIBUTES &&
                             GetLastError() == ERROR_FILE_NOT_FOUND;
        if (!missing && !ReadManifest(manifestPath, &manifest)) continue;  // cannot tell its age: it stays
        const bool seen = !manifest.seen.empty();
        bool ahead = false;
        int64_t last = 0;
        for (const FILETIME& when : manifest.seen) {
            ahead = ahead || Ticks(when) > utcTicks;
            last = std::max(last, Ticks(when));
        }
        if (!seen) {
            if (!MarkSeen(run, utcNow))
                LogLine(L"WARNING: ", L"Quarantine run could not be marked as seen (error " +
                                          std::to_wstring(GetLastError()) + L"), kept: " + root_ + run);
            continue;
        }
        if (ahead || now - stamp <= span || (utcTicks - last) / 10000000 <= span) continue;
        old.push_back(run);
    }
    for (const std::wstring& run : old) {        const std::wstring folder = root_ + run;
        HANDLE inner = FindFirstFileW(LongPath(folder + L"\\*").c_str(), &data);
        if (inner != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring item = LongPath(folder + L"\\" + name);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    RemoveDirectoryW(item.c_str());
                } else {
                    if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                        SetFileAttributesW(item.c_str(), data.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
                    DeleteFileW(item.c_str());
                }
            } while (FindNextFileW(inner, &data));
            FindClose(inner);
        }
        if (RemoveDirectoryW(LongPath(folder).c_str()))
            LogLine(L"INFO: ", L"Quarantine older than " + std::to_wstring(days) + L" days removed: " + folder);
        else
            LogLine(L"WARNING: ", L"Quarantine older than " + std::to_wstring(days) + L" days could not be removed: " +
                                      folder + L" (error " + std::to_wstring(GetLastError()) + L")");
    }
}
