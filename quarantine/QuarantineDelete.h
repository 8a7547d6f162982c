// Deleting what the quarantine keeps, so that no folder or link the user
// swaps in meanwhile can aim the delete anywhere else: the file is opened
// as itself inside folders held from the drive's root down, is the kept
// bytes, and is deleted through that handle.
#pragma once

#include <string>

#include "quarantine/Quarantine.h"

enum class KeptDelete {
    Deleted,
    Missing,  // nothing at the path (or a folder on the way is gone)
    Refused,  // a link on the way or at the name, or other bytes than the kept ones: an ERROR line says which
    Failed,   // it could not be opened or deleted now (the error is set): the caller may mark it for restart
};

// Deletes the file at `path` when it holds bytes `keeper` has kept for that
// path, clearing the attributes in `clear` first (read-only refuses a
// delete). A path on no drive letter is deleted by its path.
KeptDelete DeleteKeptFile(QuarantineKeeper& keeper, const std::wstring& path, DWORD clear);

// The same for a file the caller holds open (`opened`, as KeepInBatch took
// it): its bytes read again through that handle from the start, checked
// against the kept ones, and deleted through it. The handle stays open.
KeptDelete DeleteKeptOpened(QuarantineKeeper& keeper, const OpenedFile& opened, const std::wstring& path, DWORD clear);

// The delete every other file the program removes takes: the file opened as
// itself (with FILE_WRITE_ATTRIBUTES and DELETE) is deleted by its handle,
// the attributes in `clear` taken off first and set back before the handle
// is closed, so a file with more names keeps them on the others. `path`
// names it in a WARNING when they cannot be set back. The handle stays open.
KeptDelete DeleteOpenedFile(HANDLE file, DWORD clear, const std::wstring& path);
