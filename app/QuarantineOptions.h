// The runs of /quarantine and /giveback: the quarantine listed, kept files given back.
// Nothing is detected or cleaned.
#pragma once

#include "app/Options.h"
#include "quarantine/Quarantine.h"

struct QuarantineRunResult {
    int exitCode;
    const wchar_t* verdict;  // the summary line's word
};

QuarantineRunResult RunQuarantineOptions(const RunOptions& options);

// Whether a kept file (of any kind: a rule judged each the worm's) may come
// back: yes in forced mode; no in silent mode and with output redirected (an
// unattended run never brings the worm back); otherwise the message box asks.
bool ConfirmWormFileGiveBack(const KeptRecord& record);
