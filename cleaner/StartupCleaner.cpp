// The worm's fake "Windows Explorer.lnk" in a Startup folder: found by name
// and place, and told from a user's own shortcut of that name by what it
// starts.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>

#include "cleaner/StartupCleaner.h"

#include "cleaner/HeldRemoval.h"
#include "cleaner/ShellLink.h"
#include "cleaner/WormRules.h"
#include "log/LogFile.h"
#include "platform/PathNames.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"
#include "quarantine/QuarantineDelete.h"
#include "streams/RawFile.h"
#include "platform/SystemFunctions.h"

namespace {

constexpr uint32_t kHeadLimit = 64 * 1024;

std::wstring FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    while (!name.empty() && (name.back() == L'"' || name.back() == L' ')) name.pop_back();
    while (!name.empty() && name.front() == L'"') name.erase(0, 1);
    return name;
}

bool IsScriptHostName(const std::wstring& name) {
    return SameName(name, L"wscript.exe") || SameName(name, L"cscript.exe") || SameName(name, L"wscript") ||
           SameName(name, L"cscript");
}

// Whether a cmd.exe command line runs the script host: a word of it names it.
bool RunsScriptHost(const std::wstring& arguments) {
    std::wstring word;
    for (size_t i = 0; i <= arguments.size(); ++i) {
        const wchar_t c = i < arguments.size() ? arguments[i] : L' ';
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

namespace {

bool IsInsideAnyProfile(const std::wstring& named, const std::vector<MachineProfile>* profiles) {
    for (const wchar_t* variable : {L"%USERPROFILE%\\", L"%APPDATA%\\", L"%LOCALAPPDATA%\\", L"%HOMEPATH%\\"})
        if (named.size() > std::wcslen(variable) && SameName(named.substr(0, std::wcslen(variable)), variable))
            return true;
    // An offline Windows' entry names its own letters; the runner's folders are none of its.
    std::wstring target = named;
    std::vector<std::wstring> places;
    if (IsOfflineRun()) {
        if (!OfflineHostPath(named, &target)) return false;
    } else {
        for (const wchar_t* variable : {L"USERPROFILE", L"APPDATA"})
            places.push_back(GetEnvironmentVariableString(variable));
    }
    if (profiles)
        for (const MachineProfile& profile : *profiles) {
            places.push_back(profile.folder);
            places.push_back(profile.roaming);
        }
    for (const std::wstring& place : places)
        if (!place.empty() && place.size() > 3 && IsSameOrInside(target, place) && !SamePath(target, place)) return true;
    return false;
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
    // What the link starts, from its own fields: the worm's entry starts the
    // script host (directly or through cmd.exe) or its copy in a profile; a
    // user's shortcut to explorer.exe, whatever folder its arguments open,
    // is hers.
    const ShellLinkFields link = ReadShellLinkFields(head.get(), got);
    if (!link.read || link.target.empty()) return false;
    const std::wstring program = FileNameOf(link.target);
    if (IsScriptHostName(program)) return true;
    if (SameName(program, L"cmd.exe") || SameName(program, L"cmd")) return RunsScriptHost(link.arguments);
    return IsInsideAnyProfile(link.target, profiles);
}

std::vector<std::wstring> StartupEntryCandidates() {
    const std::wstring name = kStartupEntryName;
    // A Windows that is not running: its all-users folder, as this program
    // opens it; the runner's own Startup folders are none of its.
    if (IsOfflineRun()) {
        std::wstring common;
        if (!OfflineHostPath(L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name, &common))
            return {};
        return {common};
    }
    const std::wstring profile = GetEnvironmentVariableString(L"USERPROFILE");
    const std::wstring systemDrive = GetEnvironmentVariableString(L"SYSTEMDRIVE");
    return {
        systemDrive + L"\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name,
        profile + L"\\Start Menu\\Programs\\Startup\\" + name,
        profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + name,
    };
}

std::vector<std::wstring> StartupEntryCandidates(const std::vector<MachineProfile>& profiles) {
    std::vector<std::wstring> candidates = StartupEntryCandidates();
    const std::wstring name = kStartupEntryName;
    std::vector<std::wstring> folders;
    // On 2000 and XP the shell's all-users folder is "All Users\Start Menu\Programs\Startup".
    using FolderPathFunction = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
    auto folderPath = FindSystemFunction<FolderPathFunction>(L"shell32.dll", "SHGetFolderPathW");
    wchar_t common[MAX_PATH + 1] = {};
    // A Windows that is not running: its own all-users folder, not this system's shell's.
    std::wstring offlineCommon;
    if (IsOfflineRun()) {
        if (OfflineHostPath(GetOfflineWindows()->commonStartup, &offlineCommon)) folders.push_back(offlineCommon);
    } else if (folderPath && folderPath(nullptr, 0x0018 /* CSIDL_COMMON_STARTUP */, nullptr, 0, common) == S_OK &&
             common[0])
        folders.push_back(common);
    for (const MachineProfile& profile : profiles) {
        if (!profile.folder.empty()) folders.push_back(profile.folder + L"\\Start Menu\\Programs\\Startup");
        if (!profile.roaming.empty())
            folders.push_back(profile.roaming + L"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
        // The hive's own word, where it is the profile's (UserHiveFolder).
        if (!profile.startup.empty()) folders.push_back(profile.startup);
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

std::vector<std::wstring> StartupCleaner::Candidates() const { return StartupEntryCandidates(profiles_.List()); }

namespace {

using FinalPathFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

DWORD ErrorOr(DWORD error) { return error ? error : ERROR_GEN_FAILURE; }


std::wstring Unread(DWORD error, const std::wstring& what) { return L"error=" + std::to_wstring(error) + L": " + what; }

// Where a folder opened through its links is (Vista and later; before, no
// link is followed). A call that fails sets `error`: unknown, not "nowhere".
std::wstring FinalFolder(const std::wstring& folder, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS, DWORD* error = nullptr) {
    if (error) *error = 0;
    auto final = FindSystemFunction<FinalPathFunction>(L"kernel32.dll", "GetFinalPathNameByHandleW");
    if (!final) return std::wstring();
    HANDLE h = CreateFileW(LongPath(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = ErrorOr(GetLastError());
        return std::wstring();
    }
    wchar_t buffer[MAX_PATH * 2] = {};
    const DWORD got = final(h, buffer, MAX_PATH * 2, 0 /* FILE_NAME_NORMALIZED, VOLUME_NAME_DOS */);
    const DWORD failed = got == 0 ? ErrorOr(GetLastError()) : got >= MAX_PATH * 2 ? ERROR_INSUFFICIENT_BUFFER : 0;
    CloseHandle(h);
    if (error) *error = failed;
    return failed ? std::wstring() : WholePath(buffer);
}

}  // namespace

// A Startup folder reached through a link is searched where the link leads
// only when that is the profile's own folder; the entry is then met at its
// real place, with no link on the way.
StartupPlace StartupCleaner::PlaceOfStartupEntry(const std::wstring& candidate) const {
    StartupPlace place;
    place.entry = candidate;
    const std::wstring folder = GetParentDirectory(candidate).substr(0, GetParentDirectory(candidate).size() - 1);
    const std::wstring whole = WholePath(folder);
    if (whole.empty()) return place;
    const MachineProfile* owner = nullptr;
    for (const MachineProfile& profile : profiles_.List())
        for (const std::wstring* root : {&profile.folder, &profile.roaming, &profile.startup})
            if (!owner && !root->empty() && IsSameOrInside(whole, WholePath(*root))) owner = &profile;
    // A step that cannot be looked at is no link: it is a look that failed,
    // and whatever is behind it counts as left.
    DWORD unread = 0;
    const std::wstring link = LinkOnTheWay(whole, whole.substr(0, 2), &unread);
    if (unread) {
        place.unread = Unread(unread, link);
        return place;
    }
    if (link.empty()) return place;
    // Nothing there at all: nothing to follow.
    if (GetFileAttributesW(LongPath(link).c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ErrorOr(GetLastError());
        if (!IsNotFoundError(error)) place.unread = Unread(error, link);
        return place;
    }
    const std::wstring real = FinalFolder(whole, FILE_FLAG_BACKUP_SEMANTICS, &unread);
    if (unread) {
        place.unread = Unread(unread, whole);
        return place;
    }
    if (owner && !real.empty()) {
        ProfilePlaces places = ProfilePlaces::OfThisMachine();
        for (const MachineProfile& profile : profiles_.List()) places.profileFolders.push_back(profile.folder);
        const HiveFolder own = UserHiveFolder(*owner, real, false, places);
        if (own.taken()) {
            place.entry = own.folder + L"\\" + GetFileNamePart(candidate);
            place.followed = link;
            return place;
        }
    }
    place.refusedLink = link;
    return place;
}

// Each place once: a Startup folder that is a link to another of them is
// met where it leads.
bool StartupCleaner::ForEachPlace(const std::function<bool(const StartupPlace&)>& visit) const {
    std::vector<std::wstring> done;
    for (const std::wstring& candidate : Candidates()) {
        const StartupPlace place = PlaceOfStartupEntry(candidate);
        bool seen = false;
        for (const std::wstring& other : done)
            if (SamePath(other, place.entry)) seen = true;
        if (seen) continue;
        done.push_back(place.entry);
        if (!visit(place)) return false;
    }
    return true;
}

bool StartupCleaner::Decide(StartupActions& actions) const {
    return ForEachPlace([this, &actions](const StartupPlace& place) {
        const std::wstring& entry = place.entry;
        using Why = StartupKept::Why;
        if (!place.unread.empty()) return actions.KeepEntry(place, {Why::FolderUnseen});
        DWORD attributes = GetFileAttributesW(entry.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = ErrorOr(GetLastError());
            return IsNotFoundError(error) || actions.KeepEntry(place, {Why::Unseen, error});
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
        bool readable = false;
        if (!IsWormStartupEntry(entry, &readable, &profiles_.List()))
            return actions.KeepEntry(place, {readable ? Why::Users : Why::Unreadable});
        // Behind a link that leads out of the profile: nothing there is
        // touched, and the entry stays.
        if (!place.refusedLink.empty()) return actions.KeepEntry(place, {Why::BehindForeignLink});
        // Wine shows a Linux link to a file as that file, by name and by
        // handle alike; only where the opened file lies tells. A delete there
        // would take the target: the entry stays.
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        DWORD unread = 0;
        const std::wstring lies = link ? std::wstring() : FinalFolder(entry, FILE_FLAG_OPEN_REPARSE_POINT, &unread);
        if (unread) return actions.KeepEntry(place, {Why::LiesUnread, unread});
        if (!lies.empty() && !SamePath(lies, WholePath(entry)))
            return actions.KeepEntry(place, {Why::ShownAsTarget, 0, lies});
        return actions.DeleteEntry(place, attributes);
    });
}

// Detection and the clean: what stays is named and counted as left by both;
// detection ends at the first worm entry, the clean keeps and deletes each.
class StartupExecutor : public StartupActions {
public:
    StartupExecutor(StartupCleaner& cleaner, bool detectOnly) : cleaner_(cleaner), detectOnly_(detectOnly) {}

    bool KeepEntry(const StartupPlace& place, const StartupKept& kept) override;
    bool DeleteEntry(const StartupPlace& place, DWORD attributes) override;
    int Deleted() const { return deleted_; }

private:
    // The line of an entry met where its folder's link leads.
    void Followed(const StartupPlace& place);

    StartupCleaner& cleaner_;
    const bool detectOnly_;
    int deleted_ = 0;
};

bool StartupExecutor::KeepEntry(const StartupPlace& place, const StartupKept& kept) {
    const std::wstring& entry = place.entry;
    // Detection has found the worm's entry, whatever the clean will make of it.
    if (detectOnly_ && kept.why != StartupKept::Why::BehindForeignLink && kept.Worms()) return DeleteEntry(place, 0);
    if (kept.why == StartupKept::Why::LiesUnread || kept.why == StartupKept::Why::ShownAsTarget) Followed(place);
    switch (kept.why) {
    case StartupKept::Why::FolderUnseen:
        LogLineStart(L"ERROR: ") << L"Startup folder could not be looked into, an entry in it may stay ("
                                 << place.unread << L"): " << entry << L"\r\n";
        cleaner_.startupLeft_.push_back(entry);
        return true;
    case StartupKept::Why::Unseen:
        LogLineStart(L"ERROR: ") << L"Startup entry could not be looked at, it may stay (error=" << kept.error
                                 << L"): " << entry << L"\r\n";
        cleaner_.startupLeft_.push_back(entry);
        return true;
    case StartupKept::Why::Unreadable:
        LogLineStart(L"WARNING: ") << L"Startup entry could not be read, kept: " << entry << L"\r\n";
        cleaner_.startupLeft_.push_back(entry);
        return true;
    case StartupKept::Why::Users:
        if (!detectOnly_) LogLineStart(L"INFO: ") << L"Startup entry is the user's, kept: " << entry << L"\r\n";
        return true;
    case StartupKept::Why::BehindForeignLink:
        LogLineStart(L"ERROR: ") << L"Startup folder is a link that leads out of its profile, the entry in it "
                                    L"stays: "
                                 << place.refusedLink << L" (" << entry << L")" << L"\r\n";
        // Still the worm's: detection has found it.
        return !detectOnly_;
    case StartupKept::Why::LiesUnread:
        LogLine(L"ERROR: ", L"Not deleted, where the entry lies cannot be read (error=" +
                                std::to_wstring(kept.error) + L"): " + entry);
        cleaner_.startupLeft_.push_back(entry);
        return true;
    case StartupKept::Why::ShownAsTarget:
        LogLineStart(L"ERROR: ") << L"Startup entry is a link shown as its target, not deleted: " << entry << L" -> "
                                 << kept.lies << L"\r\n";
        return true;
    }
    return true;
}

void StartupExecutor::Followed(const StartupPlace& place) {
    if (!place.followed.empty())
        LogLineStart(L"INFO: ") << L"Startup folder is a link to the profile's own folder, the entry is met there: "
                                << place.followed << L" -> " << place.entry << L"\r\n";
}

bool StartupExecutor::DeleteEntry(const StartupPlace& place, DWORD attributes) {
    const std::wstring& entry = place.entry;
    if (detectOnly_) {
        LogLineStart(L"INFO: ") << L"Found fake Windows Explorer startup entry: " << entry << L"\r\n";
        return false;
    }
    Followed(place);
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Not kept, not deleted: the entry stays and the status counts it.
    if (!cleaner_.context_.KeepFile(entry, KeptKind::StartupEntry)) return true;
    if ((link ? DeleteLinkItself(entry) : DeleteKeptFile(cleaner_.context_.Keeper(), entry, 0)) ==
        KeptDelete::Deleted) {
        LogLineStart(L"INFO: ") << L"Fake Windows Explorer startup entry deleted: " << entry << L"\r\n";
        ++deleted_;
    } else {
        LogLineStart(L"INFO: ") << L"KWTCODEFL01: " << entry << L"\r\n";
    }
    return true;
}

bool StartupCleaner::ProcessStartupEntries(bool detectOnly) {
    startupLeft_.clear();
    StartupExecutor executor(*this, detectOnly);
    const bool ended = !Decide(executor);
    return detectOnly ? ended : executor.Deleted() != 0;
}

bool StartupCleaner::Clean() {
    const int before = WormEntriesPresent();
    const bool deleted = ProcessStartupEntries(false);
    entriesDeleted_ = before - WormEntriesPresent();
    return deleted;
}

// What is there now, for the status and the summary.
int StartupCleaner::WormEntriesPresent() const {
    int present = 0;
    if (IsDrivesOnlyRun()) return present;
    ForEachPlace([this, &present](const StartupPlace& place) {
        const std::wstring& entry = place.entry;
        // One the clean could not look at, or left, counts wherever this
        // look fails too; a look that fails here alone is no entry. Where
        // this look sees clearly, it is what is there now that counts: an
        // entry the clean could not look at, and that is not there, is no
        // entry left.
        bool unseen = false;
        for (const std::wstring& other : startupLeft_)
            if (SamePath(other, entry)) unseen = true;
        if (!place.unread.empty()) {
            if (unseen) ++present;
            return true;
        }
        const DWORD attributes = GetFileAttributesW(entry.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (unseen && !IsNotFoundError(error)) ++present;
            return true;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
        // A user's own "Windows Explorer.lnk" is not the worm's, and stays.
        bool readable = false;
        if (IsWormStartupEntry(entry, &readable, &profiles_.List()) || (unseen && !readable)) ++present;
        return true;
    });
    return present;
}
