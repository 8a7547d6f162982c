// The single-instance lock and the system restart.
#pragma once

#include <string>

#include "platform/TokenPrivilege.h"
#include "platform/Win32.h"

// True when another copy with the same program file name holds the lock.
bool IsAnotherInstanceRunning(const std::wstring& baseName);
bool RestartSystem();
bool EnableShutdownPrivilege();
