// Opening a directory search the cheapest way the system offers.
#pragma once

#include "platform/Win32.h"

// FindFirstFileExW with the basic information level and large directory
// reads where the system takes them (Windows 7 and later): no short names are
// fetched, and nothing here reads them. FindFirstFileW elsewhere, and where
// kernel32 has no FindFirstFileExW (it is looked up at run time so that the
// exe still loads on the oldest systems). Same entries, same order.
HANDLE OpenDirectorySearch(const wchar_t* pattern, WIN32_FIND_DATAW* data);
