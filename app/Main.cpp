#include "app/EntryPoint.h"
#include "app/RunSequence.h"

extern "C" int wmain(int argc, wchar_t** argv) { return RunEntryPoint(argc, argv, RunCleaner); }

#ifndef _WIN32
#include "compat/fault.h"

int main(int argc, char** argv) { return wincompat::RunWideMain(argc, argv, wmain); }
#endif
