#include "app/Options.h"

#include "app/EntryPoint.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"

namespace {

struct ModeName {
    uint32_t bit;
    const wchar_t* text;
};

constexpr ModeName kModes[] = {
    {SilentMode, L"SilentMode Enabled"},
    {ForcedMode, L"ForcedMode Enabled"},
    {DebugMode, L"DebugMode Enabled"},
    {NoCleaningMode, L"NoCleaningMode Enabled"},
    {NoRestartMode, L"NoRestartMode Enabled"},
    {WatchMode, L"WatchMode Enabled"},
};

// Whole-word options, matched before the one-letter rule (so "/norestart" is
// not "/n"): the word after '/' or '-', in any case, and for /log its value.
bool IsWordOption(const wchar_t* arg, const wchar_t* word, std::wstring* value = nullptr) {
    if (arg[0] != L'/' && arg[0] != L'-') return false;
    size_t i = 0;
    for (; word[i]; ++i) {
        wchar_t c = arg[1 + i];
        if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
        if (c != word[i]) return false;
    }
    if (value) {
        if (arg[1 + i] != L':') return false;
        *value = arg + 2 + i;
        return true;
    }
    return arg[1 + i] == 0;
}

// cmd keeps the quote of a folder typed as "C:\My Logs\" (its \" is a
// quote): no Windows name holds one, so a trailing one is the user's.
std::wstring WithoutStrayQuote(std::wstring value) {
    while (!value.empty() && value.back() == L'"') value.pop_back();
    return value;
}

void Rule() {
    g_console << LogHorizontalLine(g_console.bufferSize.X - 1) << L"\r\n";
    LogLineStart() << LogHorizontalLine(80) << L"\r\n";
}

void AnnounceModes(uint32_t flags) {
    Rule();
    for (const auto& mode : kModes) {
        if (!(flags & mode.bit)) continue;
        g_console << ConsoleColor(14) << mode.text << ConsoleColor(7) << L"\r\n";
        LogLine(L"WARNING: ", mode.text);
    }
    Rule();
    g_console << L"\r\n";
    LogLine(L"", L"");
}

void UsageLine(const std::wstring& text) {
    g_console << text << L"\r\n";
    LogLine(L"", text);
}

}  // namespace

RunOptions& GetRunOptions() {
    static RunOptions options;
    return options;
}

void ResetRunOptions() { GetRunOptions() = RunOptions{}; }

bool RunOptions::ParseCommandLine(int argc, wchar_t** argv) {
    flags = 0;
    bool usage = false;
    if (argc < 2) return false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        if (IsWordOption(arg, L"norestart")) {
            flags |= NoRestartMode;
            continue;
        }
        if (IsWordOption(arg, L"log", &logFolder)) {
            logFolder = WithoutStrayQuote(logFolder);
            continue;
        }
        if (IsWordOption(arg, L"quarantine")) {
            listQuarantine = true;
            continue;
        }
        // Give back: /giveback:<run>:<n or kind>[:<folder>]; a /giveback
        // that names no entry is refused, never taken as a free name.
        std::wstring entry;
        if (IsWordOption(arg, L"giveback", &entry) || IsWordOption(arg, L"giveback")) {
            GiveBackRequest request;
            if (!entry.empty() && ParseGiveBackRequest(entry, &request)) {
                giveBack.push_back(request);
            } else {
                g_console << ConsoleColor(12) << L"Not a quarantine entry: " << arg << ConsoleColor(7) << L"\r\n";
                LogLine(L"ERROR: ", std::wstring(L"Not a quarantine entry: ") + arg);
                usage = true;
            }
            continue;
        }
        if (IsWordOption(arg, L"watch")) {
            flags |= WatchMode;
            continue;
        }
        if (arg[0] == L'-' || arg[0] == L'/') {
            wchar_t key = arg[1];
            if (key >= L'A' && key <= L'Z') key = wchar_t(key + 32);
            uint32_t bit = key == L's' ? SilentMode : key == L'f' ? ForcedMode : key == L'd' ? DebugMode
                                                                   : key == L'n' ? NoCleaningMode : 0;
            if (bit) {
                flags |= bit;
                continue;
            }
            if (key == L'h' || key == L'?') usage = true;
        }
        names.push_back(arg);
    }
    if (flags != 0) AnnounceModes(flags);
    return usage;
}

void PrintUsage(ICustomArgumentParser& parser) { PrintUsage(&parser); }

void PrintUsage(ICustomArgumentParser* parser) {
    UsageLine(L"");
    UsageLine(L"Usage:");
    UsageLine(GetModuleFileBaseName() + L" [options] <filename(s) or directory name(s)>");
    UsageLine(L"");
    UsageLine(L"Options:");
    UsageLine(L"  /s - Silent mode.");
    UsageLine(L"  /f - Forced clean.");
    UsageLine(L"  /d - Debug mode.");
    UsageLine(L"  /n - Only list files for cleaning (don't clean).");
    UsageLine(L"  /log:<folder> - Write the run log in this folder, named with the computer's name.");
    UsageLine(L"  /norestart - Never restart; exit with 3010 when a restart is needed.");
    UsageLine(L"  /watch - After the run, clean every drive plugged in, until Esc or q is pressed.");
    UsageLine(L"  /quarantine - List the quarantine: each run, each entry and its state (nothing is cleaned).");
    UsageLine(L"  /giveback:<run>:<n> - Give back entry n of that run of the quarantine (nothing is cleaned).");
    UsageLine(L"  /giveback:<run>:<n>:<folder> - Give it back into this folder instead of where it was.");
    UsageLine(L"  /giveback:<run>:<kind> - Give back every kept entry of that kind in that run: worm-shortcut,");
    UsageLine(L"      worm-script, script-host-copy, worm-folder-file or startup-entry.");
    UsageLine(L"  /h or /? - Show usage.");
    UsageLine(L"");
    if (parser) parser->PrintCustomUsage();
    UsageLine(L"");
}

std::wstring LogFolderArgument(int argc, wchar_t** argv) {
    std::wstring folder;
    for (int i = 1; i < argc; ++i) {
        std::wstring value;
        if (IsWordOption(argv[i], L"log", &value)) folder = WithoutStrayQuote(value);
    }
    return folder;
}

bool DeploymentOptionsGiven(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        std::wstring value;
        if (IsWordOption(argv[i], L"norestart") || IsWordOption(argv[i], L"log", &value)) return true;
    }
    return false;
}
