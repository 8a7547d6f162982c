#pragma once

// Process exit codes.
enum ExitCode : int {
    ExitOk = 0,
    ExitUsage = 1,
    ExitNotInfected = 2,
    ExitNoLog = 3,  // the run log could not be created
    ExitRestart = 5,
    ExitAlreadyRunning = 6,
    ExitUnsupportedWindows = 8,
    ExitNotCleaned = 10,
    ExitRestartLeftToCaller = 3010,  // /norestart: cleaned, and a restart is needed
    ExitFatal = 255,
};
