// The fault guard of the Linux program; see platform/FaultGuard.h.
#ifndef _WIN32

#include "platform/FaultGuard.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The signal handler reads this flag, and volatile makes it fetch the value anew instead of
// reusing a copy.
volatile bool g_armed = false;
void (*g_onFault)() = nullptr;
int g_exitCode = 1;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[4];
void* g_altStack = nullptr;

void OnSignal(int) {
    if (g_armed) g_onFault();
    // Reached when the guard is disarmed or when g_onFault returns. Returning from the handler
    // would only run the faulting instruction again, and _exit skips exit handlers and static
    // destructors.
    _exit(g_exitCode);
}

}  // namespace

HostFaultGuard::HostFaultGuard(void (*onFault)(), int exitCode) {
    g_onFault = onFault;
    g_exitCode = exitCode;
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
    // Set last, once the callback, the exit code and the four handlers are in place.
    g_armed = true;
}

HostFaultGuard::~HostFaultGuard() {
    // Cleared first: a fault while the old handlers are being put back ends in _exit, not in
    // g_onFault.
    g_armed = false;
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

void HostFaultGuard::Disarm() { g_armed = false; }

#endif
