// Where the clean keeps every file it deletes, and the manifest that says
// what each kept file was. A run keeps its files in a folder of its own,
// <root>\<run timestamp>\, each as "<n>.bin" beside "manifest.txt".
//
// manifest.txt is UTF-8 text, one record a line, lines ending "\r\n". A line
// starting with '#' is a comment. Fields are separated by one tab:
//   kept      <n> <kind> <size> <sha1> <attributes> <created> <accessed> <written> <path>
//   returned  <n> <time>
// <kind> is one of worm-shortcut, worm-script, script-host-copy,
// worm-folder-file, startup-entry; <sha1> 40 lower-case hex digits;
// <attributes> 8 hex digits; times UTC as 2026-12-16T15:47:24.1234567Z
// (exact to the file system's 100 ns). <path> is the original Win32 path, last
// so it may hold anything: '%', DEL and characters below U+0020 are written
// as %XX, a lone UTF-16 surrogate as %uXXXX.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Win32.h"

enum class KeptKind { WormShortcut, WormScript, ScriptHostCopy, WormFolderFile, StartupEntry };

const wchar_t* KeptKindName(KeptKind kind);
bool ParseKeptKind(const std::wstring& name, KeptKind* kind);

struct KeptRecord {
    unsigned number = 0;  // the file is "<number>.bin"
    KeptKind kind = KeptKind::WormShortcut;
    uint64_t size = 0;
    std::wstring sha1;  // lower-case hex
    DWORD attributes = 0;
    FILETIME created{}, accessed{}, written{};
    std::wstring path;
};

// A line of the manifest, "\r\n" included.
std::string FormatKeptLine(const KeptRecord& record);
std::string FormatReturnedLine(unsigned number, const FILETIME& when);
// A line without its line break; false when it is not a well-formed line of
// that type. A torn path cannot be told from a short one: a reader takes only
// lines that end with "\r\n", which the writer puts in the same write.
bool ParseKeptLine(const std::string& line, KeptRecord* record);
bool ParseReturnedLine(const std::string& line, unsigned* number, FILETIME* when);

std::string FormatFileTime(const FILETIME& time);
bool ParseFileTime(const std::string& text, FILETIME* time);

// <common application data>\DrovikCleaner\Quarantine\ (with the trailing
// backslash), or empty when the system cannot name that folder.
std::wstring QuarantineRoot();

constexpr const wchar_t* kManifestName = L"manifest.txt";
