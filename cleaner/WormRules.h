// The worm's names and shapes, in one place: the folder it hides the user's
// items and its script in, the numbered script folder, the script's name,
// its fake Startup entry, the markers of its shortcuts, and the paths these
// give. Nothing here opens a file: the checks that do (Shortcuts,
// DriveSweep, StartupCleaner, WormProcessStopper, ProfileDirectories) ask here
// what the worm's names look like. A new name or shape of the worm goes here.
#pragma once

#include <cstddef>
#include <string>

// The folder in a drive's root the worm moves the user's items into, spelled
// as the worm spells it.
extern const wchar_t kTrashesName[];  // ".Trashes"
constexpr size_t kTrashesNameLength = 8;
// A drive root as the sweep spells it: a letter, a colon and a backslash.
constexpr size_t kDriveRootLength = 3;
// The fake Startup entry's file name.
extern const wchar_t kStartupEntryName[];  // "Windows Explorer.lnk"

// The drive's .Trashes, without a trailing backslash ("E:\.Trashes" for "E:\").
std::wstring TrashesOf(const std::wstring& root);
// Where the worm hides the item `below` (a path below the drive's root):
// "E:\.Trashes\<below>". An empty `below` gives .Trashes with its backslash.
std::wstring TrashesPathOf(const std::wstring& root, const std::wstring& below);
// Where a path of .Trashes (below its backslash) goes back to: "E:\a\b" for
// "E:\.Trashes\a\b". `hidden` must lie inside the drive's .Trashes.
std::wstring ItemPathOf(const std::wstring& root, const std::wstring& hidden);
// The drive root a path of a drive starts with ("E:\").
std::wstring DriveRootOf(const std::wstring& path);
// Whether `path` (starting with its drive root, such as E:\) is the drive's
// .Trashes or lies inside it, its letters compared as Win32 compares ASCII
// names.
bool IsInTrashes(const std::wstring& path);
// Whether a path relative to a drive's root lies in .Trashes, spelled as the
// worm spells it (".Trashes\...", as its shortcut names its script).
bool StartsInTrashes(const std::wstring& relative);

// The ".Trashes\NNN\" folder (with its backslash) that `path` names or lies
// in, when NNN is three digits; empty otherwise. `path` starts with its
// drive root, such as E:\.
std::wstring NumberedScriptFolder(const std::wstring& path);
// The worm's script name: letters, digits and '_', then ".js" (a user's
// "data.json" or "app.jsx" is not one).
bool IsWormScriptName(const std::wstring& name);
// A worm script's path as the quarantine's keeper spells a kept path, its
// letters folded (FoldedName: upper case on Windows): the name is judged with
// its ".js" in either case.
bool IsKeptWormScript(const std::wstring& foldedPath);
// A worm script on a drive: a worm script name in a numbered script folder,
// "X:\.Trashes\NNN\name.js", anywhere at the end of `path`.
bool IsWormScript(const std::wstring& path);

// For a worm shortcut, the hidden item it stands in for and where it goes
// back to; false when the name has no extension.
bool ShortcutItemPaths(const std::wstring& lnkPath, std::wstring& hiddenPath, std::wstring& targetPath);

// How much of a shortcut is searched for the markers: the worm's arguments
// name the hidden item before the icon location, so a long name pushes
// "shell32.dll" far back; the whole head holds the item-ID list, link info
// and strings of any link the worm writes.
constexpr size_t kWormShortcutHeadLimit = 64 * 1024;
// Whether the first `length` bytes of a file are the head of a worm
// shortcut: a shell link that names cmd.exe, wscript.exe, .Trashes and
// shell32.dll.
bool IsWormShortcutHead(const unsigned char* head, size_t length);

// The first offset of the n-byte pattern in buffer[0, length), or -1; a
// pattern byte '?' matches any byte, an ASCII letter either case unless
// `foldCase` is false.
int FindBytePattern(const unsigned char* pattern, size_t n, const unsigned char* buffer, size_t length,
                    bool foldCase = true);
int MatchBytePatternAt(const unsigned char* data, size_t length, const unsigned char* pattern, size_t n,
                       bool foldCase = true);
