#include "app/FaultGuard.h"

#include <cstdio>

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#include "log/LogFile.h"
#include "platform/Win32.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

volatile bool g_armed = false;

[[noreturn]] void EndAfterFault() {
    g_armed = false;
    try {
        WriteFatalLines();
    } catch (...) {
    }
    g_logFile.Close();
    std::fflush(stdout);
    ExitProcess(ExitFatal);  // on Linux it also gives the terminal back
}

}  // namespace

#ifdef _WIN32

namespace {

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
    if (g_armed && IsHardwareFault(info->ExceptionRecord->ExceptionCode)) EndAfterFault();
    return g_previous ? g_previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

HardwareFaultGuard::HardwareFaultGuard() {
    g_previous = SetUnhandledExceptionFilter(OnUnhandledException);
    g_armed = true;
}

HardwareFaultGuard::~HardwareFaultGuard() {
    g_armed = false;
    SetUnhandledExceptionFilter(g_previous);
    g_previous = nullptr;
}

#else

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[4];
void* g_altStack = nullptr;

void OnSignal(int) {
    if (g_armed) EndAfterFault();
    _exit(ExitFatal);
}

}  // namespace

HardwareFaultGuard::HardwareFaultGuard() {
    // A stack overflow needs a stack of its own to report on.
    if (!g_altStack) {
        g_altStack = std::malloc(SIGSTKSZ * 4);
        stack_t stack{};
        stack.ss_sp = g_altStack;
        stack.ss_size = SIGSTKSZ * 4;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action{};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
    g_armed = true;
}

HardwareFaultGuard::~HardwareFaultGuard() {
    g_armed = false;
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

#endif
