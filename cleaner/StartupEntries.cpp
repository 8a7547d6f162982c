// The worm's fake "Windows Explorer.lnk" in a Startup folder: found by name
// and place, and told from a user's own shortcut of that name by what it
// starts.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>

#include "cleaner/JsDrovikCleaner.h"
#include "log/LogFile.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "quarantine/QuarantineDelete.h"
#include "streams/RawFile.h"

namespace {

// The judgement reads this much from the start of the file; what the link holds beyond it is cut
// off as if the file ended there.
constexpr uint32_t kHeadLimit = 64 * 1024;

// HeaderSize 76 and the first 15 bytes of the shell link class id.
constexpr unsigned char kLinkHeaderPrefix[19] = {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Put together byte by byte, so the value may lie at an odd offset. Neither reader checks a
// length: the caller asks Bounded::Has first.
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads within [0, length) only; every field read is checked against it.
struct Bounded {
    const unsigned char* data;
    size_t length;
    // The subtraction comes after `at <= length` and cannot go below zero. The sum `at + n` could
    // wrap where size_t has 32 bits: 76 + 0xFFFFFFFF gives 75 and would pass, while here, with
    // length 100, n is held against 24 and refused.
    bool Has(size_t at, size_t n) const { return at <= length && n <= length - at; }
    // A NUL-ended string at `at`, ANSI (Latin-1 here) or UTF-16LE, within `end`.
    bool CString(size_t at, size_t end, bool wide, std::wstring& out) const {
        out.clear();
        end = std::min(end, length);
        // A wide character needs both of its bytes before `end`, so an odd byte left over is not
        // read.
        for (size_t i = at; wide ? i + 1 < end : i < end; i += wide ? 2 : 1) {
            const wchar_t c = wide ? wchar_t(Le16(data + i)) : wchar_t(data[i]);
            if (c == 0) return true;
            out += c;
        }
        // No NUL before `end`: `out` still holds the characters met so far, so a caller that needs
        // a whole string must test the result.
        return false;
    }
};

// Takes what follows the last slash of either kind, then strips quotes and blanks:
// `"C:\Windows\system32\wscript.exe" ` becomes `wscript.exe`.
std::wstring FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    while (!name.empty() && (name.back() == L'"' || name.back() == L' ')) name.pop_back();
    while (!name.empty() && name.front() == L'"') name.erase(0, 1);
    return name;
}

// The names without the extension count too, as a command line may leave ".exe" out.
bool IsScriptHostName(const std::wstring& name) {
    return SameName(name, L"wscript.exe") || SameName(name, L"cscript.exe") || SameName(name, L"wscript") ||
           SameName(name, L"cscript");
}

// Whether a cmd.exe command line runs the script host: a word of it names it.
bool RunsScriptHost(const std::wstring& arguments) {
    std::wstring word;
    // Runs one step past the end, where a made-up blank closes the last word; without it a command
    // line ending in "wscript.exe" would go unnoticed.
    for (size_t i = 0; i <= arguments.size(); ++i) {
        const wchar_t c = i < arguments.size() ? arguments[i] : L' ';
        // A quote parts words as a blank does, so a quoted path with blanks falls apart, but its
        // last piece still carries the file name: "C:\My Tools\wscript.exe" gives `C:\My` and
        // `Tools\wscript.exe`, and the second matches.
        if (c == L' ' || c == L'\t' || c == L'&' || c == L'|' || c == L'(' || c == L')' || c == L'"') {
            if (!word.empty() && IsScriptHostName(FileNameOf(word))) return true;
            word.clear();
        } else {
            word += c;
        }
    }
    return false;
}

}  // namespace

// Walks the link front to back with `at`: header, ID list, link info, strings, extra data. Where a
// part starts follows from the sizes of those before it, so even a part of no interest must be
// stepped over. An early return leaves `read` false, and then the other fields must not be relied
// on.
ShellLinkFields ReadShellLinkFields(const unsigned char* data, size_t length) {
    ShellLinkFields fields;
    const Bounded link{data, length};
    if (!link.Has(0, 76) || std::memcmp(data, kLinkHeaderPrefix, sizeof kLinkHeaderPrefix) != 0) return fields;
    const uint32_t flags = Le32(data + 20);
    size_t at = 76;
    if (flags & 0x1) {  // HasLinkTargetIDList
        if (!link.Has(at, 2)) return fields;
        // The stored size leaves out its own two bytes: a list of 100 moves `at` from 76 to 178.
        // That may lie past the end of the data; the next Has refuses it.
        at += 2 + Le16(data + at);
    }
    if (flags & 0x2) {  // HasLinkInfo
        if (!link.Has(at, 28)) return fields;
        const uint32_t size = Le32(data + at), headerSize = Le32(data + at + 4), infoFlags = Le32(data + at + 8);
        if (size < 28 || !link.Has(at, size)) return fields;
        const size_t end = at + size;
        if (infoFlags & 0x1) {  // VolumeIDAndLocalBasePath
            std::wstring base, suffix;
            const uint32_t baseOffset = Le32(data + at + 16), suffixOffset = Le32(data + at + 24);
            bool wide = false;
            uint32_t wideBase = 0, wideSuffix = 0;
            // The two offsets of the wide strings exist only when the link info's header is at
            // least 0x24 bytes long; in a shorter one, other data stands at these places.
            if (headerSize >= 0x24 && link.Has(at, 0x24)) {
                wideBase = Le32(data + at + 28);
                wideSuffix = Le32(data + at + 32);
                wide = wideBase != 0;
            }
            const bool read = wide ? link.CString(at + wideBase, end, true, base)
                                   : baseOffset < size && link.CString(at + baseOffset, end, false, base);
            // A base path that cannot be read leaves the target empty, and the fallbacks after the
            // extra data get their turn.
            if (read) {
                if (wide && wideSuffix && wideSuffix < size) link.CString(at + wideSuffix, end, true, suffix);
                else if (suffixOffset && suffixOffset < size) link.CString(at + suffixOffset, end, false, suffix);
                fields.target = base + suffix;
            }
        }
        // Goes by the stated size, not by what was read, so the strings are found even when the
        // path was not.
        at = end;
    }
    // The strings, each a count of characters and then the characters.
    const bool unicode = (flags & 0x80) != 0;
    std::wstring strings[5];  // name, relative path, working folder, arguments, icon
    const uint32_t kinds[5] = {0x4, 0x8, 0x10, 0x20, 0x40};
    for (int i = 0; i < 5; ++i) {
        if (!(flags & kinds[i])) continue;
        if (!link.Has(at, 2)) return fields;
        // The count is in characters: 10 of them take 20 bytes in a Unicode link and 10 in an ANSI
        // one.
        const size_t count = Le16(data + at), bytes = count * (unicode ? 2 : 1);
        at += 2;
        if (!link.Has(at, bytes)) return fields;
        for (size_t j = 0; j < count; ++j)
            strings[i] += unicode ? wchar_t(Le16(data + at + 2 * j)) : wchar_t(data[at + j]);
        at += bytes;
    }
    fields.workingFolder = strings[2];
    fields.arguments = strings[3];
    // Extra data: the target with its variables (EnvironmentVariableDataBlock).
    std::wstring variableTarget;
    // Each block's size includes its own four bytes. A size below 4 marks the end of the list;
    // going on with 0 would loop forever on the same spot.
    while (link.Has(at, 4)) {
        const uint32_t size = Le32(data + at);
        if (size < 4 || !link.Has(at, size)) break;
        // The block is 8 bytes of size and signature, 260 of ANSI text and 520 of wide text, 788
        // in all; the wide text starts at 268.
        if (size >= 8 + 260 + 520 && Le32(data + at + 4) == 0xA0000001u)
            link.CString(at + 8 + 260, at + size, true, variableTarget);
        at += size;
    }
    // The order matters: the path from the link info wins, then the target with its variables, and
    // the relative path comes last.
    if (fields.target.empty()) fields.target = !variableTarget.empty() ? variableTarget : strings[1];
    fields.read = true;
    return fields;
}

namespace {

bool IsInsideAnyProfile(const std::wstring& target, const std::vector<MachineProfile>* profiles) {
    // The target may still carry its variables unexpanded, so their text is compared as it stands.
    // Something must follow the backslash: "%APPDATA%\" alone does not count.
    for (const wchar_t* variable : {L"%USERPROFILE%\\", L"%APPDATA%\\", L"%LOCALAPPDATA%\\", L"%HOMEPATH%\\"})
        if (target.size() > std::wcslen(variable) && SameName(target.substr(0, std::wcslen(variable)), variable))
            return true;
    std::vector<std::wstring> places;
    for (const wchar_t* variable : {L"USERPROFILE", L"APPDATA"}) places.push_back(GetEnvironmentVariableString(variable));
    if (profiles)
        for (const MachineProfile& profile : *profiles) {
            places.push_back(profile.folder);
            places.push_back(profile.roaming);
        }
    // A place of three characters or fewer, such as "C:\", is passed over: it would put every
    // program on that drive "in the profile". The folder itself is not inside itself.
    for (const std::wstring& place : places)
        if (!place.empty() && place.size() > 3 && IsSameOrInside(target, place) && !SamePath(target, place)) return true;
    return false;
}

}  // namespace

bool IsWormStartupEntry(const std::wstring& path, bool* readable, const std::vector<MachineProfile>* profiles) {
    // False is set first so that a failed open or read reports it; a false result with `readable`
    // true means the file was read and judged not the worm's.
    if (readable) *readable = false;
    RawFile file(~uint64_t(0), FileOpenParams{path.c_str(), FileOpenMode::Read});
    if (file.GetError()) return false;
    std::unique_ptr<unsigned char[]> head(new unsigned char[kHeadLimit]);
    uint32_t got = file.Read(head.get(), kHeadLimit);
    if (got == streams::kFailed) return false;
    if (readable) *readable = true;
    // What the link starts, from its own fields: the worm's entry starts the
    // script host (directly or through cmd.exe) or its copy in a profile; a
    // user's shortcut to explorer.exe, whatever folder its arguments open,
    // is hers.
    const ShellLinkFields link = ReadShellLinkFields(head.get(), got);
    if (!link.read || link.target.empty()) return false;
    const std::wstring program = FileNameOf(link.target);
    if (IsScriptHostName(program)) return true;
    // For cmd.exe the arguments alone decide; where it lies is not looked at.
    if (SameName(program, L"cmd.exe") || SameName(program, L"cmd")) return RunsScriptHost(link.arguments);
    return IsInsideAnyProfile(link.target, profiles);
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
    // Uses shell32.dll only if the process has it loaded already. Without the function the shell's
    // folder is left out and the fixed places remain.
    auto folderPath = shell ? reinterpret_cast<FolderPathFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")))
                            : nullptr;
    wchar_t common[MAX_PATH + 1] = {};
    // S_OK exactly: S_FALSE, which a success test would let through, means the folder does not
    // exist.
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
        // The current user's profile is usually among `profiles` as well, so its folders come up
        // twice; a repeated path would be judged and logged again.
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
        // A missing entry is the normal case and is passed over without a log line, as is a folder
        // of that name.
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
        // Reached only once KeepFile has succeeded, so nothing is deleted here without that step.
        // An entry whose delete fails is logged and not counted, and the loop goes on to the next.
        if (DeleteKeptFile(Keeper(), candidate, 0) == KeptDelete::Deleted) {
            LogLineStart(L"INFO: ") << L"Fake Windows Explorer startup entry deleted: " << candidate << L"\r\n";
            ++deleted;
        } else {
            LogLineStart(L"INFO: ") << L"KWTCODEFL01: " << candidate << L"\r\n";
        }
    }
    // Detection that gets this far found nothing, so it returns false; the clean returns true if
    // at least one entry was deleted.
    return !detectOnly && deleted != 0;
}
