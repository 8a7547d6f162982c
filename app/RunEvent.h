// The run's event in the Application event log: one event at the end of each
// run that scanned, so monitoring sees every PC's outcome without its log.
#pragma once

#include <string>

#include "platform/Win32.h"

// The event source, and the key that registers it.
extern const wchar_t kRunEventSource[];
extern const wchar_t kRunEventSourceKey[];

// The event type of a verdict word: information for a PC found clean or
// cleaned, warning for one that waits on a restart or on the technician,
// error for one still infected or not checked (also any word not known here).
WORD RunEventType(const std::wstring& verdict);
// The event ID of a type: 1 information, 2 warning, 3 error.
DWORD RunEventId(WORD type);
// The event's one string: the summary line, then the run log's full path.
std::wstring RunEventText(const std::wstring& summaryLine, const std::wstring& logPath);

// Registers the source where it is not registered yet, then writes the event.
// Either failing is a WARNING in the run log; it never changes the run's end.
void ReportRunEvent(const std::wstring& verdict, const std::wstring& summaryLine, const std::wstring& logPath);
