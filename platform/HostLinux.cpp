// The Linux program's side of platform/Host.h.
#ifndef _WIN32

#include "platform/Host.h"

#include "compat/host.h"

// Returns true even when no folder can be named, so a caller must also test *folder for empty.
bool HostUsersDataFolder(std::wstring* folder) {
    const std::string data = wincompat::UserDataFolder();
    *folder = data.empty() ? std::wstring() : wincompat::WindowsPathOf(data);
    return true;
}

bool HostMakeUsersDataFolder() { return wincompat::MakeUserDataFolder(); }

// Whatever is neither Yes nor Missing becomes No, so an unforeseen answer is refused, never taken
// for the user's own folder.
HostOwnFolder HostUsersOwnFolder(const std::wstring& path, std::wstring* why) {
    switch (wincompat::IsOwnFolder(path, why)) {
    case wincompat::OwnFolder::Yes:
        return HostOwnFolder::Yes;
    case wincompat::OwnFolder::Missing:
        return HostOwnFolder::Missing;
    default:
        return HostOwnFolder::No;
    }
}

bool IsHostProgramHead(const char head[4]) {
    if (head[0] == 'M' && head[1] == 'Z') return true;
    return head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

#endif
