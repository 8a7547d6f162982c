// Functions newer than Windows 2000 are looked up by name where they are
// used, never imported: the exe then loads on every Windows the run accepts
// (scripts/check-exe.sh holds it to that), and a caller whose function is
// missing says so in the run log and takes its fallback.
#pragma once

#include "platform/Win32.h"

// The export `name` of the loaded module `module`; null when the running
// system lacks it.
template <typename Function>
Function FindSystemFunction(const wchar_t* module, const char* name) {
    HMODULE handle = GetModuleHandleW(module);
    if (!handle) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}
