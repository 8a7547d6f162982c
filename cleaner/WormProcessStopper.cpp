// The worm's running processes: its profile copy, and the script host on one
// of its scripts. The image file of a running program cannot be deleted, and
// a running worm re-infects every stick and re-creates its Startup entry, so
// the clean stops them before it deletes anything.
#include <cwctype>

#include "cleaner/WormProcessStopper.h"

#include "cleaner/WormRules.h"
#include "log/LogFile.h"
#include "log/Logger.h"
#include "platform/OfflineWindows.h"
#include "platform/PathNames.h"
#include "platform/PathServices.h"
#include "platform/ProcessList.h"
#include "platform/TokenPrivilege.h"
#include "platform/ScopedHandle.h"

std::wstring ProcessText(const WormProcess& process) {
    return std::to_wstring(process.pid) + L" '" + process.image + L"'";
}

bool PathIsInside(const std::wstring& path, const std::wstring& directory) {
    return !directory.empty() && path.size() > directory.size() &&
           SameName(path.substr(0, directory.size()), directory);
}

bool CommandLineNamesWormFile(const std::wstring& commandLine, const std::set<std::wstring>& directories) {
    std::vector<std::wstring> arguments = SplitCommandLine(commandLine);
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (IsWormScript(arguments[i])) return true;
        // The worm's shortcut starts the script host in the drive's root on
        // ".Trashes\NNN\name.js", without a drive letter.
        if (StartsInTrashes(arguments[i]) && IsWormScript(L"X:\\" + arguments[i])) return true;
        for (const std::wstring& directory : directories)
            if (PathIsInside(arguments[i], directory)) return true;
    }
    return false;
}

// Another user's processes open only with SeDebugPrivilege; without it they
// follow the rule of a process that cannot be opened.
void WormProcessStopper::EnableDebugPrivilege() {
    if (debugPrivilegeTried_) return;
    debugPrivilegeTried_ = true;
    HANDLE token = nullptr;
    bool enabled = false;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        ScopedHandle owner(token);
        enabled = SetTokenPrivilege(token, SE_DEBUG_NAME, true);
    }
    if (!enabled)
        LogLine(L"WARNING: ", L"SeDebugPrivilege could not be enabled: other users' processes may not be opened");
}

std::vector<WormProcess> WormProcessStopper::FindWormProcesses() {
    // A Windows that is not running runs nothing: the processes here are another system's.
    if (IsOfflineRun()) return {};
    EnableDebugPrivilege();
    std::vector<WormProcess> found;
    std::vector<ProcessEntry> processes;
    DWORD error = 0;
    // A list cut short still names the processes it reached.
    if (!ListProcesses(processes, &error))
        LogLineStart(L"ERROR: ") << L"KWTPS02: error=" << LogHex(4, uint64_t(error)) << L"\r\n";
    const std::wstring windir = GetEnvironmentVariableString(L"WINDIR");
    const std::wstring hosts[] = {windir + L"\\system32\\wscript.exe", windir + L"\\system32\\cscript.exe",
                                  windir + L"\\SysWOW64\\wscript.exe", windir + L"\\SysWOW64\\cscript.exe"};
    // Only a folder that goes whole is the worm's; in a known folder or a
    // folder of the user's, only the copies are, never another program or
    // script kept there.
    std::set<std::wstring> directories;
    std::set<std::wstring> copies;
    for (const std::wstring& directory : profiles_.Directories()) {
        if (profiles_.IsWormFolder(directory)) {
            directories.insert(directory);
        } else {
            const std::set<std::wstring>& found = profiles_.CopiesIn(directory);
            copies.insert(found.begin(), found.end());
        }
    }
    for (const ProcessEntry& process : processes) {
        if (process.image.empty()) continue;
        bool worm = false;
        for (const std::wstring& directory : directories)
            if (PathIsInside(process.image, directory)) worm = true;
        for (const std::wstring& copy : copies)
            if (SameName(process.image, copy)) worm = true;
        if (!worm && !windir.empty()) {
            bool host = false;
            for (const std::wstring& path : hosts)
                if (SameName(process.image, path)) host = true;
            if (!host) {
                std::wstring checksum;
                host = process.commandLineRead && CommandLineNamesWormFile(process.commandLine, directories) &&
                       ScriptHostChecksums::ComputeFileChecksum(process.image, checksum) &&
                       profiles_.ScriptHost().IsRunningHost(checksum);
                worm = host;
            } else if (process.commandLineRead) {
                worm = CommandLineNamesWormFile(process.commandLine, directories);
            } else {
                // Its script cannot be told: the technician must know one may still run.
                LogLineStart(L"WARNING: ") << L"Script host's command line could not be read, it may run the worm: "
                                           << ProcessText({process.pid, process.image, nullptr}) << L"\r\n";
            }
        }
        if (worm) found.push_back({process.pid, process.image, process.handle});
    }
    return found;
}

void WormProcessStopper::Decide(ProcessActions& actions) {
    for (const WormProcess& process : FindWormProcesses()) actions.StopProcess(process);
}

class ProcessStopExecutor : public ProcessActions {
public:
    explicit ProcessStopExecutor(WormProcessStopper& stopper) : stopper_(stopper) {}

    void StopProcess(const WormProcess& process) override {
        DWORD error = 0;
        switch (::StopProcess(process.handle, &error)) {
            case StopOutcome::Stopped:
                LogLineStart(L"INFO: ") << L"Worm process stopped: " << ProcessText(process) << L"\r\n";
                ++stopper_.stopped_;
                break;
            case StopOutcome::AlreadyEnded:
                LogLineStart(L"INFO: ") << L"Worm process had already ended: " << ProcessText(process) << L"\r\n";
                break;
            case StopOutcome::Failed:
                LogLineStart(L"ERROR: ") << L"KWTPS01: " << ProcessText(process) << L" error="
                                         << LogHex(4, uint64_t(error)) << L"\r\n";
                ++stopper_.notStopped_;
                break;
        }
    }

private:
    WormProcessStopper& stopper_;
};

void WormProcessStopper::StopWormProcesses() {
    ProcessStopExecutor executor(*this);
    Decide(executor);
}
