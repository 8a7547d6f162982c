// A one-directory walker over FindFirstFileW/FindNextFileW that never leaves
// a search open: an iterator left in the middle of a walk closes its search
// and says so in the run log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Win32.h"

struct DirWalkerEntry {
    std::wstring path;
    bool isDirectory = false;  // meaningful only when valid
    bool valid = false;
    DWORD attributes = 0;  // as the search reported them; 0 for an entry that is not valid
    uint64_t size = ~uint64_t(0);  // a file's size as the search reported it; all ones when not known
    // The held folder it was listed in, when a walk listed it by that
    // folder's handle (the walk's, not the entry's); null otherwise.
    HANDLE folder = nullptr;
    // The search's record of it (times and all), until the walk's next step;
    // null when none.
    const WIN32_FIND_DATAW* record = nullptr;
};

class DirWalkerIterator {
public:
    DirWalkerIterator() = default;  // the end iterator: no search
    explicit DirWalkerIterator(const std::wstring& root);
    // The same, for a root whose attributes the caller has just read (a
    // walk's subdirectory): they are not asked for again.
    DirWalkerIterator(const std::wstring& root, DWORD attributes);
    // The entries of the folder `folder` is open on (with FILE_LIST_DIRECTORY),
    // listed by that handle, named below `root`: a link swapped in at the
    // folder's name is never listed. The handle stays the caller's.
    DirWalkerIterator(const std::wstring& root, HANDLE folder);
    ~DirWalkerIterator() noexcept(false);
    DirWalkerIterator(DirWalkerIterator&& other) noexcept;
    DirWalkerIterator& operator=(DirWalkerIterator&&) = delete;
    DirWalkerIterator(const DirWalkerIterator&) = delete;
    DirWalkerIterator& operator=(const DirWalkerIterator&) = delete;

    bool operator!=(const DirWalkerIterator& other) const;
    DirWalkerEntry operator*() const;
    // The same into `entry`, reusing its path's storage: a walk reads every
    // entry of a drive through one record.
    void Read(DirWalkerEntry& entry) const;
    DirWalkerIterator& operator++();
    // Closes and logs a search that is still open.
    void cleanup();
    // Why the directory was not listed to its end: the error of a search
    // that could not start or was cut short; 0 when it was not.
    DWORD error() const { return error_; }

private:
    bool searching_ = false;
    WIN32_FIND_DATAW data_{};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::wstring base_;
    std::wstring prefix_;  // base_ and '\\' when the base is known: each entry's path starts so
    bool baseKnown_ = false;
    DWORD error_ = 0;
    // Listed by a folder's handle: the entries read and where the next is.
    HANDLE folder_ = nullptr;
    std::unique_ptr<unsigned char[]> listing_;  // not cleared: only what a listing wrote is read
    size_t next_ = 0;  // offset of the next entry in listing_; 0: read more
    size_t nameLength_ = 0;  // of data_.cFileName, when listed by a folder's handle
    bool Fetch(bool first);
};

// Lists one directory's entries ("." and ".." left out) to `onEntry`; false
// when the directory, or an entry of it, could not be read.
bool ListDirectory(const std::wstring& directory, const std::function<void(const DirWalkerEntry&)>& onEntry);

// One folder of a drive listed by its handle ("." and ".." left out), the
// folders from the drive's root down to it held open while it is listed:
// neither a link swapped in at its name nor one on its way is ever listed.
// Its name is asked before and after (Wine opens a Linux link as its
// target): Refused, with `why`, when a link or a file stands there or it
// changed meanwhile; Failed, with `error`, when it could not be looked at
// or listed whole. A path on no drive letter is listed by its name.
enum class HeldListing { Listed, Missing, Refused, Failed };
// False only when the folder `held` is open on provably lies elsewhere than
// `path` (Wine opens a Linux link as its target, whatever the open asks, so
// a swap between a name's check and its open is seen only so); true where
// the system cannot say (before Vista, or the look failed).
bool HeldFolderIsAt(HANDLE held, const std::wstring& path);
HeldListing ListHeldDirectory(const std::wstring& directory, const std::function<void(const DirWalkerEntry&)>& onEntry,
                              std::wstring* why = nullptr, DWORD* error = nullptr);

class DirWalker {
public:
    // 0 on success, 1 for an empty path or a bare "\*".
    int Init(const std::wstring& path);
    DirWalkerIterator begin() const { return DirWalkerIterator(root_); }
    DirWalkerIterator end() const { return DirWalkerIterator(); }

    const std::wstring& root() const { return root_; }

private:
    std::wstring root_;
};
