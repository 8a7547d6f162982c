/* Preloaded into Wine's 32-bit loader when it runs under qemu-user.
 *
 * qemu-user delivers SIGSEGV, SIGILL, SIGFPE, SIGBUS and SIGTRAP with the
 * signal context's trap number left at -1, where the kernel puts the CPU's
 * exception vector. Wine reads that number to tell an access violation from
 * an illegal instruction, so under qemu no fault could be caught (a probing
 * API, a handled fault). This library interposes sigaction: a handler for one
 * of those signals is called through a wrapper that first fills in the number
 * the kernel would have put, from the signal and its si_code. A context that
 * already holds a real number (a native run) is left as it is.
 *
 * Built freestanding for i386 (no 32-bit headers are installed here): the
 * few kernel ABI shapes it needs are written out below.
 */

typedef unsigned int u32;

struct k_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
};

typedef void (*info_handler)(int, struct k_siginfo *, void *);

/* glibc's i386 struct sigaction: handler, 128-byte mask, flags, restorer. */
struct g_sigaction {
    info_handler handler;
    u32 mask[32];
    int flags;
    void (*restorer)(void);
};

#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGSEGV 11
#define SA_SIGINFO 4
#define SIG_DFL_OR_IGN(h) ((unsigned long)(h) <= 1UL)

/* i386 ucontext: flags, link, stack (3 words), then the register block; the
 * trap number is register 12 of it, the error code register 13. */
#define UC_GREGS_OFFSET 20
#define REG_TRAPNO 12
#define REG_ERR 13

/* Exception vectors of the x86 CPU. */
#define TRAP_DIVIDE 0
#define TRAP_DEBUG 1
#define TRAP_BREAKPOINT 3
#define TRAP_INVALID_OPCODE 6
#define TRAP_PROTECTION 13
#define TRAP_PAGE_FAULT 14
#define TRAP_X87 16
#define TRAP_ALIGNMENT 17

#define SI_KERNEL 0x80
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define BUS_ADRALN 1

void *dlsym(void *handle, const char *name);
#define RTLD_NEXT ((void *)-1l)

typedef int (*sigaction_fn)(int, const struct g_sigaction *, struct g_sigaction *);

static info_handler handlers[32];

static int wrapped(int sig)
{
    return sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGBUS || sig == SIGTRAP;
}

static int trap_number(int sig, int code)
{
    switch (sig) {
    case SIGSEGV:
        return code == SEGV_MAPERR || code == SEGV_ACCERR ? TRAP_PAGE_FAULT : TRAP_PROTECTION;
    case SIGILL:
        return TRAP_INVALID_OPCODE;
    case SIGFPE:
        return code == FPE_INTDIV || code == FPE_INTOVF ? TRAP_DIVIDE : TRAP_X87;
    case SIGBUS:
        return code == BUS_ADRALN ? TRAP_ALIGNMENT : TRAP_PROTECTION;
    case SIGTRAP:
        return code == TRAP_TRACE ? TRAP_DEBUG : TRAP_BREAKPOINT;
    }
    return -1;
}

static void fill_in(int sig, struct k_siginfo *info, void *context)
{
    info_handler handler = handlers[sig];
    if (context) {
        int *gregs = (int *)((char *)context + UC_GREGS_OFFSET);
        if (gregs[REG_TRAPNO] < 0 || gregs[REG_TRAPNO] > 31) {
            gregs[REG_TRAPNO] = trap_number(sig, info ? info->si_code : SI_KERNEL);
            if (gregs[REG_TRAPNO] != TRAP_PAGE_FAULT)
                gregs[REG_ERR] = 0;
        }
    }
    if (handler)
        handler(sig, info, context);
}

int sigaction(int sig, const struct g_sigaction *act, struct g_sigaction *old)
{
    static sigaction_fn real;
    struct g_sigaction copy;
    info_handler previous;
    int result;

    if (!real)
        real = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
    if (sig <= 0 || sig >= 32 || !wrapped(sig))
        return real(sig, act, old);

    previous = handlers[sig];
    if (act && (act->flags & SA_SIGINFO) && !SIG_DFL_OR_IGN(act->handler)) {
        copy = *act;
        handlers[sig] = act->handler;
        copy.handler = fill_in;
        result = real(sig, &copy, old);
        if (result != 0)
            handlers[sig] = previous;
    } else {
        result = real(sig, act, old);
    }
    /* The caller sees its own handler, never the wrapper. */
    if (result == 0 && old && old->handler == fill_in)
        old->handler = previous;
    return result;
}
