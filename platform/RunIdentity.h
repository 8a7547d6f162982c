// What names a run: the program file's name and the run's timestamp, shared
// by the run log, the usage text, the lock and the quarantine's run folder.
#pragma once

#include <ctime>
#include <string>

#include "platform/Win32.h"

// The program file's name, extension included, without its directory.
std::wstring GetModuleFileBaseName();
// YYYYMMDD.hhmmss.pid in local time.
std::wstring GetRunTimestamp();
// The same from a broken-down time; a null time reads as all zero fields.
std::wstring FormatRunTimestamp(const std::tm* localTime, DWORD processId);
