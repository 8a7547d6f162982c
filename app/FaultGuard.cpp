/*
 * Turns a hardware fault into crash lines, a closed log and the fatal exit code.
 */
#include "app/FaultGuard.h"

#include <cstdio>

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#include "log/LogFile.h"
#include "platform/Win32.h"

namespace {

[[noreturn]] void EndAfterFault() {
    // Disarmed first, so a fault below is not routed here again.
    HostFaultGuard::Disarm();
    try {
        WriteFatalLines();
    } catch (...) {
    }
    g_logFile.Close();
    std::fflush(stdout);
    ExitProcess(ExitFatal);  // on Linux it also gives the terminal back
}

}  // namespace

HardwareFaultGuard::HardwareFaultGuard() : host_(EndAfterFault, ExitFatal) {}
