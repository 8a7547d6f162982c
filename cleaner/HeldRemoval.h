// Removals of what the quarantine does not keep, each by its own handle
// inside held folders: nothing on the way is trusted by its path.
#pragma once

#include <string>

#include "platform/Win32.h"
#include "quarantine/QuarantineDelete.h"

// A link deleted as itself in its held folder, never what it leads to;
// `deleted` starts the line that says so.
KeptDelete DeleteLinkItself(const std::wstring& path,
                            const wchar_t* deleted = L"Link deleted as itself, never its target: ");
// An empty folder removed through its own handle inside held folders, its
// attributes cleared on that handle first. Failed: `error` says why.
KeptDelete RemoveFolderByHandle(const std::wstring& path, DWORD* error = nullptr);
