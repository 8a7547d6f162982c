#include "app/EntryPoint.h"
#include "app/RunSequence.h"

extern "C" int wmain(int argc, wchar_t** argv) { return RunEntryPoint(argc, argv, RunCleaner); }

#ifndef _WIN32
#include "app/FolderDrives.h"
#include "compat/fault.h"
#include "compat/notices.h"
#include "log/LogFile.h"

namespace {
// What our Linux layer cannot say through Win32 (a drive that keeps no DOS
// attributes) goes to the run log as a warning.
void LogNotice(const std::wstring& text) { LogLineStart(L"WARNING: ") << text << L"\r\n"; }
}  // namespace

int main(int argc, char** argv) {
    wincompat::SetNoticeSink(LogNotice);
    return wincompat::RunWideMain(argc, argv, RunFromLinux);
}
#endif
