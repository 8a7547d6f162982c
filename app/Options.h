// The command line read into one process-wide record, the announcement of
// the modes it switches on, and the usage text.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "cleaner/Cleaner.h"
#include "quarantine/QuarantineGiveBack.h"

enum RunMode : uint32_t {
    SilentMode = 1,      // message boxes show nothing and answer no
    ForcedMode = 2,      // message boxes show nothing and answer yes; wins over SilentMode
    DebugMode = 4,       // recorded and announced only
    NoCleaningMode = 8,  // /n: the run lists what a clean would act on, and changes nothing
    NoRestartMode = 16,  // /norestart: a restart is left to whoever started the run (exit 3010)
    WatchMode = 32,      // /watch: after the run, every drive plugged in is swept, until Esc or q
};

struct RunOptions {
    uint32_t flags = 0;
    std::list<std::wstring> names;  // every argument that is not a mode switch, in order
    std::wstring logFolder;         // /log:<folder>; empty: the current directory
    bool listQuarantine = false;    // /quarantine: list the quarantine, clean nothing
    std::list<GiveBackRequest> giveBack;  // each /giveback:<run>:<n or kind>[:<folder>], read
    std::wstring windowsFolder;     // /windows:<folder>: the root of a Windows that is not running

    // True when usage was asked for (/h, /?) or a /giveback is malformed (its
    // ERROR line written). Sets `flags` anew; `names` grows (the program
    // parses once).
    bool ParseCommandLine(int argc, wchar_t** argv);
};

RunOptions& GetRunOptions();
// Back to the zeroed record of process start, for tests.
void ResetRunOptions();

// The usage text, then the cleaner's own lines (none without a parser).
void PrintUsage(ICustomArgumentParser* parser);
void PrintUsage(ICustomArgumentParser& parser);

// The folder of /log:<folder> on the command line (a trailing stray quote
// dropped), or empty: the run log is opened before the options are read.
std::wstring LogFolderArgument(int argc, wchar_t** argv);
// Whether /log: or /norestart is on the command line: such a run, started by
// a deployment tool, ends with the summary line; any other run as before.
bool DeploymentOptionsGiven(int argc, wchar_t** argv);
