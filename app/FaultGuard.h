// Turns hardware faults (access violations and the like) that escape the run
// into the run's fatal path while armed: the crash lines are written and the
// process ends with exit code 255. A fault that a handler on the way takes
// (a system DLL's own) is not the guard's. Thrown exceptions are caught by
// the entry point itself.
// The host's way of catching one is platform/FaultGuard.h's.
#pragma once

#include "platform/FaultGuard.h"

class HardwareFaultGuard {
public:
    HardwareFaultGuard();
    HardwareFaultGuard(const HardwareFaultGuard&) = delete;
    HardwareFaultGuard& operator=(const HardwareFaultGuard&) = delete;

private:
    HostFaultGuard host_;
};
