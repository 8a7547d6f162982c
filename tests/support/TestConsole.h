// An in-memory console for tests of the Linux build: a handler of the test's
// own, or the global g_console rebuilt on it for code that writes there.
#pragma once

#ifndef _WIN32
#include <memory>
#include <new>
#include <string>

#include "compat/testing.h"
#include "log/ConsoleHandler.h"

namespace testing_support {

// The test console stays open while the object lives.
class TestConsole {
public:
    TestConsole(int width, int height, bool inputIsConsole = true) {
        wincompat::OpenTestConsole(width, height, inputIsConsole);
    }
    ~TestConsole() { wincompat::CloseTestConsole(); }
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;

    static std::wstring Row(int y) { return wincompat::TestConsoleRow(y); }
    static uint16_t Attr(int x, int y) { return wincompat::TestConsoleCell(x, y).attribute; }
    static wchar_t Char(int x, int y) { return wincompat::TestConsoleCell(x, y).ch; }
};

// g_console built anew on a test console, and built anew on the process's own
// standard handles when the object goes.
class GlobalTestConsole : public TestConsole {
public:
    GlobalTestConsole(int width, int height) : TestConsole(width, height) { Rebuild(); }
    ~GlobalTestConsole() {
        wincompat::CloseTestConsole();
        Rebuild();
    }

private:
    static void Rebuild() {
        g_console.~ConsoleHandler();
        new (&g_console) ConsoleHandler();
    }
};

}  // namespace testing_support
#endif
