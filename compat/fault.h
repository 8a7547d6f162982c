// Fault injection for the Linux Win32 layer: a test names a call, the use of
// it that must fail, and the Win32 error it fails with. Every compat call
// passes its fault point before it touches the system, so a failure path can
// be driven exactly where it would happen on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace wincompat {

enum class FaultMode {
    Once,       // only the nth use fails
    Persistent  // the nth use and every later one fail
};

// Makes use number `nth` (1-based, counted from now) of `call` fail with `error`.
void InjectFault(const std::string& call, unsigned nth, uint32_t error, FaultMode mode);
// Removes every injected fault and resets the use counters.
void ClearFaults();
// Uses of `call` since the last ClearFaults (or process start).
unsigned CallCount(const std::string& call);
// Uses of every call together since the last ClearFaults.
unsigned TotalCallCount();

// Reads faults from the environment so whole-program tests can drive them:
// WINCOMPAT_FAULTS="MoveFileW:2:5:once;DeleteFileW:1:5:persistent" and
// WINCOMPAT_KILL_AT=N (the process kills itself with SIGKILL at its Nth call).
void LoadFaultsFromEnvironment();

// The fault point: counts one use of `call`; true when this use must fail,
// in which case the thread's last error has been set to the injected code.
// Built without the hook (WINCOMPAT_NO_FAULTS), no call is counted or failed.
#ifdef WINCOMPAT_NO_FAULTS
inline bool FaultPoint(const char*) { return false; }
#else
bool FaultPoint(const char* call);
#endif

}  // namespace wincompat

namespace wincompat {
// The Linux program entry: sets the locale, loads faults from the
// environment and hands the arguments to a wide main as UTF-16-era text.
int RunWideMain(int argc, char** argv, int (*wideMain)(int, wchar_t**));
}  // namespace wincompat
