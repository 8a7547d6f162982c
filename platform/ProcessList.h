// The machine's processes as the cleaner needs them: id, image file and
// command line, and a bounded stop. None of them logs; each reports by its
// result and the Win32 error.
#pragma once

#include <string>
#include <vector>

#include "platform/Win32.h"

struct ProcessEntry {
    DWORD pid = 0;
    std::wstring image;        // full Win32 path of the image file; empty when it cannot be read
    std::wstring commandLine;  // empty when it cannot be read
};

// Every process but this one. False (with the error) when the list cannot be
// taken or is cut short; what was listed before stays. A process that cannot
// be opened is listed without image and command line.
bool ListProcesses(std::vector<ProcessEntry>& processes, DWORD* error);
// Terminates the process and waits a few seconds for it to end. False with
// the Win32 error (WAIT_TIMEOUT when it did not end in time).
bool StopProcess(DWORD pid, DWORD* error);
// The arguments of a command line, split as the C runtime of a Windows
// program splits them (quotes group, backslashes before a quote escape it).
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
