// Hooks that let tests choose what the Linux Win32 layer answers. Only the
// Linux build has them; tests that use them build natively only.
#pragma once

#include <cstdint>
#include <string>

namespace wincompat {

// GetVersionExW's answer (default 6.2.9200, workstation, no service pack).
void SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint8_t productType,
                uint16_t servicePackMajor = 0);
// Re-reads WINCOMPAT_DRIVES, after a test changed it.
void ReloadDrives();

}  // namespace wincompat

namespace wincompat {
// Whether the process token holds SeShutdownPrivilege (default: yes).
void SetShutdownPrivilegeHeld(bool held);
}  // namespace wincompat

namespace wincompat {
// Makes kernel32 export the WoW64 functions, as on 64-bit Windows.
void SimulateWow64(bool on);
// This thread's simulated redirection state.
bool Wow64RedirectionDisabled();
}  // namespace wincompat
