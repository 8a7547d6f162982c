// Keeping a file in the quarantine before the clean deletes it: its bytes as
// "<n>.bin" in the run's folder, then its manifest line, then (the caller)
// the delete. A file whose bytes cannot be kept is not deleted.
#include <algorithm>
#include <cwctype>
#include <memory>

#include "quarantine/Quarantine.h"
#include "quarantine/QuarantineTrust.h"
#include "hash/Sha1.h"
#include "log/LogFile.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#ifndef _WIN32
#include "compat/host.h"
#endif

const char* const kManifestHeader =
    "# DrovikCleaner quarantine manifest: kept n kind size sha1 attributes created accessed written path; "
    "returned n time\r\n";

namespace {

constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring Folded(const std::wstring& path) { return FoldedName(path); }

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
bool HashRest(HANDLE h, std::wstring& sha1, uint64_t& size) {
    hash::Sha1 sha;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    size = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buffer.get(), kChunk, &got, nullptr)) return false;
        if (got == 0) break;
        sha.Update(buffer.get(), got);
        size += got;
    }
    uint8_t digest[hash::Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    sha1 = DigestToHex(digest);
    return true;
}

std::wstring WithoutTrailingBackslash(const std::wstring& path) {
    return !path.empty() && path.back() == L'\\' ? path.substr(0, path.size() - 1) : path;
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
    const std::wstring bare = WithoutTrailingBackslash(path);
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

QuarantineKeeper::~QuarantineKeeper() {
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
        Manifest manifest;
        if (!ReadManifest(root_ + run + L"\\" + kManifestName, &manifest)) continue;
        for (const ManifestEntry& entry : manifest.entries)
            if (!entry.returned)
                index_[Folded(entry.record.path)].push_back(
                    Entry{run, entry.record.number, entry.record.size, entry.record.sha1, entry.record.kind});
    } while (FindNextFileW(search, &data));
    FindClose(search);
}

bool QuarantineKeeper::EntryStands(const Entry& entry) const {
    File bin(CreateFileW(LongPath(root_ + entry.run + L"\\" + std::to_wstring(entry.number) + L".bin").c_str(),
                         GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!bin.ok()) return false;
    std::wstring sha1;
    uint64_t size = 0;
    return HashRest(bin.h, sha1, size) && size == entry.size && sha1 == entry.sha1;
}

bool QuarantineKeeper::MakeRunFolder() {
    if (runFolderMade_) return true;
    // <common application data>\DrovikCleaner\, then Quarantine\, then the run's.
    const std::wstring quarantine = WithoutTrailingBackslash(root_);
#ifndef _WIN32
    // The user's data folder itself may not be there yet on a new account.
    if (QuarantineIsUsersOwn() && !wincompat::MakeUserDataFolder()) return false;
#endif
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
    return true;
}

// One write of the line (after the header when the manifest is new, after a
// line break when an earlier write may have been cut short), then a flush:
// the line is either whole or ignored by every reader.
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

bool QuarantineKeeper::HoldsScriptHostCopyFrom(const std::wstring& folder) {
    if (!indexed_) LoadIndex();
    std::wstring prefix = Folded(folder);
    if (prefix.empty()) return false;
    if (prefix.back() != L'\\') prefix += L'\\';
    for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        if (it->first.find(L'\\', prefix.size()) != std::wstring::npos) continue;
        for (const Entry& entry : it->second)
            if (entry.kind == KeptKind::ScriptHostCopy) return true;
    }
    return false;
}

bool QuarantineKeeper::Keep(const std::wstring& path, KeptKind kind) {
    if (!indexed_) LoadIndex();
    if (root_.empty()) return Refuse(path, L"the system names no common application data folder", ERROR_PATH_NOT_FOUND);
    // Read once, shared with everyone: the worm's processes are stopped, but
    // a user's program may hold the file.
    File in(CreateFileW(LongPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!in.ok()) return Refuse(path, L"it cannot be read", GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.h, &info)) return Refuse(path, L"it cannot be read", GetLastError());
    KeptRecord record;
    record.kind = kind;
    record.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    record.attributes = info.dwFileAttributes;
    record.created = info.ftCreationTime;
    record.accessed = info.ftLastAccessTime;
    record.written = info.ftLastWriteTime;
    record.path = path;
    record.volumeKnown = VolumeSerialOf(path, &record.volume);

    // A run cut short between keeping and deleting: the entry that run wrote
    // stands for the file, and no second copy is made.
    const auto found = index_.find(Folded(path));
    if (found != index_.end()) {
        std::wstring sha1;
        uint64_t size = 0;
        if (!HashRest(in.h, sha1, size)) return Refuse(path, L"it cannot be read", GetLastError());
        for (const Entry& entry : found->second) {
            if (entry.size != size || entry.sha1 != sha1 || !EntryStands(entry)) continue;
            // Kept earlier in this run (a delete that failed and is tried
            // again): nothing new to say.
            if (entry.run == run_) return true;
            // The delete rests on that run's copy from now on: it is young
            // again, or it is not used.
            if (!MarkSeen(entry.run, UtcNow())) continue;
            LogLine(L"INFO: ", L"Already kept in quarantine: " + path + L" as " + entry.run + L"\\" +
                                   std::to_wstring(entry.number) + L".bin");
            return true;
        }
        LONG high = 0;
        SetLastError(ERROR_SUCCESS);
        if (SetFilePointer(in.h, 0, &high, FILE_BEGIN) != 0) return Refuse(path, L"it cannot be read", GetLastError());
    }

    if (!MakeRunFolder()) return Refuse(path, L"the quarantine folder cannot be made", GetLastError());
    std::wstring binPath;
    File bin;
    for (int attempt = 0; attempt < 1000 && !bin.ok(); ++attempt, ++next_) {
        record.number = next_;
        binPath = root_ + run_ + L"\\" + std::to_wstring(next_) + L".bin";
        bin.h = CreateFileW(LongPath(binPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!bin.ok() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (!bin.ok()) return Refuse(path, L"its copy cannot be made", GetLastError());
    // Whatever goes wrong from here leaves no half copy behind.
    auto fail = [&](const wchar_t* why, DWORD error) {
        bin.Close();
        DeleteFileW(LongPath(binPath).c_str());
        return Refuse(path, why, error);
    };

    hash::Sha1 sha;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    uint64_t copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.h, buffer.get(), kChunk, &got, nullptr)) return fail(L"it cannot be read", GetLastError());
        if (got == 0) break;
        sha.Update(buffer.get(), got);
        DWORD written = 0;
        if (!WriteFile(bin.h, buffer.get(), got, &written, nullptr) || written != got)
            return fail(L"its copy cannot be written", GetLastError() ? GetLastError() : DWORD(ERROR_WRITE_FAULT));
        copied += got;
    }
    if (copied != record.size) return fail(L"it changed while it was read", ERROR_READ_FAULT);
    if (!FlushFileBuffers(bin.h)) return fail(L"its copy cannot be written", GetLastError());
    BY_HANDLE_FILE_INFORMATION binInfo{};
    if (!GetFileInformationByHandle(bin.h, &binInfo) ||
        ((uint64_t(binInfo.nFileSizeHigh) << 32) | binInfo.nFileSizeLow) != copied)
        return fail(L"its copy cannot be written", ERROR_WRITE_FAULT);
    bin.Close();
    uint8_t digest[hash::Sha1::kDigestSize];
    sha.GetDigest(digest, sizeof digest);
    record.sha1 = DigestToHex(digest);

    if (!AppendToManifest(FormatKeptLine(record))) {
        const DWORD error = GetLastError();
        DeleteFileW(LongPath(binPath).c_str());
        return Refuse(path, L"the manifest cannot be written", error);
    }
    index_[Folded(path)].push_back(Entry{run_, record.number, record.size, record.sha1, kind});
    ++keptNow_;
    LogLine(L"INFO: ", L"Kept in quarantine: " + path + L" as " + run_ + L"\\" + std::to_wstring(record.number) +
                           L".bin");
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
