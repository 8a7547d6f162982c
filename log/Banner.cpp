/*
 * Draws a ten-row start-up badge with product details beside it, and reports facts about the
 * operating system and machine. Each text goes to two sinks: g_console, where ConsoleColor items
 * switch the colour between pieces, and the run log, which gets the same text without colours.
 * Both sinks throw LoggerException when a write is refused, so a failing log or console ends the
 * banner or report early.
 */
#include "log/Banner.h"

#include <vector>

#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "platform/PathServices.h"

namespace {

constexpr uint16_t kRimColor = 0x33;    // cyan on cyan
constexpr uint16_t kPanelColor = 0xFF;  // bright white on bright white
constexpr int kInfoColumn = 46;

// The badge, one text per banner row: '.' rim colour, ':' panel colour, a
// letter is drawn in the colour opposite to what surrounds it (I and L in rim
// colour on the panel, V and O in panel colour on the rim part).
const wchar_t* const kBadge[10] = {
    L"",
    L"    ....................................",
    L"  ..::::::::::::::::::....................",
    L"  .::::III::L:::::::::....V...V...OOO.....",
    L" .::::::I:::L:::::::::....V...V..O...O.....",
    L" .::::::I:::L:::::::::....V...V..O...O.....",
    L" .::::::I:::L:::::::::.....V.V...O...O.....",
    L"  .::::III::LLL:::::::......V.....OOO.....",
    L"  ..::::::::::::::::::....................",
    L"    ....................................",
};

// Letters carry no colour of their own, so the column decides: the panel ends at column 21. The L
// at column 12 therefore takes the rim colour and the V at column 26 the panel colour. Moving the
// edge of the panel in kBadge means changing the 22 as well.
uint16_t CellColor(const wchar_t* row, size_t column) {
    wchar_t ch = row[column];
    if (ch == L'.') return kRimColor;
    if (ch == L':') return kPanelColor;
    return column < 22 ? kRimColor : kPanelColor;  // a letter: the other colour of its half
}

struct Info {
    uint16_t color;
    std::wstring text;
};

}  // namespace

std::wstring FormatBuildDate(const char* compilerDate) {
    std::wstring date;
    for (const char* p = compilerDate; *p; ++p) date += wchar_t(*p);
    if (date.size() == 11 && date[4] == L' ') date[4] = L'0';
    return date;
}

void ShowBanner(const std::wstring& title, const std::wstring& version) {
    // Indexed by badge row; rows left without text show the badge alone.
    std::vector<Info> info(10);
    info[3] = {11, title};
    info[4] = {15, L"Version: " + version};
    info[5] = {15, L"Built: " + FormatBuildDate(__DATE__)};
    info[7] = {14, L"Copyright (c) ILVO."};
    info[8] = {14, L"2015-2025 All rights reserved."};

    for (size_t r = 0; r < 10; ++r) {
        const wchar_t* row = kBadge[r];
        std::wstring logText;
        size_t column = 0;
        while (row[column] == L' ') ++column;
        g_console << std::wstring(column, L' ');  // in the colour current at this point
        while (row[column]) {
            uint16_t color = CellColor(row, column);
            size_t start = column;
            while (row[column] && CellColor(row, column) == color) ++column;
            // A run is drawn with equal foreground and background, so its characters disappear
            // into a solid block on the console. The log receives the raw row, where the letters
            // themselves form the picture.
            g_console << ConsoleColor(color) << std::wstring(row + start, row + column);
        }
        logText = row;
        if (!info[r].text.empty()) {
            // The badge rows hold spaces only at the start, so column is now the length of the
            // row. Row 3 has 42 characters and gets a gap of 4, row 5 has 43 and gets 3. A row
            // with text must not be longer than kInfoColumn, or the unsigned subtraction wraps.
            std::wstring gap(size_t(kInfoColumn) - column, L' ');
            g_console << ConsoleColor(7) << gap << ConsoleColor(info[r].color) << info[r].text;
            logText += gap + info[r].text;
        }
        // Back to 7 before the line break, because a scroll fills the new row with the current
        // attribute.
        g_console << ConsoleColor(7) << L"\r\n";
        LogLine(L"", logText);
    }
}

std::wstring ReadMachineGuid() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    // One character less than the buffer is offered: the text always ends in a NUL.
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    DWORD size = DWORD((1024 - 1) * sizeof(wchar_t));
    LSTATUS status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // A value too long for the buffer makes the query fail, so it gives an empty result and not a
    // shortened one.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    std::wstring guid(buffer, size / sizeof(wchar_t));
    // The size counts bytes and includes a stored terminator: 74 bytes give 37 characters, and
    // cutting at the first NUL leaves 36.
    guid.resize(std::wstring(guid.c_str()).size());
    for (auto& ch : guid)
        if (ch >= L'a' && ch <= L'z') ch = wchar_t(ch - 32);
    return guid;
}

void ShowSystemReport(const OsVersionInfo& info) {
    const OSVERSIONINFOEXW& v = info.info;
    auto line = [](const std::wstring& text) {
        g_console << ConsoleColor(15) << text << ConsoleColor(7) << L"\r\n";
        LogLine(L"INFO: ", text);
    };
    line(L"OS: " + std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion) + L"." +
         std::to_wstring(v.dwBuildNumber) + L" SP" + std::to_wstring(v.wServicePackMajor));
    // Everything that is not a workstation, domain controllers included, is reported as a server.
    line(std::wstring(L"Product Type: ") + (v.wProductType == VER_NT_WORKSTATION ? L"Workstation" : L"Server"));
    g_console << ConsoleColor(15) << L"WoW64: " << LogBoolean(IsRunningUnderWow64()) << ConsoleColor(7) << L"\r\n";
    LogLineStart(L"INFO: ") << L"WoW64: " << LogBoolean(IsRunningUnderWow64()) << L"\r\n";
    g_console << ConsoleColor(15) << L"Machine guid: " << ReadMachineGuid() << ConsoleColor(7) << L"\r\n";
    LogLineStart(L"INFO: ") << L"Machine guid: " << ReadMachineGuid() << L"\r\n";
}
