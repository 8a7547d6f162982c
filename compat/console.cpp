// Console calls over a screen buffer kept in memory: cells of character and
// attribute, a cursor, and a queue of input events.
//
// When standard output is a terminal the buffer is as large as the terminal
// (re-read at every GetConsoleScreenBufferInfo, so a resized window is picked
// up) and every call that changes it draws the changed cells with VT
// sequences. Drawing begins on a cleared screen: the lines already on the
// terminal are scrolled up into its history at the first draw, so buffer and
// terminal agree cell for cell without asking the terminal where its cursor
// stands (an answer that would arrive mixed with typed keys). The buffer's
// cursor therefore starts at 0,0, where the first draw puts the terminal's.
//
// When standard input is a terminal, turning line input off puts it in raw
// mode; keys then arrive as key-down and key-up events. The terminal is given
// back at exit, at ExitProcess and on any signal that ends the process.
//
// Tests replace all of this with an in-memory console (compat/testing.h).
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <deque>

#include "compat/host.h"
#include "compat/internal.h"
#include "compat/testing.h"

namespace {

HANDLE StdHandle(DWORD which) { return reinterpret_cast<HANDLE>(uintptr_t(0x10 + (0 - which))); }

constexpr WCHAR kUnknownCell = WCHAR(0xFFFFFFFF);  // a terminal cell whose content we do not know

struct Console {
    bool initialised = false;
    bool output = false;    // standard output is a console
    bool input = false;     // standard input is a console
    bool terminal = false;  // drawn on the terminal of fd 1, keys from fd 0
    bool test = false;

    SHORT width = 0, height = 0;
    std::vector<CHAR_INFO> cells;
    COORD cursor{0, 0};
    DWORD cursorSize = 25;
    bool cursorVisible = true;
    WORD attributes = 7;
    DWORD inputMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    DWORD outputMode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    std::deque<INPUT_RECORD> events;
    std::function<void()> readHook;
    bool inputEnded = false;  // the terminal's input reached its end

    // Terminal side.
    bool started = false;
    std::vector<CHAR_INFO> shown;  // what the terminal shows
    int terminalAttribute = -1;    // the SGR state last sent
    int terminalCursorVisible = -1;
    std::string inputBytes;        // read from the terminal, not yet made into events
};

Console& Con() {
    static Console* console = new Console();  // used by static destructors of the program
    return *console;
}

CHAR_INFO Blank(WORD attribute) {
    CHAR_INFO c{};
    c.Char.UnicodeChar = L' ';
    c.Attributes = attribute;
    return c;
}

void Resize(Console& c, SHORT width, SHORT height) {
    std::vector<CHAR_INFO> cells(size_t(width) * size_t(height), Blank(7));
    for (SHORT y = 0; y < height && y < c.height; ++y)
        for (SHORT x = 0; x < width && x < c.width; ++x)
            cells[size_t(y) * width + x] = c.cells[size_t(y) * c.width + x];
    c.cells.swap(cells);
    c.width = width;
    c.height = height;
    if (c.cursor.X >= width) c.cursor.X = SHORT(width - 1);
    if (c.cursor.Y >= height) c.cursor.Y = SHORT(height - 1);
    CHAR_INFO unknown{};
    unknown.Char.UnicodeChar = kUnknownCell;
    c.shown.assign(c.cells.size(), unknown);
}

// ---- the terminal ----------------------------------------------------------------

struct termios g_savedTermios;
bool g_termiosSaved = false;
volatile sig_atomic_t g_termiosChanged = 0;
volatile sig_atomic_t g_screenTouched = 0;
struct sigaction g_previousActions[NSIG];

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

// Async-signal-safe: only tcsetattr and write.
void RestoreTerminal() {
    if (g_termiosChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
        g_termiosChanged = 0;
    }
    if (g_screenTouched) {
        static const char kReset[] = "\x1b[0m\x1b[?25h";
        WriteAll(STDOUT_FILENO, kReset, sizeof kReset - 1);
        g_screenTouched = 0;
    }
}

void OnEndingSignal(int sig) {
    RestoreTerminal();
    // The handler that was there before decides what the signal does; for a
    // fault, returning repeats the faulting instruction into it.
    sigaction(sig, &g_previousActions[sig], nullptr);
    raise(sig);
}

// The console control handlers: Ctrl+C is SIGINT, a closed terminal SIGHUP,
// a log-off or shutdown SIGTERM. Called in the signal's context (Windows
// calls them on a thread of their own): a handler may only note the event.
constexpr int kMaxCtrlRoutines = 8;
PHANDLER_ROUTINE g_ctrlRoutines[kMaxCtrlRoutines];
volatile sig_atomic_t g_ctrlRoutineCount = 0;

void OnCtrlSignal(int sig) {
    const DWORD event = sig == SIGINT ? CTRL_C_EVENT : sig == SIGHUP ? CTRL_CLOSE_EVENT : CTRL_SHUTDOWN_EVENT;
    for (int i = g_ctrlRoutineCount; i-- > 0;)
        if (g_ctrlRoutines[i](event)) return;
    OnEndingSignal(sig);
}

bool IsCtrlSignal(int sig) { return sig == SIGINT || sig == SIGHUP || sig == SIGTERM; }

void InstallSignal(int sig) {
    static bool saved[NSIG];
    struct sigaction action{};
    action.sa_handler = IsCtrlSignal(sig) ? OnCtrlSignal : OnEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    sigaction(sig, &action, saved[sig] ? nullptr : &g_previousActions[sig]);
    saved[sig] = true;
}

void InstallRestorers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(RestoreTerminal);
    const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    for (int sig : kSignals) InstallSignal(sig);
}

void TerminalSize(SHORT* width, SHORT* height) {
    struct winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *width = SHORT(ws.ws_col > 32767 ? 32767 : ws.ws_col);
        *height = SHORT(ws.ws_row > 32767 ? 32767 : ws.ws_row);
    } else {
        *width = 80;
        *height = 25;
    }
}

// Windows attribute bits are blue 1, green 2, red 4, intensity 8 (background
// in the high nibble); VT colour numbers are red 1, green 2, blue 4.
std::string Sgr(WORD attribute) {
    auto vt = [](unsigned bits) { return ((bits & 4) ? 1 : 0) | (bits & 2) | ((bits & 1) ? 4 : 0); };
    unsigned fg = attribute & 0xF, bg = (attribute >> 4) & 0xF;
    int fgCode = (fg & 8 ? 90 : 30) + vt(fg);
    int bgCode = (bg & 8 ? 100 : 40) + vt(bg);
    return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

std::string Glyph(WCHAR ch) {
    // A cell is one column wide; control and double-width characters would
    // move the terminal's cursor, so they show as a stand-in.
    if (ch == 0) return " ";
    if (ch < 0x20 || ch == 0x7F || wcwidth(ch) != 1) return "?";
    return wincompat::ToUtf8(std::wstring(1, ch));
}

std::string MoveTo(int x, int y) { return "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H"; }

void Start(Console& c) {
    if (c.started) return;
    c.started = true;
    g_screenTouched = 1;
    InstallRestorers();
    // What the terminal showed goes up into its history; then all is blank.
    std::string out = Sgr(7) + MoveTo(0, c.height - 1) + std::string(size_t(c.height), '\n') + "\x1b[H";
    c.terminalAttribute = 7;
    c.shown.assign(c.cells.size(), Blank(7));
    WriteAll(STDOUT_FILENO, out.data(), out.size());
}

// Draws the cells that differ from what the terminal shows, then the cursor.
void Present(Console& c) {
    if (!c.terminal) return;
    Start(c);
    std::string out;
    for (SHORT y = 0; y < c.height; ++y) {
        int next = -1;  // column the terminal's cursor stands at on this row, -1 unknown
        for (SHORT x = 0; x < c.width; ++x) {
            size_t i = size_t(y) * c.width + x;
            const CHAR_INFO& want = c.cells[i];
            CHAR_INFO& have = c.shown[i];
            if (want.Char.UnicodeChar == have.Char.UnicodeChar && want.Attributes == have.Attributes) continue;
            if (next != x) out += MoveTo(x, y);
            if (c.terminalAttribute != want.Attributes) {
                out += Sgr(want.Attributes);
                c.terminalAttribute = want.Attributes;
            }
            out += Glyph(want.Char.UnicodeChar);
            have = want;
            next = x + 1 < c.width ? x + 1 : -1;  // the last column leaves a pending wrap
        }
    }
    out += MoveTo(c.cursor.X, c.cursor.Y);
    if (c.terminalCursorVisible != int(c.cursorVisible)) {
        out += c.cursorVisible ? "\x1b[?25h" : "\x1b[?25l";
        c.terminalCursorVisible = int(c.cursorVisible);
    }
    WriteAll(STDOUT_FILENO, out.data(), out.size());
}

void RefreshTerminalSize(Console& c) {
    if (!c.terminal) return;
    SHORT w, h;
    TerminalSize(&w, &h);
    if (w == c.width && h == c.height) return;
    Resize(c, w, h);  // everything is drawn anew: a resized terminal rewraps its lines its own way
    if (c.started) WriteAll(STDOUT_FILENO, "\x1b[2J", 4);
}

void Initialise() {
    Console& c = Con();
    if (c.initialised) return;
    c.initialised = true;
    c.output = isatty(STDOUT_FILENO) == 1;
    c.input = isatty(STDIN_FILENO) == 1;
    c.terminal = c.output;
    if (c.input && tcgetattr(STDIN_FILENO, &g_savedTermios) == 0) g_termiosSaved = true;
    if (c.output) {
        SHORT w, h;
        TerminalSize(&w, &h);
        Resize(c, w, h);
    }
}

void ApplyInputMode(DWORD mode) {
    if (!g_termiosSaved) return;
    struct termios t = g_savedTermios;
    if (!(mode & ENABLE_LINE_INPUT)) {
        t.c_lflag &= tcflag_t(~ICANON);
        t.c_iflag &= tcflag_t(~(ICRNL | INLCR | IGNCR));
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    if (!(mode & ENABLE_ECHO_INPUT)) t.c_lflag &= tcflag_t(~(ECHO | ECHONL));
    if (!(mode & ENABLE_PROCESSED_INPUT)) t.c_lflag &= tcflag_t(~ISIG);
    InstallRestorers();
    g_termiosChanged = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

// ---- input events -------------------------------------------------------------------

INPUT_RECORD KeyRecord(bool down, WORD vk, WCHAR ch, DWORD state) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    r.Event.KeyEvent.dwControlKeyState = state;
    return r;
}

// One key as the keyboard gives it: the modifier goes down first and up last.
void PushKey(Console& c, WORD vk, WCHAR ch, WORD modifier = 0) {
    DWORD state = modifier == VK_SHIFT ? SHIFT_PRESSED : modifier == VK_CONTROL ? LEFT_CTRL_PRESSED : 0;
    if (modifier) c.events.push_back(KeyRecord(true, modifier, 0, state));
    c.events.push_back(KeyRecord(true, vk, ch, state));
    c.events.push_back(KeyRecord(false, vk, ch, state));
    if (modifier) c.events.push_back(KeyRecord(false, modifier, 0, 0));
}

void PushCharacter(Console& c, wchar_t ch) {
    if (ch >= L'a' && ch <= L'z') return PushKey(c, WORD(ch - 32), ch);
    if (ch >= L'A' && ch <= L'Z') return PushKey(c, WORD(ch), ch, VK_SHIFT);
    if (ch >= L'0' && ch <= L'9') return PushKey(c, WORD(ch), ch);
    switch (ch) {
    case 13:
    case 10: return PushKey(c, VK_RETURN, 13);
    case 9: return PushKey(c, VK_TAB, 9);
    case 8:
    case 0x7F: return PushKey(c, VK_BACK, 8);
    case 27: return PushKey(c, VK_ESCAPE, 27);
    case L' ': return PushKey(c, VK_SPACE, L' ');
    default: break;
    }
    if (ch >= 1 && ch <= 26) return PushKey(c, WORD(L'A' + ch - 1), ch, VK_CONTROL);
    // Punctuation and other characters: the character without a key code of
    // its own (which key makes it depends on the keyboard layout).
    PushKey(c, 0, ch);
}

// Final byte of "ESC [ ..." or "ESC O ..." sequences the cursor and editing keys send.
WORD SequenceKey(const std::string& params, char final) {
    switch (final) {
    case 'A': return VK_UP;
    case 'B': return VK_DOWN;
    case 'C': return VK_RIGHT;
    case 'D': return VK_LEFT;
    case 'H': return VK_HOME;
    case 'F': return VK_END;
    case 'P': case 'Q': case 'R': case 'S': return WORD(VK_F1 + (final - 'P'));
    case '~': {
        int n = std::atoi(params.c_str());
        switch (n) {
        case 1: case 7: return VK_HOME;
        case 2: return VK_INSERT;
        case 3: return VK_DELETE;
        case 4: case 8: return VK_END;
        case 5: return VK_PRIOR;
        case 6: return VK_NEXT;
        default: return 0;
        }
    }
    default: return 0;
    }
}

bool MoreInputWithin(int milliseconds) {
    struct pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0;
}

// Turns the bytes read so far into events; keeps an incomplete tail.
void ParseInput(Console& c, bool final) {
    std::string& b = c.inputBytes;
    size_t i = 0;
    while (i < b.size()) {
        unsigned char ch = static_cast<unsigned char>(b[i]);
        if (ch == 27) {
            if (i + 1 >= b.size()) {
                if (!final) break;  // wait: it may begin a sequence
                PushKey(c, VK_ESCAPE, 27);
                ++i;
                continue;
            }
            char kind = b[i + 1];
            if (kind != '[' && kind != 'O') {
                PushKey(c, VK_ESCAPE, 27);  // an Alt combination: the key after it follows
                ++i;
                continue;
            }
            size_t j = i + 2;
            while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E)) ++j;
            if (j >= b.size()) {
                if (!final) break;
                i = b.size();  // a cut sequence is dropped
                continue;
            }
            WORD vk = SequenceKey(b.substr(i + 2, j - i - 2), b[j]);
            if (vk) PushKey(c, vk, 0);
            i = j + 1;
            continue;
        }
        size_t len = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 1;
        if (i + len > b.size()) {
            if (!final) break;
            len = b.size() - i;
        }
        std::wstring text = wincompat::FromUtf8(b.substr(i, len));
        for (wchar_t w : text) PushCharacter(c, w);
        i += len;
    }
    b.erase(0, i);
}

// Blocks until at least one event is queued; false when the input has ended.
bool ReadTerminalEvents(Console& c) {
    while (c.events.empty()) {
        char buffer[256];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return wincompat::FailErrno();
        if (n == 0) {
            ParseInput(c, true);
            if (c.events.empty()) return wincompat::Fail(ERROR_BROKEN_PIPE);
            break;
        }
        c.inputBytes.append(buffer, size_t(n));
        ParseInput(c, false);
        // A lone Escape is told from the start of a sequence by the pause after it.
        if (!c.inputBytes.empty() && !MoreInputWithin(50)) ParseInput(c, true);
    }
    return TRUE;
}

// ---- handle checks -----------------------------------------------------------------------

enum class Kind { None, Input, Output };

Kind KindOf(HANDLE h) {
    Initialise();
    Console& c = Con();
    if (h == StdHandle(STD_OUTPUT_HANDLE) && c.output) return Kind::Output;
    if (h == StdHandle(STD_INPUT_HANDLE) && c.input) return Kind::Input;
    return Kind::None;
}

bool Inside(const Console& c, COORD at) { return at.X >= 0 && at.Y >= 0 && at.X < c.width && at.Y < c.height; }

SMALL_RECT Intersect(SMALL_RECT a, SMALL_RECT b) {
    return SMALL_RECT{a.Left > b.Left ? a.Left : b.Left, a.Top > b.Top ? a.Top : b.Top,
                      a.Right < b.Right ? a.Right : b.Right, a.Bottom < b.Bottom ? a.Bottom : b.Bottom};
}

bool Empty(SMALL_RECT r) { return r.Left > r.Right || r.Top > r.Bottom; }

}  // namespace

using namespace wincompat;

// ---- test console ------------------------------------------------------------------------

namespace wincompat {

void OpenTestConsole(int width, int height, bool inputIsConsole) {
    Initialise();
    Console& c = Con();
    c.test = true;
    c.output = true;
    c.input = inputIsConsole;
    c.terminal = false;
    c.width = c.height = 0;
    c.cells.clear();
    Resize(c, SHORT(width), SHORT(height));
    c.cursor = COORD{0, 0};
    c.cursorSize = 25;
    c.cursorVisible = true;
    c.attributes = 7;
    c.inputMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    c.events.clear();
}

void CloseTestConsole() {
    Console& c = Con();
    c.test = false;
    c.initialised = false;
    c.cells.clear();
    c.shown.clear();
    c.width = c.height = 0;
    c.events.clear();
    c.started = false;
    c.readHook = nullptr;
    Initialise();  // back to the process's own standard handles
}

void ResizeTestConsole(int width, int height) { Resize(Con(), SHORT(width), SHORT(height)); }

void QueueTestKey(bool down, uint16_t virtualKey, wchar_t ch) {
    Con().events.push_back(KeyRecord(down, virtualKey, ch, 0));
}

void QueueTestKeyPress(uint16_t virtualKey, wchar_t ch) {
    QueueTestKey(true, virtualKey, ch);
    QueueTestKey(false, virtualKey, ch);
}

void QueueTestFocusEvent() {
    INPUT_RECORD r{};
    r.EventType = FOCUS_EVENT;
    Con().events.push_back(r);
}

size_t PendingTestEvents() { return Con().events.size(); }

void SetTestConsoleReadHook(std::function<void()> hook) { Con().readHook = std::move(hook); }

TestCell TestConsoleCell(int x, int y) {
    const Console& c = Con();
    if (x < 0 || y < 0 || x >= c.width || y >= c.height) return TestCell{0, 0};
    const CHAR_INFO& cell = c.cells[size_t(y) * c.width + x];
    return TestCell{cell.Char.UnicodeChar, cell.Attributes};
}

std::wstring TestConsoleRow(int y) {
    std::wstring row;
    for (int x = 0; x < Con().width; ++x) row += TestConsoleCell(x, y).ch;
    return row;
}

TestCursor TestConsoleCursor() {
    const Console& c = Con();
    return TestCursor{c.cursor.X, c.cursor.Y, c.cursorVisible};
}

uint32_t TestConsoleInputMode() { return Con().inputMode; }

}  // namespace wincompat

// ---- Win32 ---------------------------------------------------------------------------

HANDLE GetStdHandle(DWORD which) {
    WINCOMPAT_FAULT("GetStdHandle", INVALID_HANDLE_VALUE);
    if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return StdHandle(which);
}

// Standard error is never a console here: only standard output is drawn.
BOOL GetConsoleMode(HANDLE h, LPDWORD mode) {
    WINCOMPAT_FAULT("GetConsoleMode", FALSE);
    Kind kind = KindOf(h);
    if (kind == Kind::None) return Fail(ERROR_INVALID_HANDLE);
    if (!mode) return Fail(ERROR_INVALID_PARAMETER);
    *mode = kind == Kind::Input ? Con().inputMode : Con().outputMode;
    return TRUE;
}

BOOL SetConsoleMode(HANDLE h, DWORD mode) {
    WINCOMPAT_FAULT("SetConsoleMode", FALSE);
    Kind kind = KindOf(h);
    if (kind == Kind::None) return Fail(ERROR_INVALID_HANDLE);
    Console& c = Con();
    if (kind == Kind::Output) {
        c.outputMode = mode;
        return TRUE;
    }
    c.inputMode = mode;
    if (!c.test) ApplyInputMode(mode);
    return TRUE;
}

BOOL SetConsoleCursorInfo(HANDLE h, const CONSOLE_CURSOR_INFO* info) {
    WINCOMPAT_FAULT("SetConsoleCursorInfo", FALSE);
    if (KindOf(h) != Kind::Output) return Fail(ERROR_INVALID_HANDLE);
    if (!info || info->dwSize < 1 || info->dwSize > 100) return Fail(ERROR_INVALID_PARAMETER);
    Console& c = Con();
    c.cursorSize = info->dwSize;
    c.cursorVisible = info->bVisible != FALSE;
    // Shown with the next draw: hiding the cursor alone does not clear the screen.
    return TRUE;
}

// The window is the whole buffer: there is no part of it out of view.
BOOL GetConsoleScreenBufferInfo(HANDLE h, CONSOLE_SCREEN_BUFFER_INFO* info) {
    WINCOMPAT_FAULT("GetConsoleScreenBufferInfo", FALSE);
    if (KindOf(h) != Kind::Output) return Fail(ERROR_INVALID_HANDLE);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    Console& c = Con();
    RefreshTerminalSize(c);
    info->dwSize = COORD{c.width, c.height};
    info->dwCursorPosition = c.cursor;
    info->wAttributes = c.attributes;
    info->srWindow = SMALL_RECT{0, 0, SHORT(c.width - 1), SHORT(c.height - 1)};
    info->dwMaximumWindowSize = COORD{c.width, c.height};
    return TRUE;
}

// The region is clipped to the buffer and reported back as written; a cell
// keeps its place relative to the region's corner, so clipping the left or
// top edge skips source cells. A region wholly outside writes nothing and
// succeeds with an empty rectangle, as Windows does.
BOOL WriteConsoleOutputW(HANDLE h, const CHAR_INFO* buffer, COORD size, COORD origin, SMALL_RECT* region) {
    WINCOMPAT_FAULT("WriteConsoleOutputW", FALSE);
    if (KindOf(h) != Kind::Output) return Fail(ERROR_INVALID_HANDLE);
    if (!buffer || !region || size.X <= 0 || size.Y <= 0 || origin.X < 0 || origin.Y < 0 || origin.X >= size.X ||
        origin.Y >= size.Y)
        return Fail(ERROR_INVALID_PARAMETER);
    Console& c = Con();
    const SMALL_RECT asked = *region;
    // What the source can supply from its origin, then what the buffer holds.
    SMALL_RECT fromSource{asked.Left, asked.Top, SHORT(asked.Left + (size.X - origin.X) - 1),
                          SHORT(asked.Top + (size.Y - origin.Y) - 1)};
    SMALL_RECT done = Intersect(Intersect(asked, fromSource), SMALL_RECT{0, 0, SHORT(c.width - 1), SHORT(c.height - 1)});
    if (Empty(done)) {
        *region = SMALL_RECT{asked.Left, asked.Top, SHORT(asked.Left - 1), SHORT(asked.Top - 1)};
        return TRUE;
    }
    for (int y = done.Top; y <= done.Bottom; ++y)
        for (int x = done.Left; x <= done.Right; ++x) {
            int sx = origin.X + (x - asked.Left), sy = origin.Y + (y - asked.Top);
            c.cells[size_t(y) * c.width + x] = buffer[size_t(sy) * size.X + sx];
        }
    *region = done;
    Present(c);
    return TRUE;
}

// Win32's order: the source rectangle (clipped to the buffer) is filled
// first, within the clip rectangle, and then its old content is placed at the
// destination, again only within the clip rectangle. A source wholly outside
// the buffer fails with ERROR_INVALID_PARAMETER. When the whole buffer moves
// up, the terminal scrolls too, so the lines that leave reach its history.
BOOL ScrollConsoleScreenBufferW(HANDLE h, const SMALL_RECT* scroll, const SMALL_RECT* clip, COORD destination,
                                const CHAR_INFO* fill) {
    WINCOMPAT_FAULT("ScrollConsoleScreenBufferW", FALSE);
    if (KindOf(h) != Kind::Output) return Fail(ERROR_INVALID_HANDLE);
    if (!scroll || !fill) return Fail(ERROR_INVALID_PARAMETER);
    Console& c = Con();
    const SMALL_RECT whole{0, 0, SHORT(c.width - 1), SHORT(c.height - 1)};
    SMALL_RECT source = Intersect(*scroll, whole);
    if (Empty(source)) return Fail(ERROR_INVALID_PARAMETER);
    SMALL_RECT bounds = clip ? Intersect(*clip, whole) : whole;
    const int dx = destination.X - scroll->Left, dy = destination.Y - scroll->Top;
    auto inBounds = [&](int x, int y) {
        return !Empty(bounds) && x >= bounds.Left && x <= bounds.Right && y >= bounds.Top && y <= bounds.Bottom;
    };
    std::vector<CHAR_INFO> old = c.cells;
    CHAR_INFO blank = *fill;
    for (int y = source.Top; y <= source.Bottom; ++y)
        for (int x = source.Left; x <= source.Right; ++x)
            if (inBounds(x, y)) c.cells[size_t(y) * c.width + x] = blank;
    for (int y = source.Top; y <= source.Bottom; ++y)
        for (int x = source.Left; x <= source.Right; ++x)
            if (inBounds(x + dx, y + dy))
                c.cells[size_t(y + dy) * c.width + (x + dx)] = old[size_t(y) * c.width + x];

    const int up = -dy;
    bool wholeScreenUp = c.terminal && c.started && source.Left == 0 && source.Top == 0 &&
                         source.Right == whole.Right && source.Bottom == whole.Bottom && bounds.Left == 0 &&
                         bounds.Top == 0 && bounds.Right == whole.Right && bounds.Bottom == whole.Bottom &&
                         dx == 0 && up > 0 && up < c.height;
    if (wholeScreenUp) {
        std::string out = MoveTo(0, c.height - 1) + Sgr(blank.Attributes) + std::string(size_t(up), '\n');
        c.terminalAttribute = blank.Attributes;
        WriteAll(STDOUT_FILENO, out.data(), out.size());
        c.shown.erase(c.shown.begin(), c.shown.begin() + ptrdiff_t(size_t(up) * c.width));
        CHAR_INFO unknown{};
        unknown.Char.UnicodeChar = kUnknownCell;
        c.shown.insert(c.shown.end(), size_t(up) * c.width, unknown);
    }
    Present(c);
    return TRUE;
}

// Filling runs on across row ends and stops at the end of the buffer; a
// start outside the buffer fails with ERROR_INVALID_PARAMETER.
static BOOL FillCells(HANDLE h, DWORD length, COORD at, LPDWORD written, bool character, WCHAR ch, WORD attribute) {
    if (KindOf(h) != Kind::Output) return Fail(ERROR_INVALID_HANDLE);
    Console& c = Con();
    if (!written || !Inside(c, at)) return Fail(ERROR_INVALID_PARAMETER);
    size_t start = size_t(at.Y) * c.width + at.X;
    size_t count = length < c.cells.size() - start ? length : c.cells.size() - start;
    for (size_t i = start; i < start + count; ++i) {
        if (character)
            c.cells[i].Char.UnicodeChar = ch;
        else
            c.cells[i].Attributes = attribute;
    }
    *written = DWORD(count);
    Present(c);
    return TRUE;
}

BOOL FillConsoleOutputCharacterW(HANDLE h, WCHAR ch, DWORD length, COORD at, LPDWORD written) {
    WINCOMPAT_FAULT("FillConsoleOutputCharacterW", FALSE);
    return FillCells(h, length, at, written, true, ch, 0);
}

BOOL FillConsoleOutputAttribute(HANDLE h, WORD attribute, DWORD length, COORD at, LPDWORD written) {
    WINCOMPAT_FAULT("FillConsoleOutputAttribute", FALSE);
    return FillCells(h, length, at, written, false, 0, attribute);
}

BOOL SetConsoleCursorPosition(HANDLE h, COORD at) {
    WINCOMPAT_FAULT("SetConsoleCursorPosition", FALSE);
    if (KindOf(h) != Kind::Output) return Fail(ERROR_INVALID_HANDLE);
    Console& c = Con();
    if (!Inside(c, at)) return Fail(ERROR_INVALID_PARAMETER);
    c.cursor = at;
    Present(c);
    return TRUE;
}

BOOL FlushConsoleInputBuffer(HANDLE h) {
    WINCOMPAT_FAULT("FlushConsoleInputBuffer", FALSE);
    if (KindOf(h) != Kind::Input) return Fail(ERROR_INVALID_HANDLE);
    Console& c = Con();
    c.events.clear();
    if (!c.test) {
        c.inputBytes.clear();
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
    return TRUE;
}

// Waits for at least one event, as Windows does. Differences: a terminal
// whose input has ended (EOF) fails with ERROR_BROKEN_PIPE, and so does the
// test console with nothing queued, where waiting would never end.
BOOL ReadConsoleInputW(HANDLE h, INPUT_RECORD* records, DWORD length, LPDWORD read) {
    if (read) *read = 0;
    WINCOMPAT_FAULT("ReadConsoleInputW", FALSE);
    if (KindOf(h) != Kind::Input) return Fail(ERROR_INVALID_HANDLE);
    if (!records || !read) return Fail(ERROR_INVALID_PARAMETER);
    if (length == 0) return TRUE;
    Console& c = Con();
    if (c.test && c.readHook) c.readHook();
    if (c.events.empty()) {
        if (c.test) return Fail(ERROR_BROKEN_PIPE);
        if (!ReadTerminalEvents(c)) return FALSE;
    }
    DWORD n = 0;
    while (n < length && !c.events.empty()) {
        records[n++] = c.events.front();
        c.events.pop_front();
    }
    *read = n;
    return TRUE;
}

namespace wincompat {

namespace {
// The descriptor WakeConsoleWaitOn named (compat/host.h), and whether a wait
// ended on it since TakeConsoleWake last asked.
int g_wakeFd = -1;
bool g_woken = false;
}  // namespace

void WakeConsoleWaitOn(int fd) { g_wakeFd = fd; }

bool TakeConsoleWake() {
    const bool woken = g_woken;
    g_woken = false;
    return woken;
}

// Waits up to `milliseconds` for an input event: the terminal's bytes are
// read and parsed only when they are there, so an idle wait costs nothing.
// Differences: once the terminal's input has ended the wait only sleeps (it
// would be signalled for ever on Windows), and the test console calls its
// read hook once, then sleeps the whole time when nothing is queued.
DWORD WaitConsoleInput(DWORD milliseconds) {
    Console& c = Con();
    if (c.test && c.events.empty() && c.readHook) c.readHook();
    if (!c.events.empty()) return WAIT_OBJECT_0;
    const int timeout = milliseconds == INFINITE ? -1 : int(milliseconds);
    if (c.test || (c.inputEnded && g_wakeFd < 0)) {
        if (timeout < 0) return WAIT_FAILED;
        struct timespec pause = {timeout / 1000, long(timeout % 1000) * 1000 * 1000};
        nanosleep(&pause, nullptr);
        return WAIT_TIMEOUT;
    }
    struct pollfd fds[2] = {{c.inputEnded ? -1 : STDIN_FILENO, POLLIN, 0}, {g_wakeFd, POLLIN, 0}};
    int ready = poll(fds, g_wakeFd < 0 ? 1 : 2, timeout);
    if (ready < 0 && errno == EINTR) return WAIT_TIMEOUT;  // a signal (Ctrl+C) ends the wait early
    if (ready < 0) {
        FailErrno();
        return WAIT_FAILED;
    }
    if (g_wakeFd >= 0 && fds[1].revents) g_woken = true;
    if (ready == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return WAIT_TIMEOUT;
    char buffer[256];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        if (n == 0) c.inputEnded = true;
        ParseInput(c, true);
    } else {
        c.inputBytes.append(buffer, size_t(n));
        ParseInput(c, false);
        if (!c.inputBytes.empty() && !MoreInputWithin(50)) ParseInput(c, true);
    }
    return c.events.empty() ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

bool IsConsoleInput(HANDLE h) { return KindOf(h) == Kind::Input; }

}  // namespace wincompat

BOOL GetNumberOfConsoleInputEvents(HANDLE h, LPDWORD count) {
    WINCOMPAT_FAULT("GetNumberOfConsoleInputEvents", FALSE);
    if (KindOf(h) != Kind::Input) return Fail(ERROR_INVALID_HANDLE);
    if (!count) return Fail(ERROR_INVALID_PARAMETER);
    *count = DWORD(Con().events.size());
    return TRUE;
}

// Differences: a null routine (Ctrl+C ignored) is not kept, and at most
// eight routines are.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    WINCOMPAT_FAULT("SetConsoleCtrlHandler", FALSE);
    if (!routine) return Fail(ERROR_INVALID_PARAMETER);
    if (add) {
        if (g_ctrlRoutineCount >= kMaxCtrlRoutines) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        g_ctrlRoutines[g_ctrlRoutineCount] = routine;
        g_ctrlRoutineCount = g_ctrlRoutineCount + 1;
        InstallSignal(SIGINT);
        InstallSignal(SIGHUP);
        InstallSignal(SIGTERM);
        return TRUE;
    }
    for (int i = 0; i < g_ctrlRoutineCount; ++i) {
        if (g_ctrlRoutines[i] != routine) continue;
        for (int j = i; j + 1 < g_ctrlRoutineCount; ++j) g_ctrlRoutines[j] = g_ctrlRoutines[j + 1];
        g_ctrlRoutineCount = g_ctrlRoutineCount - 1;
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

// Ends the process at once, without static destructors or atexit handlers,
// as on Windows; the terminal is given back first.
void ExitProcess(UINT exitCode) {
    RestoreTerminal();
    _exit(int(exitCode));
}
