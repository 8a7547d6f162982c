// The Windows program's side of platform/Host.h.
#ifdef _WIN32

#include "platform/Host.h"

// Leaves the string untouched, so a caller may use it only after true.
bool HostUsersDataFolder(std::wstring*) { return false; }

bool HostMakeUsersDataFolder() { return true; }

HostOwnFolder HostUsersOwnFolder(const std::wstring&, std::wstring*) { return HostOwnFolder::NotThisHost; }

// Only the first two bytes count here.
bool IsHostProgramHead(const char head[4]) { return head[0] == 'M' && head[1] == 'Z'; }

#endif
