// The start-up banner (the maker's badge beside the title, version, build
// date and notice) and the system report, on the console and in the run log.
#pragma once

#include <string>

#include "platform/OsVersion.h"

void ShowBanner(const std::wstring& title, const std::wstring& version);
void ShowSystemReport(const OsVersionInfo& info);
// The machine GUID from the registry's 64-bit view, upper-cased; empty when
// it cannot be read or is not a string value.
std::wstring ReadMachineGuid();
// "Mmm dd yyyy" from the compiler's date text ("Apr  3 2015" gives Apr 03 2015).
std::wstring FormatBuildDate(const char* compilerDate);
