// A privilege of a process token switched on or off.
#pragma once

#include "platform/Win32.h"

// False when the token does not hold the privilege (or the name is none).
bool SetTokenPrivilege(HANDLE token, const wchar_t* privilegeName, bool enable);
