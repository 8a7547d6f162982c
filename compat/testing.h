// Hooks that let tests choose what the Linux Win32 layer answers. Only the
// Linux build has them; tests that use them build natively only.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>

namespace wincompat {

// GetVersionExW's answer (default 6.2.9200, workstation, no service pack).
void SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint8_t productType,
                uint16_t servicePackMajor = 0);
// Re-reads WINCOMPAT_DRIVES, after a test changed it.
void ReloadDrives();
// Forgets the folders MapRemovableFolders mapped (compat/host.h).
void ForgetMappedFolders();
// A directory (host path) whose listing the layer refuses with
// ERROR_ACCESS_DENIED, as Windows refuses an administrator System Volume
// Information; tests run as root, whom Linux lets list everything. Empty
// clears the list.
void DenyListing(const std::string& hostPath);

}  // namespace wincompat

namespace wincompat {
// Whether the process token holds SeShutdownPrivilege (default: yes).
void SetShutdownPrivilegeHeld(bool held);
// Whether it holds SeDebugPrivilege (default: yes, as an administrator's does).
void SetDebugPrivilegeHeld(bool held);
}  // namespace wincompat

namespace wincompat {
// Makes kernel32 export the WoW64 functions, as on 64-bit Windows.
void SimulateWow64(bool on);
// This thread's simulated redirection state.
bool Wow64RedirectionDisabled();
// A 32-bit caller on 64-bit Windows 7: this process is WoW64 and every
// other a native 64-bit one; the command-line class of Windows 8.1 is
// refused, and ntdll exports the WoW64 calls that read a 64-bit process's
// memory, which here hold a 64-bit PEB, process parameters and command line
// above 4 GB, built from the process's own.
void SimulateWow64Caller(bool on);
// Reports Windows 2000 (5.0.2195 SP4), so that kernel32 and advapi32 lack
// the exports it lacks (GetVolumePathNamesForVolumeNameW,
// InitiateSystemShutdownExW); off, the version reported before comes back.
void SimulateWindows2000(bool on);
}  // namespace wincompat

namespace wincompat {
// ---- console ----
// An in-memory console of width x height cells (spaces in attribute 7, cursor
// at 0,0, visible) replaces the process's own until CloseTestConsole: standard
// output answers as a console, and standard input too unless told otherwise.
// Nothing is drawn on the terminal. A handler built after this sees it.
void OpenTestConsole(int width, int height, bool inputIsConsole = true);
void CloseTestConsole();
// A window resize: the content is kept where it still fits.
void ResizeTestConsole(int width, int height);
// Input events in the order given; with none left, reading reports the
// input closed (ERROR_BROKEN_PIPE) instead of waiting.
void QueueTestKey(bool down, uint16_t virtualKey, wchar_t ch);
void QueueTestKeyPress(uint16_t virtualKey, wchar_t ch);  // down, then up
void QueueTestFocusEvent();                               // an event that is not a key
size_t PendingTestEvents();
// Called each time the program reads input from the test console, before the
// queue is looked at: the screen as the user sees it while asked, and a place
// to queue the keys pressed after the question appeared. Empty to remove.
void SetTestConsoleReadHook(std::function<void()> hook);

struct TestCell {
    wchar_t ch;
    uint16_t attribute;
};
struct TestCursor {
    int x, y;
    bool visible;
};
// A cell of the buffer; {0, 0} outside it.
TestCell TestConsoleCell(int x, int y);
std::wstring TestConsoleRow(int y);
TestCursor TestConsoleCursor();
uint32_t TestConsoleInputMode();
}  // namespace wincompat

namespace wincompat {
// ---- registry ----
// What HKLM\Software\Microsoft\Cryptography "MachineGuid" holds: absent, or
// a value of `type` with `text` (its terminating NUL added). Reset returns to
// the value made from /etc/machine-id.
void SetMachineGuidValue(bool present, uint32_t type = 1, const std::wstring& text = std::wstring());
void ResetMachineGuidValue();
// The drawn keys, in the text WINCOMPAT_REGISTRY's file holds (see
// compat/registry.cpp); Reset goes back to that file, or to no drawn keys.
void SetRegistryText(const std::string& text);
void ResetRegistry();
}  // namespace wincompat

namespace wincompat {
// ---- attributes ----
// Forgets which store each device keeps its DOS attributes in, and which
// drives were reported as keeping none: after a test mounted or unmounted a
// file system (a new mount may reuse a device number).
void ForgetAttributeStores();
// Reads of a file system's own attributes (xattr reads, FAT ioctls) so far.
unsigned AttributeStoreReads();
}  // namespace wincompat
