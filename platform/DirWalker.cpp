/*
 * Lists the entries of one directory without descending, either by a name search or through a
 * folder handle the caller holds. Both ways put the current record into data_, which Read turns
 * into an entry, and both end by clearing searching_. A failed listing ends the loop like a
 * finished one, so error() has to be asked after it. ListDirectory hands entries on as they come,
 * while ListHeldDirectory gathers them and hands them on only once the folder has passed its
 * second check.
 */
#include "platform/DirWalker.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <utility>

#include "log/LogFile.h"
#include "platform/HeldFolders.h"
#include "platform/DirectorySearch.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/SystemFunctions.h"

// "C:\Temp\*" and "C:\Temp\" both give the root "C:\Temp". On failure root_ keeps its former
// value.
int DirWalker::Init(const std::wstring& path) {
    if (path.empty()) return 1;
    std::wstring root = path;
    if (root.size() >= 2 && root.compare(root.size() - 2, 2, L"\\*") == 0) {
        root.resize(root.size() - 2);
        if (root.empty()) return 1;
    }
    root = WithoutTrailingBackslashes(root);
    root_ = root;
    return 0;
}

DirWalkerIterator::DirWalkerIterator(const std::wstring& root)
    : DirWalkerIterator(root, GetFileAttributesW(LongPath(root).c_str())) {}

// When `attributes` is INVALID_FILE_ATTRIBUTES the thread's last error is read here, so it must
// still be the one from the caller's attribute query.
DirWalkerIterator::DirWalkerIterator(const std::wstring& root, DWORD attributes) {
    std::wstring pattern = root;
    baseKnown_ = false;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Unread, a directory is searched as a name, and the walk lists the
        // directory itself instead of its content.
        DWORD error = GetLastError();
        // A missing name, or a pattern such as "C:\Temp\*.log" that the attribute query rejects as
        // an invalid name, is an ordinary root and is not logged.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME)
            LogLineStart(L"ERROR: ") << L"consistency error: " << LogHex(8, error)
                      << L"\r\n";
    }
    // The directory "C:\Temp" is searched as "C:\Temp\*" with base "C:\Temp". A file or a pattern
    // is searched as it stands, and its base is cut at the last backslash below.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        root.find(L'*') == std::wstring::npos) {
        pattern += L"\\*";
        baseKnown_ = true;
    }
    handle_ = OpenDirectorySearch(LongPath(pattern).c_str(), &data_);
    if (handle_ == INVALID_HANDLE_VALUE) {
        error_ = GetLastError();
        // error() reports failure by being nonzero, so a failed start must never leave 0 here.
        if (error_ == 0) error_ = ERROR_GEN_FAILURE;
    }
    if (baseKnown_) {
        base_ = root;
    } else {
        size_t slash = pattern.rfind(L'\\');
        if (slash != std::wstring::npos) {
            base_ = pattern.substr(0, slash);
            baseKnown_ = true;
        } else {
            // A name without a backslash has no folder to put in front: baseKnown_ stays false and
            // Read gives the bare file name found.
            base_ = pattern;
        }
    }
    if (baseKnown_) prefix_ = base_ + L'\\';
    // Set even when the search did not start: the walk then yields one entry, which Read makes
    // from base_ alone, and the next ++ ends it.
    searching_ = true;
}

namespace {

// FileDirectoryInformation, as ZwQueryDirectoryFile fills it.
struct DirectoryInformation {
    // The order and types of the fields are the system's layout and must not change. `next` is the
    // distance in bytes from this record to the following one, 0 in the last; `name` runs on past
    // its one declared element for `nameLength` bytes, with no terminator.
    ULONG next, index;
    LARGE_INTEGER created, accessed, written, changed, endOfFile, allocation;
    ULONG attributes, nameLength;
    WCHAR name[1];
};

constexpr size_t kListing = 16 * 1024;

}  // namespace

// The first entry is fetched at once, so the iterator stands on it as after a name search. With no
// entry, or a failed read, it equals the end iterator from the start, and error() tells the two
// apart.
DirWalkerIterator::DirWalkerIterator(const std::wstring& root, HANDLE folder) : folder_(folder) {
    base_ = WithoutTrailingBackslashes(root);
    prefix_ = base_ + L'\\';
    baseKnown_ = true;
    searching_ = true;
    listing_.reset(new unsigned char[kListing]);
    if (!Fetch(true)) searching_ = false;
}

// The next entry into data_; false at the end of the listing, or when it
// failed (error_ then says why, and a read cut short is logged as a
// search's is).
bool DirWalkerIterator::Fetch(bool first) {
    for (;;) {
        // 0 means both that nothing has been read yet and that the last record of the buffer was
        // used up; either way the buffer is filled again.
        if (next_ == 0) {
            const NTSTATUS status = held::ListIn(folder_, listing_.get(), ULONG(kListing), first);
            // Cleared at once because the loop may fill the buffer again within this call, when
            // all the records it held were skipped.
            first = false;
            if (status == held::kNoMoreFiles || status == held::kNoSuchFile) return false;
            if (status < 0) {
                error_ = held::ErrorOf(status);
                LogLineStart(L"ERROR: ") << L"consistency error: " << LogHex(8, error_) << L"\r\n";
                return false;
            }
            if (status != 0) {  // a name longer than the whole buffer: cannot be
                error_ = ERROR_GEN_FAILURE;
                return false;
            }
        }
        const auto* info = reinterpret_cast<const DirectoryInformation*>(listing_.get() + next_);
        // Offsets are relative: from a record at 104 whose `next` is 96 the following one is at
        // 200. It is advanced before the skips below, so that `continue` moves on.
        next_ = info->next ? next_ + info->next : 0;
        const size_t length = info->nameLength / sizeof(WCHAR);
        // This also bounds the copy: cFileName holds MAX_PATH characters, so at most 259 and the
        // terminator fit. nameLength counts bytes, so 10 bytes are 5 characters.
        if (length >= MAX_PATH) continue;  // no Win32 path could name it
        std::memcpy(data_.cFileName, info->name, length * sizeof(WCHAR));
        data_.cFileName[length] = 0;
        nameLength_ = length;
        if ((length == 1 && data_.cFileName[0] == L'.') ||
            (length == 2 && data_.cFileName[0] == L'.' && data_.cFileName[1] == L'.'))
            continue;
        // Only the attributes, times, size and name are filled from the listing. The other fields
        // of data_, such as the short name, keep their initial zeros.
        data_.dwFileAttributes = info->attributes;
        auto time = [](const LARGE_INTEGER& t) {
            return FILETIME{DWORD(uint64_t(t.QuadPart)), DWORD(uint64_t(t.QuadPart) >> 32)};
        };
        data_.ftCreationTime = time(info->created);
        data_.ftLastAccessTime = time(info->accessed);
        data_.ftLastWriteTime = time(info->written);
        data_.nFileSizeLow = DWORD(uint64_t(info->endOfFile.QuadPart));
        data_.nFileSizeHigh = DWORD(uint64_t(info->endOfFile.QuadPart) >> 32);
        return true;
    }
}

// The cleanup line follows the run log's rule and may throw, but never while
// another exception is already unwinding the walk.
DirWalkerIterator::~DirWalkerIterator() noexcept(false) {
    if (std::uncaught_exceptions() > 0) {
        try {
            cleanup();
        } catch (...) {
        }
        return;
    }
    cleanup();
}

// The source stops searching and gives up its handle, so its destructor neither closes the search
// nor logs a cleanup line for it.
DirWalkerIterator::DirWalkerIterator(DirWalkerIterator&& other) noexcept
    : searching_(std::exchange(other.searching_, false)),
      data_(other.data_),
      handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)),
      base_(std::move(other.base_)),
      prefix_(std::move(other.prefix_)),
      baseKnown_(other.baseKnown_),
      error_(other.error_),
      folder_(std::exchange(other.folder_, nullptr)),
      listing_(std::move(other.listing_)),
      next_(other.next_),
      nameLength_(other.nameLength_) {}

// Against the end iterator only searching_ counts, which is what ends a loop. Two finished walks
// are equal whatever their folders or errors; two running ones are equal when base and current
// name match.
bool DirWalkerIterator::operator!=(const DirWalkerIterator& other) const {
    if (searching_ != other.searching_) return true;
    if (!searching_) return false;
    return base_ != other.base_ || lstrcmpW(data_.cFileName, other.data_.cFileName) != 0;
}

DirWalkerEntry DirWalkerIterator::operator*() const {
    DirWalkerEntry entry;
    Read(entry);
    return entry;
}

// The fields are reset first because `entry` may still hold the previous one. Its `folder` is not
// touched here.
void DirWalkerIterator::Read(DirWalkerEntry& entry) const {
    entry.isDirectory = false;
    entry.valid = false;
    entry.attributes = 0;
    entry.size = ~uint64_t(0);
    entry.record = nullptr;
    // No search is open, so base_ itself is looked at by name. A directory here could not be
    // listed and gives an entry that is not valid; anything else that can be read is valid, but
    // with its size unknown and no record.
    if (handle_ == INVALID_HANDLE_VALUE && !folder_) {
        entry.path = base_;
        DWORD attributes = GetFileAttributesW(LongPath(base_).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            LogLineStart(L"ERROR: ") << L"consistency error: "
                      << LogHex(8, attributes) << L"\r\n";
            return;
        }
        entry.attributes = attributes;
        entry.valid = true;
        return;
    }
    if (baseKnown_) {
        // Built in place from the base and its separator: every entry of a
        // walk passes here.
        if (folder_)
            entry.path.assign(prefix_).append(data_.cFileName, nameLength_);
        else
            entry.path.assign(prefix_).append(data_.cFileName);
    } else {
        entry.path = data_.cFileName;
    }
    entry.isDirectory = (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.attributes = data_.dwFileAttributes;
    // Widened before the shift: a high part of 1 and a low part of 0 make 4294967296 bytes.
    entry.size = (uint64_t(data_.nFileSizeHigh) << 32) | data_.nFileSizeLow;
    entry.record = &data_;
    entry.valid = true;
}

DirWalkerIterator& DirWalkerIterator::operator++() {
    if (!searching_) return *this;
    if (folder_) {
        if (!Fetch(false)) searching_ = false;
        return *this;
    }
    if (!FindNextFileW(handle_, &data_)) {
        // Read before FindClose, which may replace the last error. An invalid handle means that
        // the search never started; the constructor has already stored why, and that error_ is
        // kept.
        DWORD error = GetLastError();
        bool cutShort = handle_ != INVALID_HANDLE_VALUE && error != ERROR_NO_MORE_FILES;
        FindClose(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        searching_ = false;
        // Entries after a failed read are never seen: the walk's caller
        // would take the directory for done.
        if (cutShort) error_ = error;
        // Logged last, since the log may throw: the search is closed by now and searching_ is
        // false, so the destructor has nothing left to do.
        if (cutShort)
            LogLineStart(L"ERROR: ") << L"consistency error: " << LogHex(8, error)
                      << L"\r\n";
    }
    return *this;
}

void DirWalkerIterator::cleanup() {
    if (!searching_) return;
    // Cleared before the logging, so a second call, such as the destructor's after an explicit
    // one, does nothing even if the log threw.
    searching_ = false;
    // A folder's handle is taken only to be shown in the log line; closing it is up to the caller
    // who opened it.
    HANDLE handle = folder_ ? folder_ : std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!folder_) FindClose(handle);
    // One text with the names in it: the log escapes what a name holds, and
    // a name that is only a line break cannot pass for the log's own.
    LogLineStart(L"INFO: ") << L"DirWalkerIterator::cleanup('" + base_ + L"', '" + data_.cFileName + L"', "
                            << LogHex(8, uint64_t(reinterpret_cast<uintptr_t>(handle))) << L")" << L"\r\n";
}

// Entries are told as they are read, so `onEntry` may already have been called for some of them
// when the result is false.
bool ListDirectory(const std::wstring& directory, const std::function<void(const DirWalkerEntry&)>& onEntry) {
    DirWalker walker;
    if (walker.Init(directory) != 0) return false;
    // Unread, a directory would be searched as a name: its listing would be
    // the directory itself, and say nothing of what it holds.
    DWORD attributes = GetFileAttributesW(LongPath(walker.root()).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    bool listed = true;
    DirWalkerIterator end = walker.end();
    DirWalkerIterator it(walker.root(), attributes);
    for (; it != end; ++it) {
        DirWalkerEntry entry = *it;
        // Comes from a search that could not start; the next ++ ends the loop.
        if (!entry.valid) {
            listed = false;
            continue;
        }
        // A name search reports "." and ".." as entries; in a listing by handle Fetch has already
        // left them out.
        const std::wstring name = GetFileNamePart(entry.path);
        if (name == L"." || name == L"..") continue;
        onEntry(entry);
    }
    // Cut short, the listing says nothing of the entries after the failure:
    // a caller that deletes what it did not see would lose them.
    if (it.error() != 0) listed = false;
    return listed;
}

bool HeldFolderIsAt(HANDLE held, const std::wstring& path) {
    using FinalPathFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
    // Looked up at run time, so the program still starts on a system that lacks the function.
    auto final = FindSystemFunction<FinalPathFunction>(L"kernel32.dll", "GetFinalPathNameByHandleW");
    if (!final) return true;
    wchar_t buffer[MAX_PATH * 2] = {};
    const DWORD got = final(held, buffer, MAX_PATH * 2, 0 /* FILE_NAME_NORMALIZED, VOLUME_NAME_DOS */);
    // 0 is a failure, and a result of the buffer's size or more is the length that would have been
    // needed. Neither proves that the folder lies elsewhere, so the answer stays true.
    if (got == 0 || got >= MAX_PATH * 2) return true;
    // Both paths go through WholePath so that they are compared in the same form.
    const std::wstring lies = WholePath(buffer), named = WholePath(path);
    if (lies.empty() || named.empty()) return true;
    return SameName(lies, named);
}

HeldListing ListHeldDirectory(const std::wstring& directory, const std::function<void(const DirWalkerEntry&)>& onEntry,
                              std::wstring* why, DWORD* error) {
    std::wstring ignoredWhy;
    DWORD ignoredError = 0;
    // Either result pointer may be null; the references let the rest of the function write without
    // asking.
    std::wstring& refused = why ? *why : ignoredWhy;
    DWORD& failed = error ? *error : ignoredError;
    refused.clear();
    failed = 0;
    // Trailing backslashes go, but never below three characters: "C:\Temp\" becomes "C:\Temp",
    // while the root "C:\" stays whole.
    std::wstring bare = directory;
    while (bare.size() > 3 && bare.back() == L'\\') bare.pop_back();
    std::wstring root;
    std::vector<std::wstring> names;
    if (!held::SplitDriveFolder(bare, &root, &names)) {
        if (ListDirectory(bare, onEntry)) return HeldListing::Listed;
        failed = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        return HeldListing::Failed;
    }
    // What its name is now, and what it still is once listed.
    auto byName = [&bare, &refused, &failed](bool listed) {
        // Asked twice, with `listed` telling which time. A name that is not found means Missing
        // before the listing, but Refused after it, because the folder was there a moment ago.
        const DWORD attributes = GetFileAttributesW(LongPath(bare).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = GetLastError();
            if (!listed && IsNotFoundError(code)) return HeldListing::Missing;
            if (listed && IsNotFoundError(code)) {
                refused = L"it changed while being looked into: " + bare;
                return HeldListing::Refused;
            }
            failed = code ? code : ERROR_GEN_FAILURE;
            return HeldListing::Failed;
        }
        // The link test matters even for a directory: a link to a folder can carry both the
        // directory and the reparse point attribute.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            refused = listed ? L"it changed while being looked into: " + bare
                             : std::wstring(attributes & FILE_ATTRIBUTE_REPARSE_POINT ? L"a link stands at its name: "
                                                                                      : L"a file stands at its name: ") +
                                   bare;
            return HeldListing::Refused;
        }
        return HeldListing::Listed;
    };
    HeldListing step = byName(false);
    if (step != HeldListing::Listed) return step;
    // Must outlive the iterator below, which lists through way.Last() and does not own that
    // handle.
    held::HeldWay way(root, names);
    switch (way.Hold(false, &refused)) {
    case held::HeldWay::Step::Held:
        break;
    case held::HeldWay::Step::Missing:
        return HeldListing::Missing;
    case held::HeldWay::Step::Refused:
        // A refusal that carries an error code means that the way could not be opened, which
        // callers are told as Failed; without a code something stood in the way.
        if ((failed = way.Error()) != 0) return HeldListing::Failed;
        return HeldListing::Refused;
    }
    // The name was checked before the folders were opened, so what was really opened is compared
    // with the path before anything is listed.
    if (!HeldFolderIsAt(way.Last(), bare)) {
        refused = L"it changed while being looked into: " + bare;
        return HeldListing::Refused;
    }
    // Gathered first: only a listing that ended whole, of a folder that is
    // still itself by its name, is told.
    std::vector<DirWalkerEntry> entries;
    bool whole = true;
    {
        DirWalkerIterator end;
        DirWalkerIterator it(bare, way.Last());
        for (; it != end; ++it) {
            DirWalkerEntry entry = *it;
            if (!entry.valid) {
                whole = false;
                continue;
            }
            entries.push_back(std::move(entry));
        }
        if (it.error() != 0) {
            failed = it.error();
            whole = false;
        }
    }
    if (!whole) {
        // Failed comes with a nonzero code, even when no step gave one.
        if (failed == 0) failed = ERROR_GEN_FAILURE;
        return HeldListing::Failed;
    }
    // The listing is complete, but it counts only if the name still stands for a real folder;
    // otherwise the gathered entries are dropped untold.
    step = byName(true);
    if (step != HeldListing::Listed) return step;
    // The iterator is gone by now, so what `onEntry` does in the folder cannot disturb the
    // listing.
    for (const DirWalkerEntry& entry : entries) onEntry(entry);
    return HeldListing::Listed;
}
