// The Linux layer's view of other processes: a child of this test stands in
// for a program of the machine (its image lies on a mapped drive).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "compat/fault.h"
#include "compat/testing.h"
#include "platform/ProcessList.h"

namespace {

std::string SelfDirectory() {
    char raw[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", raw, sizeof raw - 1);
    std::string path(raw, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/'));
}

class ProcessListTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("WINCOMPAT_DRIVES");
        saved_ = old ? old : "";
        hadDrives_ = old != nullptr;
        setenv("WINCOMPAT_DRIVES", ("C=" + SelfDirectory()).c_str(), 1);
        wincompat::ReloadDrives();
        wincompat::ClearFaults();
        child_ = fork();
        if (child_ == 0) {
            for (;;) pause();
        }
        ASSERT_GT(child_, 0);
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (hadDrives_) {
            setenv("WINCOMPAT_DRIVES", saved_.c_str(), 1);
        } else {
            unsetenv("WINCOMPAT_DRIVES");
        }
        wincompat::ReloadDrives();
        wincompat::ClearFaults();
        wincompat::SimulateWow64Caller(false);
    }

    const ProcessEntry* Find(const std::vector<ProcessEntry>& processes) {
        for (const ProcessEntry& p : processes)
            if (p.pid == DWORD(child_)) return &p;
        return nullptr;
    }

    pid_t child_ = -1;
    std::string saved_;
    bool hadDrives_ = false;
};

TEST_F(ProcessListTest, ListsTheChildWithImageAndCommandLineButNeverItself) {
    std::vector<ProcessEntry> processes;
    DWORD error = 0;
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    const ProcessEntry* child = Find(processes);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->image.substr(0, 3), L"C:\\");
    EXPECT_EQ(child->image.substr(child->image.rfind(L'\\') + 1), L"test_platform");
    EXPECT_FALSE(child->commandLine.empty());
    for (const ProcessEntry& p : processes) EXPECT_NE(p.pid, GetCurrentProcessId());
}

TEST_F(ProcessListTest, StopEndsTheListedProcessWithoutOpeningItAgain) {
    std::vector<ProcessEntry> processes;
    DWORD error = 0;
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    const ProcessEntry* child = Find(processes);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->handle);
    // From here on no process can be opened: the stop must use the listed handle.
    wincompat::InjectFault("OpenProcess", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Persistent);
    const unsigned opened = wincompat::CallCount("OpenProcess");
    EXPECT_EQ(StopProcess(child->handle, &error), StopOutcome::Stopped) << error;
    EXPECT_EQ(wincompat::CallCount("OpenProcess"), opened);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFSIGNALED(status));
    child_ = -1;
}

TEST_F(ProcessListTest, AProcessThatEndedBeforeTheStopCountsAsStopped) {
    std::vector<ProcessEntry> processes;
    DWORD error = 0;
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    const ProcessEntry* child = Find(processes);
    ASSERT_NE(child, nullptr);
    // It ends and is reaped between the list and the stop; its id may be
    // handed to another process, which the handle never reaches.
    kill(child_, SIGKILL);
    ASSERT_EQ(waitpid(child_, nullptr, 0), child_);
    child_ = -1;
    EXPECT_EQ(StopProcess(child->handle, &error), StopOutcome::AlreadyEnded);
    // Ending by itself in the terminate call's way: the same.
    pid_t second = fork();
    if (second == 0) {
        for (;;) pause();
    }
    ASSERT_GT(second, 0);
    child_ = second;
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    child = Find(processes);
    ASSERT_NE(child, nullptr);
    wincompat::InjectFault("ProcessEndsBeforeTerminate", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    EXPECT_EQ(StopProcess(child->handle, &error), StopOutcome::AlreadyEnded);
    ASSERT_EQ(waitpid(child_, nullptr, 0), child_);
    child_ = -1;
}

TEST_F(ProcessListTest, RefusedCallsReportTheirError) {
    std::vector<ProcessEntry> processes;
    DWORD error = 0;
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    const ProcessEntry* child = Find(processes);
    ASSERT_NE(child, nullptr);
    // The last wait comes after its terminate has killed the child.
    for (const char* call : {"TerminateProcess", "WaitForSingleObject"}) {
        wincompat::ClearFaults();
        wincompat::InjectFault(call, call[0] == 'W' ? 2 : 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
        error = 0;
        EXPECT_EQ(StopProcess(child->handle, &error), StopOutcome::Failed) << call;
        EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED)) << call;
    }
    // A process that could not be opened when listed cannot be stopped.
    error = 0;
    EXPECT_EQ(StopProcess(ProcessHandle(), &error), StopOutcome::Failed);
    EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
    wincompat::ClearFaults();
    wincompat::InjectFault("Process32NextW", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Once);
    error = 0;
    EXPECT_FALSE(ListProcesses(processes, &error));
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
}

// The shipped exe is 32-bit: on 64-bit Windows 7 the worm's script host is a
// 64-bit process, and the command-line class of Windows 8.1 is refused.
TEST_F(ProcessListTest, A32BitRunReadsA64BitProcesssCommandLine) {
    std::vector<ProcessEntry> processes;
    DWORD error = 0;
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    const ProcessEntry* native = Find(processes);
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(native->commandLineRead);
    const std::wstring expected = native->commandLine;

    wincompat::SimulateWow64Caller(true);
    // Only the WoW64 way is left: the 8.1 class is refused here.
    auto query = reinterpret_cast<NTSTATUS(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    ASSERT_NE(query, nullptr);
    unsigned char buffer[4096];
    ULONG needed = 0;
    EXPECT_EQ(query(native->handle.get(), 60, buffer, sizeof buffer, &needed), NTSTATUS(0xC0000003u));

    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    const ProcessEntry* child = Find(processes);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->commandLineRead);
    EXPECT_EQ(child->commandLine, expected);
    EXPECT_GT(wincompat::CallCount("NtWow64ReadVirtualMemory64"), 0u);

    // Where the 64-bit memory cannot be read, the command line is known unread.
    wincompat::InjectFault("NtWow64ReadVirtualMemory64", 1, ERROR_ACCESS_DENIED, wincompat::FaultMode::Persistent);
    ASSERT_TRUE(ListProcesses(processes, &error)) << error;
    child = Find(processes);
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->commandLineRead);
    EXPECT_TRUE(child->commandLine.empty());
}

TEST_F(ProcessListTest, DelayedDeleteIsRecordedNeverPerformed) {
    std::string dir = SelfDirectory();
    std::string record = dir + "/pending-test.txt";
    std::remove(record.c_str());
    setenv("WINCOMPAT_PENDING_DELETES", record.c_str(), 1);
    EXPECT_TRUE(MoveFileExW(L"C:\\test_platform", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_FALSE(MoveFileExW(L"C:\\no-such-file", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    unsetenv("WINCOMPAT_PENDING_DELETES");
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "C:\\test_platform");
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_EQ(access((dir + "/test_platform").c_str(), F_OK), 0);
    std::remove(record.c_str());
}

}  // namespace
