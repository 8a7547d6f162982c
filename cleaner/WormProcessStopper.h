// The worm's running processes: its profile copy, and the script host on one
// of its scripts. Found once the profile is scanned, stopped before anything
// is deleted; each one found is handed to a list-only run's lister or to the
// clean's executor (ProcessActions).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cleaner/ProfileCleaner.h"
#include "platform/ProcessList.h"

struct WormProcess {
    DWORD pid;
    std::wstring image;
    ProcessHandle handle;  // opened when the list was made; the one that is stopped
};

// What the search hands on for each of the worm's processes.
class ProcessActions {
public:
    virtual ~ProcessActions() = default;
    virtual void StopProcess(const WormProcess& process) = 0;
};

class WormProcessStopper {
public:
    explicit WormProcessStopper(const ProfileCleaner& profiles) : profiles_(profiles) {}
    WormProcessStopper(const WormProcessStopper&) = delete;
    WormProcessStopper& operator=(const WormProcessStopper&) = delete;

    std::vector<WormProcess> FindWormProcesses();
    // Each process found, handed on.
    void Decide(ProcessActions& actions);
    // The clean: each one stopped.
    void StopWormProcesses();

    // The clean's result.
    int Stopped() const { return stopped_; }
    int NotStopped() const { return notStopped_; }  // still running

private:
    friend class ProcessStopExecutor;

    void EnableDebugPrivilege();

    const ProfileCleaner& profiles_;
    bool debugPrivilegeTried_ = false;
    int stopped_ = 0;
    int notStopped_ = 0;
};

// "<pid> '<image>'", as the log names a process.
std::wstring ProcessText(const WormProcess& process);
// Whether a command line names a worm script (by the pattern of IsWormScript)
// or a file inside one of the directories.
bool CommandLineNamesWormFile(const std::wstring& commandLine, const std::set<std::wstring>& directories);
// Case-insensitive test that `path` lies inside `directory` (which ends with
// a backslash), as Windows compares paths.
bool PathIsInside(const std::wstring& path, const std::wstring& directory);
