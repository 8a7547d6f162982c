// The fault guard of the Windows program; see platform/FaultGuard.h.
#ifdef _WIN32

#include "platform/FaultGuard.h"

#include "platform/Win32.h"

namespace {

volatile bool g_armed = false;
void (*g_onFault)() = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;

// Only processor faults: C++ exceptions travel as exceptions too and are the
// entry point's to catch.
bool IsHardwareFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
        return true;
    default:
        return false;
    }
}

// The last chance: called only for an exception that no frame took, so a
// fault that a system DLL raises and handles itself (the shell, an API that
// probes memory) never reaches it.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    if (g_armed && IsHardwareFault(info->ExceptionRecord->ExceptionCode)) g_onFault();
    return g_previous ? g_previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

HostFaultGuard::HostFaultGuard(void (*onFault)(), int) {
    g_onFault = onFault;
    g_previous = SetUnhandledExceptionFilter(OnUnhandledException);
    g_armed = true;
}

HostFaultGuard::~HostFaultGuard() {
    g_armed = false;
    SetUnhandledExceptionFilter(g_previous);
    g_previous = nullptr;
}

void HostFaultGuard::Disarm() { g_armed = false; }

#endif
