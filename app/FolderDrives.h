// The Linux build's own front: sticks named as folders on the command line,
// or found mounted, become the run's removable drives.
#pragma once

#include <string>

#include "platform/Win32.h"

// The Linux rule for a command-line argument (options start with '/' there,
// as absolute folders do): a known option word is an option; any other
// argument that starts with '/' is a folder when it holds a second '/' or
// names an existing directory; one that starts with '-' is an option; every
// other argument is a folder.
bool IsFolderArgument(const std::wstring& argument, bool (*isDirectory)(const std::wstring&));

// The Linux program's wide main: reads the folders, maps the drives and runs
// the cleaner with the options that remain.
int RunFromLinux(int argc, wchar_t** argv);

// Names each drive the Linux front mapped beside its folder, on the console
// and in the run log. When no stick was named or found, says so and returns
// false (the run cleans nothing) unless `watching`: the watch waits for one.
bool AnnounceFolderDrives(bool watching);

// The watch's source of drives when the sticks were found mounted (none
// named, no mapping): libmount's monitor of the mount table. False when the
// run's drives were named (they are all it watches) or the table cannot be
// watched (said in the log).
bool StartMountWatch();
// Waits up to `milliseconds`, or until the mount table changes. (A key wait
// on the console ends on such a change too.)
void WaitForMounts(DWORD milliseconds);
// When the mount table changed (or the watch has just begun): the sticks
// mounted since are mapped at free letters and named, those unmounted give
// their letters up. True when any drive came or went.
bool RemapFoundSticks();
// Whether the run had a drive at any time: one named or mapped, or a stick
// found mounted at the start or during the watch.
bool AnyStickMapped();
