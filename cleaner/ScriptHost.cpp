// Script host copies: the reference checksums of the system's script hosts,
// the checksum of one candidate file, and the test that records a copy's
// directory.
#include "cleaner/ScriptHost.h"

#include "cleaner/ProfileCleaner.h"
#include "hash/Sha1.h"
#include "log/LogFile.h"
#include "platform/OfflineWindows.h"
#include "platform/Host.h"
#include "platform/PathServices.h"
#include "streams/RawFile.h"

namespace {

// Larger files are never read: the script host is far smaller, and a user's
// big files must not slow the profile scan.
constexpr uint64_t kMaxHashedSize = 0x40000;

void LogInfo(const std::wstring& text, const std::wstring& value) {
    LogLineStart(L"INFO: ") << text << value << L"\r\n";
}

bool IsExistingFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The least a program file holds: the DOS header, the "PE" signature and the
// file header.
constexpr uint64_t kMinProgramSize = 64 + 4 + 20;

// A reference must come from a real program: an empty or tiny script host
// would make every empty or tiny file of the profile a "copy".
bool IsProgramFile(const std::wstring& path) {
    RawFile file(~uint64_t(0), FileOpenParams{path.c_str(), FileOpenMode::Read});
    if (file.GetError() || file.GetSize() < kMinProgramSize) return false;
    char head[4] = {};
    if (file.Read(head, 4) != 4) return false;
    return IsHostProgramHead(head);
}

// The reference from one script host, or none (with a WARNING) when the file
// is not a program.
void ComputeReference(const std::wstring& path, const wchar_t* label, std::wstring& checksum) {
    if (!IsExistingFile(path)) return;
    if (!IsProgramFile(path)) {
        LogLineStart(L"WARNING: ") << L"Not a program file, not used to recognise the script host: " << path
                                   << L"\r\n";
        return;
    }
    if (ScriptHostChecksums::ComputeFileChecksum(path, checksum)) LogInfo(label, checksum);
}

}  // namespace

bool ScriptHostChecksums::Compute() {
    std::wstring windir = GetEnvironmentVariableString(L"WINDIR");
    if (windir.empty()) {
        LogLineStart(L"ERROR: ") << L"KWTCWC01: '" << windir << L"'" << L"\r\n";
        return false;
    }
    // On 64-bit Windows "system32" must name the native directory.
    Wow64RedirectionGuard guard;
    std::wstring native = windir + L"\\system32\\wscript.exe";
    std::wstring wow = windir + L"\\SysWOW64\\wscript.exe";
    ComputeReference(wow, L"Checksum1: ", checksum1);
    ComputeReference(native, L"Checksum2: ", checksum2);
    return true;
}

void ScriptHostChecksums::ComputeOffline() {
    const OfflineWindows* offline = GetOfflineWindows();
    // The Linux layer maps its drive C: itself: its script host is the system's.
    if (!offline || offline->hostRoot.empty()) return;
    std::wstring folder;
    if (!OfflineToHost(offline->hostRoot, offline->systemRoot, &folder)) return;
    ComputeReference(folder + L"\\SysWOW64\\wscript.exe", L"Checksum1 (offline Windows): ", offlineChecksum1);
    ComputeReference(folder + L"\\System32\\wscript.exe", L"Checksum2 (offline Windows): ", offlineChecksum2);
}

bool ScriptHostChecksums::ComputeFileChecksum(const std::wstring& path, std::wstring& checksum) {
    Wow64RedirectionGuard guard;
    RawFile file(~uint64_t(0), FileOpenParams{path.c_str(), FileOpenMode::Read});
    if (file.GetError()) return false;
    uint64_t size = file.GetSize();
    if (size >= kMaxHashedSize) return true;
    hash::Sha1 sha1;
    uint8_t digest[hash::Sha1::kDigestSize];
    if (!sha1.UpdateFromStream(file, size) || !sha1.GetDigest(digest, sizeof digest)) return false;
    checksum = DigestToHex(digest);
    return true;
}

bool ScriptHostChecksums::None() const {
    return checksum1.empty() && checksum2.empty() && offlineChecksum1.empty() && offlineChecksum2.empty();
}

bool ScriptHostChecksums::IsCopy(const std::wstring& checksum) const {
    bool copy = false;
    for (const std::wstring* reference : {&checksum1, &checksum2, &offlineChecksum1, &offlineChecksum2})
        if (!checksum.empty() && !reference->empty() && checksum == *reference) copy = true;
    return copy;
}

bool ScriptHostChecksums::IsRunningHost(const std::wstring& checksum) const {
    return !checksum.empty() && (checksum == checksum1 || checksum == checksum2);
}

bool ProfileCleaner::IsScriptHostCopy(const DirWalkerEntry& entry) {
    std::wstring checksum;
    if (!ScriptHostChecksums::ComputeFileChecksum(entry.path, checksum)) {
        LogInfo(L"Not conforming checksum: ", checksum);
        return false;
    }
    if (!scriptHost_.IsCopy(checksum)) return false;
    std::wstring directory = GetParentDirectory(entry.path);
    const auto recorded = scriptHostCopies_.emplace(directory, std::set<std::wstring>());
    recorded.first->second.insert(entry.path);
    if (recorded.second) LogInfo(L"Indicator of compromise has been found: ", entry.path);
    return true;
}

