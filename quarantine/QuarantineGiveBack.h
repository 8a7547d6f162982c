// Listing the quarantine and giving back what a clean kept there. The run
// folder and the entry come from the command line: a run is named only by a
// folder directly below the quarantine root with the run timestamp's shape,
// and an entry by its number or its kind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quarantine/Quarantine.h"

enum class EntryState { Kept, GivenBack, Damaged };

struct QuarantineEntry {
    KeptRecord record;
    EntryState state = EntryState::Kept;
    std::wstring damage;  // why a damaged entry is: "<n>.bin missing", "size differs", "SHA-1 differs"
};

// The run folders directly below `root`, in name order (oldest first).
// Links and names of another shape are passed over. A root that is not
// there holds none; one that cannot be listed sets `error`.
std::vector<std::wstring> QuarantineRuns(const std::wstring& root, DWORD* error = nullptr);

// The entries a run's manifest names, in its order, each with its state.
// Only lines that end with "\r\n" and parse count; the first kept line of a
// number stands. False when the run folder or its manifest cannot be read.
bool ReadQuarantineRun(const std::wstring& root, const std::wstring& run, std::vector<QuarantineEntry>* entries);

// "<run>:<n>" (one entry) or "<run>:<kind>" (every kept entry of that kind),
// each with ":<folder>" after it to give back into that folder ("E:\Moved")
// under the file's own name instead of at its original path. `run` is a run
// folder's name (IsQuarantineRunName). Read once, from the command line.
struct GiveBackRequest {
    std::wstring text;  // as given after "/giveback:"
    std::wstring run;
    unsigned number = 0;  // 0: by kind
    KeptKind kind = KeptKind::WormShortcut;
    std::wstring folder;  // "X:\..." without a trailing backslash; empty: the original path
};
bool ParseGiveBackRequest(const std::wstring& text, GiveBackRequest* request);

// Asked before a file the clean judged the worm's comes back; true brings
// it back.
using WormFileConfirm = std::function<bool(const KeptRecord& record)>;

struct GiveBackOutcome {
    bool unknownRun = false;    // no such run folder
    bool unknownEntry = false;  // the run's manifest names no such number
    int given = 0;              // back at the original path
    int refused = 0;            // chosen, and still kept (or damaged)
};

// Gives back what the request chooses; nothing, counted as refused, when
// a folder of the quarantine on the way is not trusted
// (QuarantineChainTrusted). The folders from the drive's root down are held
// open as themselves (a link on the way refuses the entry) while the file
// comes back under a temporary name in its folder and is renamed into place
// only when whole, never over anything; then the manifest gets its
// "returned" line and the .bin goes. An entry whose manifest line names its
// volume comes back to its original path only while that drive holds that
// volume. Writes a console line and a log line for each file given back
// or refused.
GiveBackOutcome GiveBack(const std::wstring& root, const GiveBackRequest& request, const WormFileConfirm& confirm);

// Writes every run and entry with its state to the console and the log;
// returns the number of runs listed, or -1 when the quarantine cannot be
// listed or a folder of it is not trusted (an ERROR line says why; an
// untrusted run is passed over, the others are listed).
int ListQuarantine(const std::wstring& root);
