// The worm's fake "Windows Explorer.lnk" in a Startup folder: found by name
// and place, and told from a user's own shortcut of that name by what it
// starts.
#include <cstring>
#include <memory>

#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"
#include "quarantine/QuarantineDelete.h"
#include "streams/RawFile.h"

namespace {

constexpr uint32_t kHeadLimit = 64 * 1024;

// HeaderSize 76 and the first 15 bytes of the shell link class id.
constexpr unsigned char kLinkHeaderPrefix[19] = {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

unsigned char Folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// In UTF-16 only the low byte of a code unit is a letter to fold.
bool HoldsBytes(const unsigned char* head, size_t length, const std::vector<unsigned char>& bytes, bool wide) {
    if (bytes.empty() || bytes.size() > length) return false;
    auto same = [wide](size_t j, unsigned char a, unsigned char b) {
        return (wide && j % 2) ? a == b : Folded(a) == Folded(b);
    };
    for (size_t i = 0; i + bytes.size() <= length; ++i) {
        size_t j = 0;
        while (j < bytes.size() && same(j, head[i + j], bytes[j])) ++j;
        if (j == bytes.size()) return true;
    }
    return false;
}

// A text as the link may hold it: UTF-16LE in its strings, and ANSI in its
// link info (for a text of ASCII characters); ASCII letters in either case.
bool HeadHolds(const unsigned char* head, size_t length, const std::wstring& text) {
    std::vector<unsigned char> wide, narrow;
    bool ascii = true;
    for (wchar_t c : text) {
        wide.push_back(static_cast<unsigned char>(c & 0xFF));
        wide.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
        if (c > 0x7E) ascii = false;
        narrow.push_back(static_cast<unsigned char>(c));
    }
    return HoldsBytes(head, length, wide, true) || (ascii && HoldsBytes(head, length, narrow, false));
}

}  // namespace

bool IsWormStartupEntry(const std::wstring& path, bool* readable, const std::vector<MachineProfile>* profiles) {
    if (readable) *readable = false;
    RawFile file(~uint64_t(0), FileOpenParams{path.c_str(), FileOpenMode::Read});
    if (file.GetError()) return false;
    std::unique_ptr<unsigned char[]> head(new unsigned char[kHeadLimit]);
    uint32_t got = file.Read(head.get(), kHeadLimit);
    if (got == streams::kFailed) return false;
    if (readable) *readable = true;
    if (got <= sizeof kLinkHeaderPrefix || std::memcmp(head.get(), kLinkHeaderPrefix, sizeof kLinkHeaderPrefix) != 0)
        return false;
    // The worm's entry starts the script host (directly or through cmd.exe)
    // or its copy in the profile; the system's own shortcut opens
    // explorer.exe from the Windows folder.
    std::vector<std::wstring> texts = {L"wscript.exe", L"cscript.exe", L"wscript ", L"cscript ", L"%USERPROFILE%",
                                       L"%APPDATA%"};
    for (const wchar_t* variable : {L"USERPROFILE", L"APPDATA"}) {
        const std::wstring place = GetEnvironmentVariableString(variable);
        if (!place.empty()) texts.push_back(place + L"\\");
    }
    if (profiles)
        for (const MachineProfile& profile : *profiles)
            for (const std::wstring* place : {&profile.folder, &profile.roaming})
                if (!place->empty()) texts.push_back(*place + L"\\");
    for (const std::wstring& text : texts)
        if (HeadHolds(head.get(), got, text)) return true;
    return false;
}

std::vector<std::wstring> StartupEntryCandidates() {
    const std::wstring profile = GetEnvironmentVariableString(L"USERPROFILE");
    const std::wstring systemDrive = GetEnvironmentVariableString(L"SYSTEMDRIVE");
    const std::wstring name = L"Windows Explorer.lnk";
    return {
        systemDrive + L"\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name,
        profile + L"\\Start Menu\\Programs\\Startup\\" + name,
        profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name,
    };
}

std::vector<std::wstring> StartupEntryCandidates(const std::vector<MachineProfile>& profiles) {
    std::vector<std::wstring> candidates = StartupEntryCandidates();
    const std::wstring name = L"Windows Explorer.lnk";
    std::vector<std::wstring> folders;
    // On 2000 and XP the shell's all-users folder is "All Users\Start Menu\Programs\Startup".
    HMODULE shell = GetModuleHandleW(L"shell32.dll");
    using FolderPathFunction = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
    auto folderPath = shell ? reinterpret_cast<FolderPathFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")))
                            : nullptr;
    wchar_t common[MAX_PATH + 1] = {};
    if (folderPath && folderPath(nullptr, 0x0018 /* CSIDL_COMMON_STARTUP */, nullptr, 0, common) == S_OK && common[0])
        folders.push_back(common);
    for (const MachineProfile& profile : profiles) {
        if (!profile.folder.empty()) folders.push_back(profile.folder + L"\\Start Menu\\Programs\\Startup");
        if (!profile.roaming.empty())
            folders.push_back(profile.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
    }
    for (std::wstring folder : folders) {
        if (folder.back() != L'\\') folder += L'\\';
        const std::wstring candidate = folder + name;
        bool seen = false;
        for (const std::wstring& known : candidates)
            if (SamePath(known, candidate)) seen = true;
        if (!seen) candidates.push_back(candidate);
    }
    return candidates;
}

std::vector<std::wstring> JsDrovikCleaner::StartupCandidates() const { return StartupEntryCandidates(Profiles()); }

bool JsDrovikCleaner::ProcessStartupEntries(bool detectOnly) {
    int deleted = 0;
    for (const std::wstring& candidate : StartupCandidates()) {
        DWORD attributes = GetFileAttributesW(candidate.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        bool readable = false;
        if (!IsWormStartupEntry(candidate, &readable, &Profiles())) {
            if (!readable)
                LogLineStart(L"WARNING: ") << L"Startup entry could not be read, kept: " << candidate << L"\r\n";
            else if (!detectOnly)
                LogLineStart(L"INFO: ") << L"Startup entry is the user's, kept: " << candidate << L"\r\n";
            continue;
        }
        if (detectOnly) {
            LogLineStart(L"INFO: ") << L"Found fake Windows Explorer startup entry: " << candidate << L"\r\n";
            return true;
        }
        // Not kept, not deleted: the entry stays and the status counts it.
        if (!KeepFile(candidate, KeptKind::StartupEntry)) continue;
        if (DeleteKeptFile(Keeper(), candidate, 0) == KeptDelete::Deleted) {
            LogLineStart(L"INFO: ") << L"Fake Windows Explorer startup entry deleted: " << candidate << L"\r\n";
            ++deleted;
        } else {
            LogLineStart(L"INFO: ") << L"KWTCODEFL01: " << candidate << L"\r\n";
        }
    }
    return !detectOnly && deleted != 0;
}
