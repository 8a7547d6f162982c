/*
 * Makes the drives of a Linux run out of folders and mounted sticks, then hands over to the common
 * entry point. RunFromLinux sorts the arguments, checks each folder, maps them to letters and
 * passes the remaining options to RunEntryPoint; a refusal on the way returns before a run log
 * exists. How the drives were come by is kept in g_source, the drives themselves in g_mapped.
 * During the run AnnounceFolderDrives names them, and after a successful StartMountWatch,
 * WaitForMounts and RemapFoundSticks keep g_mapped in step with the mount table.
 */
#include "app/FolderDrives.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <vector>

#include "app/EntryPoint.h"
#include "app/ExitCodes.h"
#include "app/RunSequence.h"
#include "compat/host.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "log/PrintableText.h"
#include "platform/OfflineWindows.h"
#include "platform/PathServices.h"
#include "quarantine/Quarantine.h"

namespace {

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c + 32) : c; }

// The options a folder never shadows: each word after '/' (or '-'), in any
// case, and the options that carry a value after ':'.
bool IsOptionWord(const std::wstring& argument) {
    // Compared as whole words: /f is an option even where a folder /f exists, while /files is none
    // and may be a folder.
    static const wchar_t* const kWords[] = {L"s",     L"f",      L"d",     L"n",          L"h",
                                            L"?",     L"q",      L"silent", L"forced",    L"debug",
                                            L"help",  L"quarantine", L"norestart", L"watch"};
    // Compared as prefixes, so /log:/mnt/logs stays an option although its second '/' would make
    // it a folder.
    static const wchar_t* const kValued[] = {L"log:", L"giveback:", L"g:", L"windows:"};
    if (argument.size() < 2 || (argument[0] != L'/' && argument[0] != L'-')) return false;
    std::wstring word;
    for (size_t i = 1; i < argument.size(); ++i) word += Lower(argument[i]);
    for (const wchar_t* w : kWords)
        if (word == w) return true;
    for (const wchar_t* v : kValued)
        if (word.compare(0, std::wstring(v).size(), v) == 0) return true;
    return false;
}

// A variable set to an empty text counts as not set.
bool Set(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

bool HostDirectory(const std::wstring& path) {
    struct stat st;
    return stat(wincompat::HostText(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// None stays when the drives come from a mapping variable or from /windows: alone. Only Found,
// where the mount table was searched, lets StartMountWatch and RemapFoundSticks work.
enum class DriveSource { None, Given, Found };

// One letter and the host folder behind it. RemapFoundSticks compares folder with the mount points
// as text, so for a found stick it must keep the exact spelling of the mount point.
struct MappedDrive {
    wchar_t letter;
    std::string folder;
    std::string found;  // for a stick found mounted: its device and file system
};

DriveSource g_source = DriveSource::None;
std::vector<MappedDrive> g_mapped;
// SetOfflineWindows is given the address of this object, so it has to live as long as the run.
OfflineWindows g_offline;

// The value of /windows:<folder>, when the argument is that option.
bool WindowsOption(const std::wstring& argument, std::wstring* folder) {
    // /windows: is nine characters, so the value starts at index 9: /windows:/mnt/w gives /mnt/w.
    // With exactly nine the value is empty, which still counts as the option, so that RunFromLinux
    // can refuse it.
    if (argument.size() < 9 || (argument[0] != L'/' && argument[0] != L'-')) return false;
    std::wstring word;
    for (size_t i = 1; i < 9; ++i) word += Lower(argument[i]);
    if (word != L"windows:") return false;
    *folder = argument.substr(9);
    return true;
}

// The machine-wide variables of the offline Windows, so that every path
// built from them names its folders; the rescue system's own user is none
// of its profiles.
void UseOfflineEnvironment(const OfflineWindows& windows) {
    for (const wchar_t* name : {L"WINDIR", L"SystemRoot", L"SYSTEMDRIVE", L"ProgramData", L"ALLUSERSPROFILE",
                                L"PUBLIC", L"ProgramFiles", L"ProgramFiles(x86)"}) {
        const std::wstring value = OfflineMachineVariable(windows, name);
        // A null value removes the variable: one the offline Windows does not yield must not keep
        // the host's value.
        SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
    }
    SetEnvironmentVariableW(L"ProgramW6432", nullptr);
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    SetEnvironmentVariableW(L"APPDATA", nullptr);
}
// Stays true once set: g_mapped may be empty again after the sticks were unmounted, but the run
// still had a drive.
bool g_anyMapped = false;

std::string ProgramName(const wchar_t* argv0) {
    std::string name = OutputUtf8(PrintableText(argv0 ? argv0 : L"DrovikCleaner"));
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Goes to standard output alone, since it is shown before a run log is opened. The four %s each
// take the name, hence n four times.
void PrintLinuxUsage(const std::string& name) {
    const char* n = name.c_str();
    std::printf(
        "Usage:\n"
        "  %s [options] FOLDER...  clean the sticks mounted at these folders (drives E:, F:, ... in order)\n"
        "  %s [options]            clean every stick mounted here (a removable or hot-pluggable disk:\n"
        "                          USB, FireWire, MMC; /media/<user>/..., /run/media/...); none: exit 1\n"
        "  %s /windows:<folder> [options] [FOLDER...]\n"
        "                          clean the Windows that is not running on the NTFS volume mounted at <folder>:\n"
        "                          its profiles, Startup folder and drive C:, then the FOLDERs as further drives\n"
        "  WINCOMPAT_DRIVES='E=/mnt/stick:removable' %s [options]\n"
        "                          clean the drives of a mapping (C=<folder> for a mounted Windows disk)\n"
        "\n"
        "Options:\n"
        "  /s - Silent mode: nothing is removed.\n"
        "  /f - Forced clean: every question is answered yes.\n"
        "  /n - Only list what a clean would do (nothing changes).\n"
        "  /d - Debug mode.\n"
        "  /log:<folder> - Write the run log in this folder (default: the current folder).\n"
        "  /norestart - Never restart.\n"
        "  /watch - After the run, clean every stick mounted, until Esc or q is pressed.\n"
        "  /quarantine - List the quarantine (nothing is cleaned).\n"
        "  /giveback:<run>:<n>, /giveback:<run>:<kind> - Give back from the quarantine (nothing is cleaned).\n"
        "  /h, /? - Show the usage in the run log too; -h, --help - show this.\n"
        "\n"
        "A FOLDER is an argument that does not start with '/' or '-', or one that starts with '/' and holds a\n"
        "second '/' or names an existing folder (/media/u/STICK, /mnt); an option word always wins (/f, /n).\n"
        "With no drive C: mapped, what a clean removes is kept in $XDG_DATA_HOME/DrovikCleaner/Quarantine\n"
        "(~/.local/share/DrovikCleaner/Quarantine by default).\n",
        n, n, n, n);
}

std::string FoundText(const wincompat::RemovableMount& mount) {
    return mount.how + ", found mounted: " + mount.source + ", " + mount.type;
}

int Refuse(const std::string& name, const std::wstring& argument, const char* why) {
    std::fprintf(stderr, "%s: %s: %s (nothing was done)\n", name.c_str(), OutputUtf8(PrintableText(argument)).c_str(),
                 why);
    return ExitUsage;
}

}  // namespace

// The tests run from cheap to costly: /f is an option, STICK a folder, /media/u/STICK a folder by
// its second '/', and only a word such as /mnt makes isDirectory look at the disk.
bool IsFolderArgument(const std::wstring& argument, bool (*isDirectory)(const std::wstring&)) {
    if (argument.empty() || IsOptionWord(argument)) return false;
    if (argument[0] == L'-') return false;
    if (argument[0] != L'/') return true;
    return argument.find(L'/', 1) != std::wstring::npos || isDirectory(argument);
}

int RunFromLinux(int argc, wchar_t** argv) {
    const std::string name = ProgramName(argc > 0 ? argv[0] : nullptr);
    // Help is looked for in a pass of its own, so that it is shown even when an earlier argument
    // names a wrong folder. /h is not caught here: it goes on as an option.
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"-h" || argument == L"--help") {
            PrintLinuxUsage(name);
            return ExitUsage;
        }
    }
    // Becomes the argv of RunEntryPoint: the program's name in slot 0, then the arguments that are
    // not folders.
    std::vector<wchar_t*> options{argc > 0 ? argv[0] : nullptr};
    std::vector<std::string> folders;
    std::string windowsFolder;
    for (int i = 1; i < argc; ++i) {
        std::wstring offline;
        if (WindowsOption(argv[i], &offline)) {
            char resolved[PATH_MAX];
            struct stat st;
            if (offline.empty()) return Refuse(name, argv[i], "names no folder");
            // realpath resolves links and relative parts into an absolute path; whichever of the
            // two calls fails leaves its reason in errno.
            if (!realpath(wincompat::HostText(offline).c_str(), resolved) || stat(resolved, &st) != 0) {
                const bool missing = errno == ENOENT || errno == ENOTDIR;
                return Refuse(name, argv[i], missing ? "no such folder" : std::strerror(errno));
            }
            if (!S_ISDIR(st.st_mode)) return Refuse(name, argv[i], "not a folder");
            windowsFolder = resolved;
            g_offline.folder = wincompat::WideText(resolved);
            // The option is passed on too, since RunOptions::ParseCommandLine reads windowsFolder
            // from it.
            options.push_back(argv[i]);
            continue;
        }
        if (!IsFolderArgument(argv[i], HostDirectory)) {
            options.push_back(argv[i]);
            continue;
        }
        // Each folder is checked before the run log is made: a wrong one
        // touches nothing.
        const std::string host = wincompat::HostText(argv[i]);
        char resolved[PATH_MAX];
        struct stat st;
        if (!realpath(host.c_str(), resolved) || stat(resolved, &st) != 0) {
            const bool missing = errno == ENOENT || errno == ENOTDIR;
            return Refuse(name, argv[i], missing ? "no such folder" : std::strerror(errno));
        }
        if (!S_ISDIR(st.st_mode)) return Refuse(name, argv[i], "not a folder");
        folders.push_back(resolved);
    }
    if (!windowsFolder.empty()) {
        // Its drive C: before anything else is mapped or looked at.
        wincompat::MapSystemFolder(windowsFolder);
        std::wstring why;
        if (!ReadOfflineWindows(g_offline, &why)) {
            const std::string text = "not a Windows that can be cleaned: " + OutputUtf8(PrintableText(why));
            return Refuse(name, g_offline.folder, text.c_str());
        }
        struct statvfs volume {};
        // A failed statvfs leaves readOnly false: only a volume known to be mounted read-only is
        // marked so.
        g_offline.readOnly = statvfs(windowsFolder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY);
        g_offline.descriptors = wincompat::KeepsNtfsDescriptors(windowsFolder);
        // Has to follow ReadOfflineWindows, whose findings give the values, and to come before the
        // run builds paths from these variables.
        UseOfflineEnvironment(g_offline);
        SetOfflineWindows(&g_offline);
    }
    std::vector<std::string> found;
    if (!folders.empty()) {
        g_source = DriveSource::Given;
    } else if (windowsFolder.empty() && !Set("WINCOMPAT_DRIVES") && !Set("WINCOMPAT_DRIVES_FILE")) {
        // Sticks are looked for only when no Windows is named: an offline
        // clean takes the rescue system's sticks only where they are named.
        g_source = DriveSource::Found;
        for (const auto& mount : wincompat::FindRemovableMounts()) {
            folders.push_back(mount.mountPoint);
            found.push_back(FoundText(mount));
        }
    }
    std::vector<wchar_t> letters;
    // letters receives one letter per folder in the same order. E: to Z: are 22 letters, so a 23rd
    // folder can never be placed.
    if (!folders.empty() && !wincompat::MapRemovableFolders(folders, &letters)) {
        std::fprintf(stderr, "%s: more folders than free drive letters from E: to Z: (nothing was done)\n",
                     name.c_str());
        return ExitUsage;
    }
    // The three lists share the index; the size of found is tested because it is empty for named
    // folders.
    for (size_t i = 0; i < letters.size(); ++i)
        g_mapped.push_back({letters[i], folders[i], i < found.size() ? found[i] : std::string()});
    g_anyMapped = !g_mapped.empty();
    // No Windows disk mounted beside the sticks: they are all there is.
    SetDrivesOnlyRun(wincompat::DriveFolder(L'C').empty());
    // argv ends in a null that argc leaves out: the program's name, /f and the null make size 3
    // and argc 2.
    options.push_back(nullptr);
    return RunEntryPoint(int(options.size() - 1), options.data(), RunCleaner);
}

namespace {

// A name from the mount table, as the console and the log show it: each byte
// that is a control character or no part of UTF-8 as \xHH, so that no
// mount point can end a line or pass for another.
std::wstring ShownName(const std::string& name) { return PrintableText(wincompat::WideText(name)); }

// A word a shell takes as it stands: in single quotes when it holds more
// than letters, digits and /._-:, a quote in it closed and escaped.
std::wstring ShellWord(const std::wstring& word) {
    // An empty word is not plain: it has to appear as '' or the shell would drop it.
    bool plain = !word.empty();
    for (wchar_t c : word)
        if (!std::iswalnum(c) && !std::wcschr(L"/._-:", c)) plain = false;
    if (plain) return word;
    std::wstring quoted = L"'";
    // Inside single quotes a shell knows no escape, so a quote closes the run, stands escaped and
    // opens a new one: it's becomes 'it'\''s'.
    for (wchar_t c : word) quoted += c == L'\'' ? std::wstring(L"'\\''") : std::wstring(1, c);
    return quoted + L"'";
}

void Say(const std::wstring& text) {
    g_console << text << L"\r\n";
    LogLineStart(L"INFO: ") << text << L"\r\n";
}

void Name(const MappedDrive& drive) {
    std::wstring text = std::wstring(1, drive.letter) + L":\\ is the folder " + ShownName(drive.folder);
    if (!drive.found.empty()) text += L" (" + ShownName(drive.found) + L")";
    Say(text);
}

}  // namespace

// Returns false in one case only: sticks were searched for, none was found and no watch follows.
// It writes to the run log, which therefore has to be open.
bool AnnounceFolderDrives(bool watching) {
    if (const OfflineWindows* offline = GetOfflineWindows()) {
        const std::wstring text = OfflineWindowsLine(*offline);
        g_console << text << L"\r\n";
        LogLineStart(L"INFO: ") << text << L"\r\n";
        if (!offline->descriptors) {
            const std::wstring where = L"No NTFS security descriptor can be read or written at " + offline->folder +
                                       L": what a clean removes is kept in the running user's own quarantine, " +
                                       QuarantineRoot();
            g_console << ConsoleColor(14) << where << ConsoleColor(7) << L"\r\n";
            LogLineStart(L"WARNING: ") << where << L"\r\n";
        }
    }
    // A Windows mounted here is named, never cleaned unasked.
    if (g_source == DriveSource::Found)
        for (const auto& mount : wincompat::FindWindowsMounts())
            Say(L"A Windows that is not running is mounted at " + ShownName(mount.mountPoint) + L" (" +
                ShownName(mount.source + ", " + mount.type) + L"); to clean it: " + GetModuleFileBaseName() + L" " +
                ShellWord(L"/windows:" + ShownName(mount.mountPoint)));
    if (g_source == DriveSource::Found && g_mapped.empty()) {
        if (watching) {
            Say(L"No removable stick is mounted here yet; each one mounted from now on is swept.");
            return true;
        }
        const std::wstring text = L"No removable stick is mounted here; name its folder: " +
                                  GetModuleFileBaseName() + L" FOLDER";
        g_console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
        LogLine(L"ERROR: ", text + L" (nothing was cleaned)");
        return false;
    }
    for (const MappedDrive& drive : g_mapped) Name(drive);
    return true;
}

namespace {

std::unique_ptr<wincompat::MountMonitor> g_monitor;
// Carries a change seen by WaitForMounts over to the next RemapFoundSticks, which clears it.
bool g_lookAgain = false;

}  // namespace

// Without a search the run's drives were settled from the start; with one, a stick must have been
// mapped at some time.
bool AnyStickMapped() { return g_source != DriveSource::Found || g_anyMapped; }

bool StartMountWatch() {
    if (g_source != DriveSource::Found) return false;
    g_monitor = std::make_unique<wincompat::MountMonitor>();
    if (g_monitor->fd() < 0) {
        LogLine(L"WARNING: ", L"The mount table cannot be watched: only the sticks mounted at the start are swept");
        // Without the monitor WaitForMounts falls back to a plain sleep and RemapFoundSticks
        // reports no change.
        g_monitor.reset();
        return false;
    }
    wincompat::WakeConsoleWaitOn(g_monitor->fd());
    // What was mounted while the run cleaned is looked at once, at the start.
    g_lookAgain = true;
    return true;
}

void WaitForMounts(DWORD milliseconds) {
    if (!g_monitor) return Sleep(milliseconds);
    if (g_monitor->Wait(int(milliseconds))) g_lookAgain = true;
}

// Unmounted sticks are dropped before new ones are mapped, so a letter given up in this call can
// be taken again in it.
bool RemapFoundSticks() {
    if (!g_monitor) return false;
    // TakeChanges stands before g_lookAgain so that it runs even when the flag is already set; the
    // other way round, pending changes would be left to trigger a second look.
    if (!g_monitor->TakeChanges(wincompat::TakeConsoleWake()) && !g_lookAgain) return false;
    g_lookAgain = false;
    const std::vector<wincompat::RemovableMount> mounts = wincompat::FindRemovableMounts();
    bool changed = false;
    // A stick unmounted gives its letter up; the watch sees the drive leave.
    for (size_t i = 0; i < g_mapped.size();) {
        const bool there = std::any_of(mounts.begin(), mounts.end(), [&](const wincompat::RemovableMount& m) {
            return m.mountPoint == g_mapped[i].folder;
        });
        if (there) {
            // The index moves only past a kept entry: erase shifts the next one into place i.
            ++i;
            continue;
        }
        wincompat::UnmapRemovableFolder(g_mapped[i].letter);
        g_mapped.erase(g_mapped.begin() + long(i));
        changed = true;
    }
    for (const wincompat::RemovableMount& mount : mounts) {
        const bool mapped = std::any_of(g_mapped.begin(), g_mapped.end(),
                                        [&](const MappedDrive& d) { return d.folder == mount.mountPoint; });
        if (mapped) continue;
        std::vector<wchar_t> letters;
        // One stick without a letter does not stop the rest. It is not added to g_mapped, so the
        // next change of the mount table tries it again.
        if (!wincompat::MapRemovableFolders({mount.mountPoint}, &letters) || letters.empty()) {
            LogLine(L"WARNING: ", L"No drive letter is free for the stick mounted at " + ShownName(mount.mountPoint));
            continue;
        }
        g_mapped.push_back({letters[0], mount.mountPoint, FoundText(mount)});
        g_anyMapped = true;
        g_console << L"\r\n";
        Name(g_mapped.back());
        changed = true;
    }
    // False when the table changed but no drive did, as for a mount that is no stick.
    return changed;
}
#endif
