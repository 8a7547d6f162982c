/*
 * Turns the command line into the run's options and prints the usage. ReadArguments is the one
 * reading of argv: it mends a /log: value that swallowed the arguments behind it, and
 * ParseCommandLine, LogFolderArgument and DeploymentOptionsGiven all go through it, so they agree
 * on what was given. LogFolderArgument serves before the run log is open and so reports nothing;
 * ParseCommandLine writes its warnings to console and log. GetRunOptions returns the one object
 * the run shares.
 */
#include "app/Options.h"

#include "app/EntryPoint.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"

#include <vector>

namespace {

struct ModeName {
    uint32_t bit;
    const wchar_t* text;
};

// Announced in this order. A mode missing here would be set but never announced.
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
    // word must be given in lower case, since only the argument is folded.
    if (arg[0] != L'/' && arg[0] != L'-') return false;
    size_t i = 0;
    for (; word[i]; ++i) {
        wchar_t c = arg[1 + i];
        if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
        // Also stops at the end of a short argument: for /lo against log the terminating null
        // differs from g, so nothing past it is read.
        if (c != word[i]) return false;
    }
    if (value) {
        // The colon is required and an empty value is accepted: /log: matches with an empty text,
        // /log does not match.
        if (arg[1 + i] != L':') return false;
        *value = arg + 2 + i;
        return true;
    }
    return arg[1 + i] == 0;
}

// Splits text as the C runtime splits a command line (CommandLineToArgvW's
// rules): blanks part arguments outside quotes; 2n backslashes and a quote
// give n backslashes and open or close a quoted run, 2n+1 give n and a
// literal quote; "" inside a quoted run is a literal quote.
std::vector<std::wstring> SplitAsTheRuntime(const std::wstring& text) {
    std::vector<std::wstring> out;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && (text[i] == L' ' || text[i] == L'\t')) ++i;
        // Trailing blanks make no empty argument, but a pair of quotes does, since the word is
        // stored below even when empty.
        if (i >= n) return out;
        std::wstring arg;
        bool quoted = false;
        for (; i < n; ++i) {
            const wchar_t c = text[i];
            if (!quoted && (c == L' ' || c == L'\t')) break;
            if (c == L'\\') {
                size_t slashes = 0;
                while (i < n && text[i] == L'\\') ++slashes, ++i;
                if (i < n && text[i] == L'"') {
                    // Three backslashes and a quote: 3 / 2 gives one backslash, and the odd one
                    // makes the quote literal. With two, one backslash is added and the quote goes
                    // on to the test below.
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        arg += L'"';
                        continue;
                    }
                } else {
                    arg.append(slashes, L'\\');
                    // i already stands on the character after the backslashes; the step back
                    // undoes the loop's own increment.
                    --i;
                    continue;
                }
            }
            // text[i] rather than c: after backslashes i has moved on and c still holds the first
            // of them.
            if (text[i] == L'"') {
                if (quoted && i + 1 < n && text[i + 1] == L'"') {
                    arg += L'"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            arg += text[i];
        }
        out.push_back(arg);
    }
}

// cmd hands /log:"C:\My Logs\" /f over as one argument, C:\My Logs" /f: its
// \" is a quote inside the argument, not a backslash before the closing one.
// No Windows name holds a quote, so the folder ends at the first one, its
// trailing blanks dropped (cmd keeps the one before a redirection), and what
// follows is the rest of the command line the user typed.
std::vector<std::wstring> ReadArguments(int argc, wchar_t** argv, std::wstring* quoted = nullptr) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) {
        std::wstring value;
        if (!IsWordOption(argv[i], L"log", &value)) {
            args.push_back(argv[i]);
            continue;
        }
        const size_t quote = value.find(L'"');
        std::wstring folder = value.substr(0, quote);
        while (!folder.empty() && (folder.back() == L' ' || folder.back() == L'\t')) folder.pop_back();
        // The first five characters, /log: as typed, go back in front of the shortened folder, so
        // callers read the result like any other argument.
        args.push_back(std::wstring(argv[i], argv[i] + 5) + folder);
        if (quote == std::wstring::npos) continue;
        if (quoted && quoted->empty()) *quoted = argv[i];
        for (std::wstring& more : SplitAsTheRuntime(value.substr(quote + 1))) args.push_back(std::move(more));
    }
    return args;
}

void Rule() {
    // One column short of the buffer's width, so that the rule does not fill the row and wrap.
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

// Assigns into the existing object, so references from GetRunOptions stay valid.
void ResetRunOptions() { GetRunOptions() = RunOptions{}; }

// Returns true when the usage is to be shown: /h or /? was given, or a /windows: or /giveback
// could not be used. Only flags is cleared at the start; the other fields keep their values until
// ResetRunOptions.
bool RunOptions::ParseCommandLine(int argc, wchar_t** argv) {
    flags = 0;
    bool usage = false;
    if (argc < 2) return false;
    std::wstring quoted;
    const std::vector<std::wstring> args = ReadArguments(argc, argv, &quoted);
    if (!quoted.empty()) {
        const std::wstring pitfall =
            L"The /log: folder held a quote (cmd reads \\\" as a quote inside the argument, so /log:\"C:\\My Logs\\\" /f "
            L"arrives as one argument): taken as the folder up to the quote and the arguments after it: " + quoted +
            L". Type /log:\"C:\\My Logs\" or /log:\"C:\\My Logs\\\\\" instead.";
        g_console << ConsoleColor(14) << pitfall << ConsoleColor(7) << L"\r\n";
        LogLine(L"WARNING: ", pitfall);
    }
    for (const std::wstring& text : args) {
        const wchar_t* arg = text.c_str();
        if (IsWordOption(arg, L"norestart")) {
            flags |= NoRestartMode;
            continue;
        }
        // RunEntryPoint picks the log's folder earlier, through LogFolderArgument; here the value
        // is stored and the argument kept from ending among the names.
        if (IsWordOption(arg, L"log", &logFolder)) continue;
        // A /windows: that names nothing must never become a run of this PC.
        if (IsWordOption(arg, L"windows", &windowsFolder)) {
            if (windowsFolder.empty()) {
                const std::wstring text =
                    L"Not a Windows that can be cleaned: /windows: names no folder (nothing was done).";
                g_console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
                LogLine(L"ERROR: ", text);
                usage = true;
            }
            continue;
        }
        if (IsWordOption(arg, L"quarantine")) {
            listQuarantine = true;
            continue;
        }
        // Give back: /giveback:<run>:<n or kind>[:<folder>]; a /giveback
        // that names no entry is refused, never taken as a free name.
        std::wstring entry;
        // The second test catches /giveback without a colon, where entry stays empty and the
        // request is refused.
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
            // Only the first letter counts, so /silent means the same as /s; a lone / gives the
            // null, which matches nothing.
            wchar_t key = arg[1];
            if (key >= L'A' && key <= L'Z') key = wchar_t(key + 32);
            uint32_t bit = key == L's' ? SilentMode : key == L'f' ? ForcedMode : key == L'd' ? DebugMode
                                                                   : key == L'n' ? NoCleaningMode : 0;
            if (bit) {
                flags |= bit;
                continue;
            }
            // No continue here: an argument that sets no mode, /h among them, is also stored as a
            // name.
            if (key == L'h' || key == L'?') usage = true;
        }
        names.push_back(arg);
    }
    // After the loop, so that a mode given twice is announced once.
    if (flags != 0) AnnounceModes(flags);
    return usage;
}

void PrintUsage(ICustomArgumentParser& parser) { PrintUsage(&parser); }

// parser may be null: the usage then ends without the custom part.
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

// Runs before the log is opened, so the quote warning is left to ParseCommandLine. The last /log:
// wins, as it does there.
std::wstring LogFolderArgument(int argc, wchar_t** argv) {
    std::wstring folder;
    for (const std::wstring& arg : ReadArguments(argc, argv)) {
        std::wstring value;
        if (IsWordOption(arg.c_str(), L"log", &value)) folder = value;
    }
    return folder;
}

bool DeploymentOptionsGiven(int argc, wchar_t** argv) {
    for (const std::wstring& arg : ReadArguments(argc, argv)) {
        std::wstring value;
        // value is passed only to demand the colon; its text is not used, so an empty /log: counts
        // too.
        if (IsWordOption(arg.c_str(), L"norestart") || IsWordOption(arg.c_str(), L"log", &value)) return true;
    }
    return false;
}
