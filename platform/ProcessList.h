// The machine's processes as the cleaner needs them: id, image file and
// command line, and a bounded stop. None of them logs; each reports by its
// result and the Win32 error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Win32.h"

// A process handle shared by the copies of an entry, closed with the last.
using ProcessHandle = std::shared_ptr<void>;

struct ProcessEntry {
    DWORD pid = 0;
    std::wstring image;        // full Win32 path of the image file; empty when it cannot be read
    std::wstring commandLine;  // empty when it cannot be read
    bool commandLineRead = false;
    // Opened when the list was made, with the right to terminate and wait
    // where it was granted: a stop never opens the id again, which by then
    // may name another process. Null when the process could not be opened.
    ProcessHandle handle;
};

// Every process but this one. False (with the error) when the list cannot be
// taken or is cut short; what was listed before stays. A process that cannot
// be opened is listed without image and command line.
bool ListProcesses(std::vector<ProcessEntry>& processes, DWORD* error);

enum class StopOutcome {
    Stopped,       // terminated and ended within the wait
    AlreadyEnded,  // it had ended by itself before the stop
    Failed,        // still running, or cannot be told: the error says why
};
// Terminates the listed process through its handle and waits a few seconds
// for it to end. Failed with the Win32 error (WAIT_TIMEOUT when it did not
// end in time).
StopOutcome StopProcess(const ProcessHandle& process, DWORD* error);
// The arguments of a command line, split as the C runtime of a Windows
// program splits them (quotes group, backslashes before a quote escape it).
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
