// A processor fault (an access violation and the like) that escapes the run,
// caught the host's way: an unhandled-exception filter on Windows
// (FaultGuardWindows.cpp), signal handlers on their own stack on Linux
// (FaultGuardLinux.cpp). While armed, `onFault` is called and must end the
// process; a fault that a handler on the way takes (a system DLL's own) is
// not the guard's.
#pragma once

class HostFaultGuard {
public:
    // `exitCode` ends a Linux process whose fault comes after the guard was
    // disarmed (in `onFault` itself, say).
    HostFaultGuard(void (*onFault)(), int exitCode);
    ~HostFaultGuard();
    HostFaultGuard(const HostFaultGuard&) = delete;
    HostFaultGuard& operator=(const HostFaultGuard&) = delete;

    // A fault from now on is not `onFault`'s.
    static void Disarm();
};
