// The one place that brings in the Windows API: the toolchain's headers on
// Windows, our own Linux implementation (compat/) elsewhere.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <winioctl.h>
#include <winternl.h>
#else
#include "compat/win32.h"
#endif
