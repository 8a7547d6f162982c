// The manifest: what each file a run kept was, and what became of it; the
// one reader of it, and the rule of a run folder's name. A run keeps its
// files in a folder of its own, <root>\<run timestamp>\, each as "<n>.bin"
// beside "manifest.txt". A run
// whose timestamp names a folder already there (a clock that starts at the
// same second at every boot, the same process id) takes the first free
// "<run timestamp>.<k>", k = 2, 3, ...
//
// manifest.txt is UTF-8 text, one record a line, lines ending "\r\n". A line
// starting with '#' is a comment. Fields are separated by one tab:
//   kept      <n> <kind> <size> <sha1> <attributes> <created> <accessed> <written> [<volume>] <path>
//   returned  <n> <time>
//   seen      <time>
// A "seen" line is written by a later clean: the first that finds none, and
// each that lets a file it deletes rest on an entry of that run. A run
// folder's age counts from the last one (see PurgeOlderThan).
// <kind> is one of worm-shortcut, worm-script, script-host-copy,
// worm-folder-file, startup-entry; <sha1> 40 lower-case hex digits;
// <attributes> 8 hex digits; <volume>, the serial number of the volume the
// file was kept from, 8 hex digits (lines written before it have none); times UTC as 2026-12-16T15:47:24.1234567Z
// (exact to the file system's 100 ns). <path> is the original Win32 path, last
// so it may hold anything: '%', DEL and characters below U+0020 are written
// as %XX, a lone UTF-16 surrogate as %uXXXX.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Win32.h"

// A new kind is one more value here and one more row in the table of
// QuarantineManifest.cpp (its name in the manifest and in /giveback:, and
// what the give-back's question calls it); the build fails until both agree.
enum class KeptKind { WormShortcut, WormScript, ScriptHostCopy, WormFolderFile, StartupEntry };
constexpr int kKeptKindCount = int(KeptKind::StartupEntry) + 1;

const wchar_t* KeptKindName(KeptKind kind);
bool ParseKeptKind(const std::wstring& name, KeptKind* kind);
// What the clean took a file of that kind for ("the worm's shortcut").
const wchar_t* KeptKindAsJudged(KeptKind kind);

struct KeptRecord {
    unsigned number = 0;  // the file is "<number>.bin"
    KeptKind kind = KeptKind::WormShortcut;
    uint64_t size = 0;
    std::wstring sha1;  // lower-case hex
    DWORD attributes = 0;
    FILETIME created{}, accessed{}, written{};
    bool volumeKnown = false;
    DWORD volume = 0;  // serial number of the volume `path` lay on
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
std::string FormatSeenLine(const FILETIME& when);
bool ParseSeenLine(const std::string& line, FILETIME* when);

std::string FormatFileTime(const FILETIME& time);
bool ParseFileTime(const std::string& text, FILETIME* time);

constexpr const wchar_t* kManifestName = L"manifest.txt";
// The first line of every manifest, "\r\n" included.
extern const char* const kManifestHeader;

// Whether `name` is a run folder's name, as a run makes it:
// "yyyymmdd.hhmmss.<pid>" (a process id of 1 to 10 digits), with or without
// the ".<k>" (k = 2, 3, ..., no leading zero, at most 10 digits) that tells
// apart runs of the same timestamp; digits and dots only, so never a path.
// The one rule of the listing, the give-back, the keeping and the purge.
bool IsQuarantineRunName(const std::wstring& name);
// The run timestamp's local time in seconds since 1601 (the suffix aside);
// false when the name is not a run folder's or names no date.
bool ParseRunTimestamp(const std::wstring& name, int64_t* seconds);

// The largest manifest read. A run writes one line for each file it keeps,
// with no limit of its own, and every line a run wrote must come back to the
// give-back: 1 GiB holds millions of lines. Its lines are read as they come,
// so only what they say is held, never the whole text.
constexpr uint64_t kManifestSizeLimit = 1ull << 30;

// The whole of a plain file (not a folder, not a link) of at most
// kManifestSizeLimit bytes; false, with the last error set, when it cannot
// be read or is larger.
bool ReadManifestFile(const std::wstring& path, std::string* text);
// Each whole line of such a file ("\r\n" taken off), in order; a last line
// without its "\r\n" (cut short by a kill) is not one. False as above.
bool ReadManifestLines(const std::wstring& path, const std::function<void(const std::string&)>& line);

// What a manifest says. Only lines that end with "\r\n" and parse count
// (a line cut short by a kill has none); the first kept line of a number
// stands and a later one of that number is passed over; a returned line
// gives back its number wherever it stands.
struct ManifestEntry {
    KeptRecord record;
    bool returned = false;
};
struct Manifest {
    std::vector<ManifestEntry> entries;  // in the order of their kept lines
    std::vector<FILETIME> seen;          // every seen line's time, in order
};
Manifest ParseManifest(const std::string& text);
// ReadManifestLines, read as ParseManifest reads.
bool ReadManifest(const std::wstring& path, Manifest* manifest);
