// Where the clean keeps every file it deletes: a run keeps its files in a
// folder of its own, <root>\<run timestamp>\, each as "<n>.bin" beside
// "manifest.txt" (QuarantineManifest.h says what its lines hold).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Win32.h"
#include "quarantine/QuarantineManifest.h"

// The serial number of the volume whose drive letter `path` ("X:\..." or
// "\\?\X:\...") starts with; false when it cannot be read.
bool VolumeSerialOf(const std::wstring& path, DWORD* serial);

// <common application data>\DrovikCleaner\Quarantine\ (with the trailing
// backslash), or empty when the system cannot name that folder. On the
// Linux build with no drive C: (QuarantineIsUsersOwn), the running user's
// own $XDG_DATA_HOME/DrovikCleaner/Quarantine/ (~/.local/share/...).
std::wstring QuarantineRoot();
// Whether the quarantine is the running user's own (the Linux build's, with
// no drive C:), not the machine's shared one: its folders are then trusted
// only when that user owns them.
bool QuarantineIsUsersOwn();

// Keeping
#include <map>
#include <vector>

// Makes a folder that only Administrators and SYSTEM may open, and that
// passes that on to what is made in it. An existing folder is taken when it
// is a plain folder (not a link). Sets the last error on failure.
bool CreateAdministratorsOnlyDirectory(const std::wstring& path);
// The same, but only a folder made now: anything at the name (a folder, a
// file, a link) fails with ERROR_ALREADY_EXISTS and is left as it is.
bool MakeNewAdministratorsOnlyDirectory(const std::wstring& path);

// Keeps files in one run's folder of the quarantine, before the clean
// deletes them.
class QuarantineKeeper {
public:
    // `root` as QuarantineRoot() gives it (empty: nothing can be kept); `run`
    // the run's timestamp, the name of its folder.
    QuarantineKeeper(std::wstring root, std::wstring run) : root_(std::move(root)), run_(std::move(run)) {}
    ~QuarantineKeeper();
    QuarantineKeeper(const QuarantineKeeper&) = delete;
    QuarantineKeeper& operator=(const QuarantineKeeper&) = delete;

    // True when the file's bytes are in the quarantine: kept now ("Kept in
    // quarantine: " line), or already by an entry with the same path, size
    // and SHA-1 (a run cut short between keeping and deleting). False, with
    // an ERROR line naming the file, when they could not be kept: the caller
    // must then leave the file in place.
    bool Keep(const std::wstring& path, KeptKind kind);
    // Removes the run folders that are more than `days` days old both by
    // their name (against `now`, seconds since 1601, local time) and by
    // their last "seen" line (against `utcNow`), with a log line each; never
    // one whose name or "seen" lies ahead of now. A run folder with no
    // "seen" line gets one of `utcNow` and stays: a clock that was wrong
    // when it was named cannot make it old.
    void PurgeOlderThan(int days, int64_t now, const FILETIME& utcNow);
    void PurgeOlderThan(int days, int64_t now);  // with the system's UTC time
    // Whether an entry kept (now or by an earlier run) stands for `path`
    // with these bytes.
    bool HoldsKept(const std::wstring& path, uint64_t size, const std::wstring& sha1) const;
    // Whether an entry kept (now or by an earlier run) came from a file
    // directly in `folder` (no trailing backslash) that `accept` takes.
    bool KeptFromFolder(const std::wstring& folder, bool (*accept)(const std::wstring& path));
    // Whether a script host copy that lay directly in `folder` was kept (now
    // or by an earlier run that was cut short before the folder went).
    bool HoldsScriptHostCopyFrom(const std::wstring& folder);

    // The run's folder name: the timestamp, or the timestamp with its
    // suffix once the folder is made.
    const std::wstring& run() const { return run_; }
    // The quarantine's folder this run keeps in: the root, or the folder
    // made in its parent's place when a planted one could not be moved aside.
    const std::wstring& root() const { return root_; }
    int keptNow() const { return keptNow_; }
    int notKept() const { return notKept_; }

private:
    struct Entry {
        std::wstring run;
        unsigned number;
        uint64_t size;
        std::wstring sha1;
        KeptKind kind;
    };
    bool Refuse(const std::wstring& path, const wchar_t* why, DWORD error);
    void LoadIndex();
    bool EntryStands(const Entry& entry) const;  // its .bin holds the recorded bytes
    bool MakeRunFolder();
    bool MakeChainFolder(std::wstring* folder);  // made, or found trusted, or the one made in its place
    bool Trusted(const std::wstring& folder);  // QuarantineFolderTrusted, with one ERROR line for the run
    bool AppendToManifest(const std::string& line);
    bool MarkSeen(const std::wstring& run, const FILETIME& when);  // a "seen" line in that run's manifest

    std::wstring root_, run_;
    HANDLE manifest_ = INVALID_HANDLE_VALUE;  // this run's, made new and held for the run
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
