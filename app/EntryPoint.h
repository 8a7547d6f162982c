// The entry point's work: name and open the run log, frame the run between
// "Begin" and "End", restart when asked, and turn any escaping fault into the
// crash lines and exit code 255.
#pragma once

#include <ctime>
#include <string>

#include "platform/RunIdentity.h"
#include "platform/Win32.h"

using RunFunction = int (*)(int argc, wchar_t** argv);

int RunEntryPoint(int argc, wchar_t** argv, RunFunction run);
// The run log's name in `folder` (the current folder when empty), before any
// clash with what already stands there.
std::wstring RunLogPath(const std::wstring& folder);

// The run's outcome for its summary line, written before "End": a word for
// the verdict, and the cleaner's counts when it ran.
struct RunSummary {
    std::wstring verdict;
    std::wstring fields;
    bool scanned = false;  // the run reached the scan: it ends with an event in the event log
};
RunSummary& GetRunSummary();
// "Summary: verdict=... exit=N ..." as the log and standard output show it.
std::wstring SummaryLine(const RunSummary& summary, int exitCode);

// The console and log lines of a fault; used by the guard and by the
// hardware fault handler.
void WriteFatalLines();
