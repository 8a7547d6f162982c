// Turns hardware faults (access violations and the like) into the run's
// fatal path while armed: the crash lines are written and the process ends
// with exit code 255. Thrown exceptions are caught by the entry point itself.
#pragma once

class HardwareFaultGuard {
public:
    HardwareFaultGuard();
    ~HardwareFaultGuard();
    HardwareFaultGuard(const HardwareFaultGuard&) = delete;
    HardwareFaultGuard& operator=(const HardwareFaultGuard&) = delete;
};
