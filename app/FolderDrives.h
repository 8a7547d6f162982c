// The Linux build's own front: sticks named as folders on the command line,
// or found mounted, become the run's removable drives.
#pragma once

#include <string>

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
// and in the run log; says so when no stick was found.
void AnnounceFolderDrives();
