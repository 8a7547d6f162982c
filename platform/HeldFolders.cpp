/*
 * Walks a drive path one folder at a time and keeps every handle open, so that later work is done
 * relative to a handle and not to a path. HeldWay::Hold opens the root by path and each further
 * folder by name in the one before; HeldItem::Open holds the parent folders that way and then
 * opens the last name in the deepest. HeldWayCache keeps a few finished ways for reuse. The small
 * functions for opening, renaming, deleting and listing share one table of ntdll calls and return
 * raw NTSTATUS values, which ErrorOf turns into Win32 errors.
 */
#include "platform/HeldFolders.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/NativeProbe.h"
#include "platform/PathServices.h"
#include "platform/SystemFunctions.h"

namespace held {

namespace {

// ntdll's calls that open, make, rename and delete by one name in a folder
// given by its handle: never resolved through what stands at that folder's
// name now (the owner of an empty folder may turn it into a junction in
// place, though it is held open).
struct RelativeCalls {
    using SetInformationFunction = NTSTATUS(WINAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
    using QueryDirectoryFunction = NTSTATUS(WINAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                     ULONG, unsigned char, PVOID, unsigned char);
    NtFileApi::CreateFileFunction create = nullptr;
    SetInformationFunction setInformation = nullptr;
    QueryDirectoryFunction queryDirectory = nullptr;
};

// Filled on the first call and shared from then on. A function that ntdll lacks stays null, so
// each user tests its own pointer and returns STATUS_NOT_IMPLEMENTED, which ErrorOf turns into 31.
const RelativeCalls& Relative() {
    static const RelativeCalls calls = [] {
        RelativeCalls c;
        c.create = FindSystemFunction<NtFileApi::CreateFileFunction>(L"ntdll.dll", "ZwCreateFile");
        c.setInformation = FindSystemFunction<RelativeCalls::SetInformationFunction>(L"ntdll.dll", "ZwSetInformationFile");
        c.queryDirectory = FindSystemFunction<RelativeCalls::QueryDirectoryFunction>(L"ntdll.dll", "ZwQueryDirectoryFile");
        return c;
    }();
    return calls;
}


NTSTATUS SetInformation(HANDLE file, void* info, ULONG length, ULONG infoClass) {
    const RelativeCalls& calls = Relative();
    if (!calls.setInformation) return NTSTATUS(0xC0000002u);  // STATUS_NOT_IMPLEMENTED
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    return calls.setInformation(file, &io, info, length, infoClass);
}

// A junction or folder link carries the directory bit too, so that bit alone is not enough: the
// reparse bit must also be clear.
bool IsRealFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// "X:\a\b" or "\\?\X:\a\b", every name in it a real one: where a file can
// be given back to, its folders made again below the drive's root.
bool SplitDrivePath(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names) {
    std::wstring rest = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
    // The shortest path taken is four characters, such as "C:\a". A bare root is refused here;
    // SplitDriveFolder is the one that takes it.
    if (rest.size() < 4 || rest[1] != L':' || rest[2] != L'\\') return false;
    // Setting bit 0x20 lowers an ASCII capital: 'C' (0x43) becomes 'c' (0x63), so one range check
    // covers both cases.
    const wchar_t letter = wchar_t(rest[0] | 0x20);
    if (letter < L'a' || letter > L'z') return false;
    *root = rest.substr(0, 3);
    names->clear();
    size_t start = 3;
    // For "C:\a\b" the search starts at 3, finds the slash at 4 and takes "a", then starts at 5,
    // finds none and takes "b". "C:\a\" is refused, because an empty name follows its last slash.
    // After a refusal `names` may hold the names read so far, so it must not be used.
    for (;;) {
        size_t slash = rest.find(L'\\', start);
        std::wstring name = rest.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos) return false;
        names->push_back(name);
        if (slash == std::wstring::npos) return true;
        start = slash + 1;
    }
}

// The Win32 error a status stands for, as the run log names errors.
DWORD ErrorOf(NTSTATUS status) {
    switch (uint32_t(status)) {
    case 0xC0000034u:
        return ERROR_FILE_NOT_FOUND;
    case 0xC000003Au:
        return ERROR_PATH_NOT_FOUND;
    case 0xC0000035u:
        return ERROR_ALREADY_EXISTS;
    case 0xC0000022u:
    case 0xC00000BAu:
    case 0xC0000121u:  // STATUS_CANNOT_DELETE
        return ERROR_ACCESS_DENIED;
    case 0xC0000043u:
        return ERROR_SHARING_VIOLATION;
    case 0xC0000103u:
        return 267;  // ERROR_DIRECTORY
    case 0xC0000033u:
        return ERROR_INVALID_NAME;
    case 0xC0000101u:
        return 145;  // ERROR_DIR_NOT_EMPTY
    default:
        // Any status not listed ends here, so code that must tell such cases apart has to look at
        // the NTSTATUS itself.
        return 31;  // ERROR_GEN_FAILURE
    }
}

NTSTATUS OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, HANDLE* out, bool* created) {
    *out = nullptr;
    const RelativeCalls& calls = Relative();
    if (!calls.create) return NTSTATUS(0xC0000002u);  // STATUS_NOT_IMPLEMENTED
    ULONG_PTR information = 0;
    const NTSTATUS status = OpenNative(calls.create, folder, name, access, share, disposition, options, out, &information);
    // Written only on success, so the caller sets its flag to false beforehand. A folder that was
    // already there reports another value than 2, which is how kOpenIf tells made from found.
    if (status >= 0 && created) *created = information == 2;  // FILE_CREATED
    return status;
}

// Renamed to `name` in `folder`, never over anything.
NTSTATUS RenameInto(HANDLE file, HANDLE folder, const std::wstring& name) {
    // The layout must match what ntdll expects, with the padding before `root` left to the
    // compiler. The name runs on past the one-element array into the rest of the buffer.
    struct Rename {
        unsigned char replace;  // a BOOLEAN
        HANDLE root;
        ULONG nameLength;
        WCHAR name[1];
    };
    const RelativeCalls& calls = Relative();
    if (!calls.setInformation) return NTSTATUS(0xC0000002u);
    // Room for the header, the name and a closing zero. With 64-bit handles the name starts at
    // offset 20, so "ab" takes 20 + 6 = 26 bytes, while nameLength counts only the 4 bytes of the
    // two letters.
    std::vector<char> buffer(offsetof(Rename, name) + (name.size() + 1) * sizeof(WCHAR), 0);
    auto* rename = reinterpret_cast<Rename*>(buffer.data());
    // With replace at 0, a name already taken fails the call with kNameCollision and leaves both
    // files as they were.
    rename->replace = 0;
    rename->root = folder;
    rename->nameLength = ULONG(name.size() * sizeof(WCHAR));
    for (size_t i = 0; i < name.size(); ++i) rename->name[i] = WCHAR(name[i]);
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    return calls.setInformation(file, &io, rename, ULONG(buffer.size()), 10 /* FileRenameInformation */);
}

NTSTATUS SetAttributesOf(HANDLE file, DWORD attributes) {
    // FILE_BASIC_INFORMATION: four times (zero: left as they are), then the attributes.
    struct Basic {
        LARGE_INTEGER created, accessed, written, changed;
        ULONG attributes;
    } basic;
    std::memset(&basic, 0, sizeof basic);
    // A zero here would also mean "leave as it is", so clearing all attributes has to be asked for
    // as FILE_ATTRIBUTE_NORMAL.
    basic.attributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetInformation(file, &basic, sizeof basic, 4 /* FileBasicInformation */);
}

// This only marks the file; its name goes once the handles to it are closed. A folder that still
// has entries fails with kDirectoryNotEmpty.
NTSTATUS DeleteByHandle(HANDLE file) {
    unsigned char remove = 1;  // a BOOLEAN: delete it
    return SetInformation(file, &remove, sizeof remove, 13 /* FileDispositionInformation */);
}

// The mark has to come before the close, which is what carries it out. The status is dropped, and
// the handle is closed whether or not the mark was taken.
void DeleteAndClose(HANDLE file) {
    DeleteByHandle(file);
    CloseHandle(file);
}

// The place in the listing belongs to the handle: `restart` begins again at the first entry, and
// without it the call goes on after the last one returned. Each call packs as many entries as fit
// in `buffer`.
NTSTATUS ListIn(HANDLE folder, void* buffer, ULONG length, bool restart) {
    const RelativeCalls& calls = Relative();
    if (!calls.queryDirectory) return NTSTATUS(0xC0000002u);  // STATUS_NOT_IMPLEMENTED
    IO_STATUS_BLOCK io;
    std::memset(&io, 0, sizeof io);
    return calls.queryDirectory(folder, nullptr, nullptr, nullptr, &io, buffer, length,
                                1 /* FileDirectoryInformation */, 0, nullptr, restart ? 1 : 0);
}

bool SplitDriveFolder(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names) {
    std::wstring rest = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
    rest = WithoutTrailingBackslashes(rest, 3);
    // "C:" and "C:\" both give the root "C:\" and no names, so a HeldWay built from them holds
    // just the root. This is settled before SplitDrivePath, which would refuse them as too short.
    if ((rest.size() == 2 || (rest.size() == 3 && rest[2] == L'\\')) && rest[1] == L':') {
        const wchar_t letter = wchar_t(rest[0] | 0x20);
        if (letter < L'a' || letter > L'z') return false;
        *root = rest.substr(0, 2) + L"\\";
        names->clear();
        return true;
    }
    return SplitDrivePath(rest, root, names);
}

// The body runs before the members are destroyed, so the item is closed while way_ still holds its
// folders.
HeldItem::~HeldItem() {
    if (handle_) CloseHandle(handle_);
}

// Go by the returned Step and not by Handle(): when a check after the open refuses the item,
// handle_ stays set until the destructor closes it. Use one HeldItem for one Open, since handle_
// is filled without closing an earlier one.
HeldWay::Step HeldItem::Open(ACCESS_MASK access, ULONG options, std::wstring* why) {
    std::wstring root;
    std::vector<std::wstring> names;
    if (!SplitDrivePath(path_, &root, &names)) {
        error_ = ERROR_INVALID_NAME;
        *why = L"its name cannot be held (error " + std::to_wstring(error_) + L"): " + path_;
        return HeldWay::Step::Refused;
    }
    // For "C:\a\b.txt" the way holds "C:\" and "C:\a", and "b.txt" is opened in the latter.
    // SplitDrivePath succeeds only with at least one name, so back() is valid.
    const std::wstring leaf = names.back();
    names.pop_back();
    way_.reset(new HeldWay(root, names));
    const HeldWay::Step step = way_->Hold(false, why);
    if (step != HeldWay::Step::Held) {
        error_ = way_->Error();
        return step;
    }
    // Wine opens a Linux link as its target, reparse option or not: the
    // name is asked first, and again once it is open.
    auto linkByName = [this] {
        const DWORD attributes = GetFileAttributesW(LongPath(path_).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    };
    if (linkByName()) {
        *why = L"a link stands at its name: " + path_;
        return HeldWay::Step::Refused;
    }
    // Sharing leaves out delete, so nobody else can rename or delete the item while it is open.
    // kOpenReparsePoint opens a link itself, which lets the attribute check below see it.
    const NTSTATUS status = OpenIn(way_->Last(), leaf, access, FILE_SHARE_READ | FILE_SHARE_WRITE, kOpen,
                                   options | kOpenReparsePoint | kBackupIntent, &handle_);
    if (status == kNameNotFound || status == kPathNotFound) return HeldWay::Step::Missing;
    // The caller's options decide this: kDirectoryFile fails on a file, and kNonDirectoryFile
    // fails on a folder.
    if (status == kNotADirectory || status == kIsADirectory) {
        *why = L"it is not what was walked: " + path_;
        return HeldWay::Step::Refused;
    }
    if (status < 0) {
        error_ = ErrorOf(status);
        *why = L"it cannot be opened (error " + std::to_wstring(error_) + L"): " + path_;
        return HeldWay::Step::Refused;
    }
    if (!GetFileInformationByHandle(handle_, &info_)) {
        error_ = GetLastError();
        *why = L"it cannot be checked (error " + std::to_wstring(error_) + L"): " + path_;
        return HeldWay::Step::Refused;
    }
    if ((info_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || linkByName()) {
        *why = L"a link stands at its name: " + path_;
        return HeldWay::Step::Refused;
    }
    return HeldWay::Step::Held;
}

HeldWay::~HeldWay() {
    // Deepest folder first, so that each one is let go while those above it are still held.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) CloseHandle(*it);
}

HeldWay::Step HeldWay::Hold(bool make, std::wstring* why) {
    // held_ has one entry more than names_ when done, for the root. With names a and b, the sizes
    // 0, 1 and 2 open the root, a and b. Since the loop starts from what is already held, a
    // Hold(true) after a Missing goes on from the deepest folder and does not begin again.
    while (held_.size() <= names_.size()) {
        const bool root = held_.empty();
        const std::wstring next = root ? folder_ : folder_ + names_[held_.size() - 1];
        HANDLE h = nullptr;
        if (root) {
            // The root has no parent handle to be opened in, so it goes by path. CreateFileW opens
            // a folder only with FILE_FLAG_BACKUP_SEMANTICS.
            h = CreateFileW(LongPath(next).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                error_ = GetLastError();
                *why = L"its folder cannot be held open (error " + std::to_wstring(error_) + L"): " + next;
                return Step::Refused;
            }
        } else {
            // A link shows by its name too (Wine opens a Linux link to a
            // folder as that folder); what is opened is checked below.
            const DWORD attributes = GetFileAttributesW(LongPath(next).c_str());
            // Attributes that cannot be read do not refuse the folder: it may be missing or just
            // unreadable, and the open below finds out which.
            if (attributes != INVALID_FILE_ATTRIBUTES && !IsRealFolder(attributes)) {
                *why = LinkOrFile(attributes) + next;
                return Step::Refused;
            }
            bool created = false;
            NTSTATUS status = OpenIn(held_.back(), names_[held_.size() - 1], GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, make ? kOpenIf : kOpen,
                                     kDirectoryFile | kOpenReparsePoint | kBackupIntent, &h, &created);
            if (status == kNameNotFound || status == kPathNotFound) {
                // With `make`, kOpenIf would have made a missing folder, so a name still not found
                // is a real failure and falls through to the error refusal below.
                if (!make) return Step::Missing;
            }
            if (status == kNotADirectory) {
                *why = L"a file stands on its way: " + next;
                return Step::Refused;
            }
            if (status < 0) {
                error_ = ErrorOf(status);
                *why = std::wstring(make && attributes == INVALID_FILE_ATTRIBUTES ? L"its folder cannot be made"
                                                                                 : L"its folder cannot be held open") +
                       L" (error " + std::to_wstring(error_) + L"): " + next;
                return Step::Refused;
            }
            // Told before the folder is checked and kept, so the caller hears of each folder made
            // even if the check then refuses it.
            if (created && onMade) onMade(next);
        }
        // What was opened, not what the name showed a moment before.
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info)) {
            error_ = GetLastError();
            *why = L"its folder cannot be checked (error " + std::to_wstring(error_) + L"): " + next;
            CloseHandle(h);
            return Step::Refused;
        }
        if (!IsRealFolder(info.dwFileAttributes)) {
            *why = LinkOrFile(info.dwFileAttributes) + next;
            CloseHandle(h);
            return Step::Refused;
        }
        // From here the destructor closes the handle; the two refusals above have to close it
        // themselves.
        held_.push_back(h);
        // Grows only after the folder is held, so after a failed step folder_ still names the
        // deepest one. The root already ends in a backslash: "C:\" becomes "C:\a\" and then
        // "C:\a\b\".
        if (!root) folder_ = next + L"\\";
    }
    return Step::Held;
}

// Wine's ntdll exports wine_get_version and the Windows one does not. The answer cannot change
// while the process runs, so it is worked out once.
bool OpensLinksAsThemselves() {
    static const bool honoured = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return !ntdll || !GetProcAddress(ntdll, "wine_get_version");
    }();
    return honoured;
}

namespace {

// Makes the cache key: "C:\Temp\" and "c:\temp" both give "c:\temp". Stopping at three characters
// keeps the backslash of "C:\", and only ASCII letters are lowered.
std::wstring FoldedFolder(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    for (wchar_t& c : path)
        if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
    return path;
}

}  // namespace

// The handle still belongs to the cache. The caller must not close it, and must not use it after a
// Forget, a Clear or a later Hold that may have pushed its way out.
HeldWay::Step HeldWayCache::Hold(const std::wstring& path, HANDLE* folder, std::wstring* why, DWORD* error) {
    *folder = nullptr;
    *error = 0;
    const std::wstring folded = FoldedFolder(path);
    for (Kept& kept : ways_) {
        if (kept.folded != folded) continue;
        kept.lastUse = ++clock_;
        *folder = kept.way->Last();
        return HeldWay::Step::Held;
    }
    std::wstring root;
    std::vector<std::wstring> names;
    if (!SplitDriveFolder(path, &root, &names)) {
        *error = ERROR_INVALID_NAME;
        *why = L"its name cannot be held (error " + std::to_wstring(*error) + L"): " + path;
        return HeldWay::Step::Refused;
    }
    auto way = std::make_unique<HeldWay>(root, names);
    // Passes false, so asking the cache for a folder never makes one; a folder that does not exist
    // comes back as Missing.
    const HeldWay::Step step = way->Hold(false, why);
    if (step != HeldWay::Step::Held) {
        *error = way->Error();
        return step;
    }
    // Room is made only once the new way is held, so a failed Hold costs no kept one. With last
    // uses 3, 7, 5 and 6, the way marked 3 is closed.
    if (ways_.size() >= kWays) {
        auto oldest = std::min_element(ways_.begin(), ways_.end(),
                                       [](const Kept& a, const Kept& b) { return a.lastUse < b.lastUse; });
        ways_.erase(oldest);
    }
    *folder = way->Last();
    // `way` is empty after the move, so its handle had to be read out before this line.
    ways_.push_back(Kept{folded, std::move(way), ++clock_});
    return HeldWay::Step::Held;
}

void HeldWayCache::Forget(const std::wstring& path) {
    const std::wstring folded = FoldedFolder(path);
    ways_.erase(std::remove_if(ways_.begin(), ways_.end(),
                               [&folded](const Kept& kept) {
                                   // Forgetting "c:\a" drops "c:\a" and "c:\a\b" but not "c:\ab",
                                   // whose next character is no backslash. The inner ways must go
                                   // too, because each of them also holds "c:\a" open and would
                                   // block its rename.
                                   return kept.folded == folded ||
                                          (kept.folded.size() > folded.size() &&
                                           kept.folded.compare(0, folded.size(), folded) == 0 &&
                                           kept.folded[folded.size()] == L'\\');
                               }),
                ways_.end());
}

// The link bit is tested first because a folder link has the directory bit as well. Callers come
// here only after IsRealFolder has said no.
std::wstring HeldWay::LinkOrFile(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_REPARSE_POINT ? L"a link stands on its way: " : L"a file stands on its way: ";
}

}  // namespace held
