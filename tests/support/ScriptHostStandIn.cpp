// The machine's script host in end-to-end tests: a small real program that
// sleeps until it is killed, so a test can run it as the worm's profile copy,
// as the system script host on a worm script, or as a bystander. Its
// arguments are only there to be read by whoever looks at its command line.
#ifdef _WIN32
#include "platform/Win32.h"

extern "C" int wmain(int, wchar_t**) {
    for (;;) Sleep(INFINITE);
}
#else
#include <unistd.h>

int main() {
    for (;;) pause();
}
#endif
