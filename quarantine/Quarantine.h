// Where the clean keeps every file it deletes, and the manifest that says
// what each kept file was. A run keeps its files in a folder of its own,
// <root>\<run timestamp>\, each as "<n>.bin" beside "manifest.txt".
//
// manifest.txt is UTF-8 text, one record a line, lines ending "\r\n". A line
// starting with '#' is a comment. Fields are separated by one tab:
//   kept      <n> <kind> <size> <sha1> <attributes> <created> <accessed> <written> [<volume>] <path>
//   returned  <n> <time>
// <kind> is one of worm-shortcut, worm-script, script-host-copy,
// worm-folder-file, startup-entry; <sha1> 40 lower-case hex digits;
// <attributes> 8 hex digits; <volume>, the serial number of the volume the
// file was kept from, 8 hex digits (lines written before it have none); times UTC as 2026-12-16T15:47:24.1234567Z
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
    bool volumeKnown = false;
    DWORD volume = 0;  // serial number of the volume `path` lay on
    std::wstring path;
};

// The serial number of the volume whose drive letter `path` ("X:\..." or
// "\\?\X:\...") starts with; false when it cannot be read.
bool VolumeSerialOf(const std::wstring& path, DWORD* serial);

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
// backslash), or empty when the system cannot name that folder. On the
// Linux build with no drive C: (QuarantineIsUsersOwn), the running user's
// own $XDG_DATA_HOME/DrovikCleaner/Quarantine/ (~/.local/share/...).
std::wstring QuarantineRoot();
// Whether the quarantine is the running user's own (the Linux build's, with
// no drive C:), not the machine's shared one: its folders are then trusted
// only when that user owns them.
bool QuarantineIsUsersOwn();

constexpr const wchar_t* kManifestName = L"manifest.txt";

// Keeping
#include <map>
#include <vector>

// The run timestamp's local time ("yyyymmdd.hhmmss.<pid>") in seconds since
// 1601; false when the name is not one.
bool ParseRunTimestamp(const std::wstring& name, int64_t* seconds);
// The first line of every manifest, "\r\n" included.
extern const char* const kManifestHeader;
// Makes a folder that only Administrators and SYSTEM may open, and that
// passes that on to what is made in it. An existing folder is taken when it
// is a plain folder (not a link). Sets the last error on failure.
bool CreateAdministratorsOnlyDirectory(const std::wstring& path);

// Keeps files in one run's folder of the quarantine, before the clean
// deletes them.
class QuarantineKeeper {
public:
    // `root` as QuarantineRoot() gives it (empty: nothing can be kept); `run`
    // the run's timestamp, the name of its folder.
    QuarantineKeeper(std::wstring root, std::wstring run) : root_(std::move(root)), run_(std::move(run)) {}

    // True when the file's bytes are in the quarantine: kept now ("Kept in
    // quarantine: " line), or already by an entry with the same path, size
    // and SHA-1 (a run cut short between keeping and deleting). False, with
    // an ERROR line naming the file, when they could not be kept: the caller
    // must then leave the file in place.
    bool Keep(const std::wstring& path, KeptKind kind);
    // Removes the run folders whose timestamp lies more than `days` days
    // before `now` (seconds since 1601, local time), with a log line each.
    void PurgeOlderThan(int days, int64_t now);
    // Whether an entry kept (now or by an earlier run) stands for `path`
    // with these bytes.
    bool HoldsKept(const std::wstring& path, uint64_t size, const std::wstring& sha1) const;

    int keptNow() const { return keptNow_; }
    int notKept() const { return notKept_; }

private:
    struct Entry {
        std::wstring run;
        unsigned number;
        uint64_t size;
        std::wstring sha1;
    };
    bool Refuse(const std::wstring& path, const wchar_t* why, DWORD error);
    void LoadIndex();
    bool EntryStands(const Entry& entry) const;  // its .bin holds the recorded bytes
    bool MakeRunFolder();
    bool Trusted(const std::wstring& folder);  // QuarantineFolderTrusted, with one ERROR line for the run
    bool ChainTrusted();                       // the folders of root_ that exist
    bool AppendToManifest(const std::string& line);

    std::wstring root_, run_;
    bool indexed_ = false;
    bool runFolderMade_ = false;
    bool manifestTorn_ = false;  // a failed write may have left a line without its end
    bool untrustedSaid_ = false;
    unsigned next_ = 1;
    std::map<std::wstring, std::vector<Entry>> index_;  // by the path's folded spelling
    int keptNow_ = 0;
    int notKept_ = 0;
};

// Local time now, in the seconds of ParseRunTimestamp.
int64_t LocalSecondsNow();
