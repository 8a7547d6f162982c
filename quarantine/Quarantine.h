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
// A manifest names a kept file where it belongs in the terms of the Windows
// whose quarantine holds it: an offline Windows' own letters (C:\...) for
// one the Windows program cleans (F:\ to it), else the path as it is. False
// for a path that is no part of that Windows; and back again.
bool KeptPathOf(const std::wstring& path, std::wstring* kept);
bool PathOfKept(const std::wstring& kept, std::wstring* path);

// Keeping
#include <map>
#include <memory>
#include <vector>

// Makes a folder that only Administrators and SYSTEM may open, and that
// passes that on to what is made in it. An existing folder is taken when it
// is a plain folder (not a link). Sets the last error on failure.
bool CreateAdministratorsOnlyDirectory(const std::wstring& path);
// The same, but only a folder made now: anything at the name (a folder, a
// file, a link) fails with ERROR_ALREADY_EXISTS and is left as it is.
bool MakeNewAdministratorsOnlyDirectory(const std::wstring& path);

namespace held {
class HeldWay;
}

// A file the caller opened as itself (GENERIC_READ, FILE_WRITE_ATTRIBUTES and
// DELETE, shared for reading alone) and read whole through that handle: kept
// from those bytes and deleted through the same handle, never opened again
// by its path.
struct OpenedFile {
    OpenedFile() = default;
    ~OpenedFile() {
        if (handle) CloseHandle(handle);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    HANDLE handle = nullptr;
    BY_HANDLE_FILE_INFORMATION info{};  // as the handle told it once open
    std::vector<unsigned char> bytes;    // the whole file
};

// Keeps files in one run's folder of the quarantine, before the clean
// deletes them.
class QuarantineKeeper {
public:
    // `root` as QuarantineRoot() gives it (empty: nothing can be kept); `run`
    // the run's timestamp, the name of its folder.
    QuarantineKeeper(std::wstring root, std::wstring run);
    ~QuarantineKeeper();
    QuarantineKeeper(const QuarantineKeeper&) = delete;
    QuarantineKeeper& operator=(const QuarantineKeeper&) = delete;

    // True when the file's bytes are in the quarantine: kept now ("Kept in
    // quarantine: " line), or already by an entry with the same path, size
    // and SHA-1 (a run cut short between keeping and deleting). False, with
    // an ERROR line naming the file, when they could not be kept: the caller
    // must then leave the file in place. What Keep kept is durable (the copy
    // and its manifest line flushed) when it returns.
    bool Keep(const std::wstring& path, KeptKind kind);
    // The same, as one of a batch: the copy and its manifest line are written
    // ("Kept in quarantine: " at once, so the log keeps its order) but made
    // durable only by the next Flush, and nothing may delete the file before.
    // `volume`, when given, is the serial of the file's volume (read once per
    // drive by the caller).
    // `opened`, when given, is the file at `path` as the caller holds it: its
    // bytes are the copy's, and nothing is opened by the path.
    bool KeepInBatch(const std::wstring& path, KeptKind kind, const DWORD* volume = nullptr,
                     const OpenedFile* opened = nullptr);
    // Makes every file kept in the batch durable: each copy flushed, then
    // their manifest lines written together and flushed once. A file whose
    // copy or line cannot be made durable is named (KWTQK01), its copy goes,
    // and TakeNotKept tells it. False when one could not be kept.
    bool Flush();
    bool HasUnflushed() const { return !staged_.empty(); }
    // Whether Flush found `path` could not be kept after all (asked once: the
    // answer is forgotten).
    bool TakeNotKept(const std::wstring& path);
    // Removes the run folders that are more than `days` days old both by
    // their name (against `now`, seconds since 1601, local time) and by
    // their last "seen" line (against `utcNow`), with a log line each; never
    // one whose name or "seen" lies ahead of now. A run folder with no
    // "seen" line gets one of `utcNow` and stays: a clock that was wrong
    // when it was named cannot make it old.
    void PurgeOlderThan(int days, int64_t now, const FILETIME& utcNow);
    void PurgeOlderThan(int days, int64_t now);  // with the system's UTC time
    // Whether a durable entry (kept now or by an earlier run) stands for
    // `path` with these bytes. A file kept in a batch not yet flushed has none.
    bool HoldsKept(const std::wstring& path, uint64_t size, const std::wstring& sha1) const;
    // The file kept by this run with these bytes is deleted: its entry is no
    // longer held in memory (the manifest keeps it), so a long clean or a
    // watch holds only what is still to be deleted.
    void ForgetDeleted(const std::wstring& path, uint64_t size, const std::wstring& sha1);
    // Whether an entry kept (now or by an earlier run) came from a file
    // directly in `folder` (no trailing backslash) that `accept` takes, its
    // path folded. Worm shortcuts aside: the index keeps no path of theirs.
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
    // An entry as the check before a delete needs it: the path only as a
    // digest of its folded spelling, the SHA-1 as bytes.
    struct Entry {
        uint64_t pathKey;
        uint32_t run;  // index in runs_, or kThisRun
        uint32_t number;
        uint64_t size;
        uint8_t sha1[20];
    };
    static constexpr uint32_t kThisRun = 0xFFFFFFFFu;
    struct Staged {
        Entry entry;
        HANDLE bin;
        std::wstring path, binPath;
        std::string line;
        bool said;            // its "Kept in quarantine: " line is written
        uint64_t hostFolder;  // a script host copy's folder key, else 0
        KeptKind kind;
    };
    bool Stage(const std::wstring& path, KeptKind kind, const DWORD* volume, bool sayNow, bool* already,
               const OpenedFile* opened = nullptr);
    bool Refuse(const std::wstring& path, const wchar_t* why, DWORD error);
    void LoadIndex();
    bool EntryStands(const Entry& entry) const;  // its .bin holds the recorded bytes
    bool MakeRunFolder();
    bool MakeChainFolder(std::wstring* folder);  // made, or found trusted, or the one made in its place
    bool Trusted(const std::wstring& folder);  // QuarantineFolderTrusted, with one ERROR line for the run
    bool AppendToManifest(const std::string& lines);
    bool MarkSeen(const std::wstring& run, const FILETIME& when);  // a "seen" line in that run's manifest
    void SayKept(const Staged& staged);
    const std::wstring& RunName(const Entry& entry) const { return entry.run == kThisRun ? run_ : runs_[entry.run]; }

    std::wstring root_, run_;
    HANDLE manifest_ = INVALID_HANDLE_VALUE;  // this run's, made new and held for the run
    // The run's folder and those above it, held for the run: each copy is
    // made by its name in the folder's handle (none when it cannot be held).
    std::unique_ptr<held::HeldWay> runFolder_;
    bool indexed_ = false;
    bool runFolderMade_ = false;
    bool manifestTorn_ = false;  // a failed write may have left a line without its end
    bool untrustedSaid_ = false;
    unsigned next_ = 1;
    std::vector<std::wstring> runs_;  // earlier runs that have entries
    std::vector<Entry> earlier_;      // their entries, by pathKey
    std::vector<Entry> pending_;      // this run's durable entries not yet deleted
    std::vector<Staged> staged_;      // this run's copies not yet durable
    std::vector<uint64_t> hostCopyFolders_;  // keys of the folders script host copies were kept from
    std::vector<std::wstring> namedPaths_;   // folded paths of the kept files that are not worm shortcuts (few)
    std::vector<std::wstring> notKeptAtFlush_;
    int keptNow_ = 0;
    int notKept_ = 0;
};

// Local time now, in the seconds of ParseRunTimestamp.
int64_t LocalSecondsNow();
