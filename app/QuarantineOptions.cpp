/*
 * Carries out the give-back requests and the listing, and folds their results into one exit code
 * and verdict word. The quarantine root is found first, since both need it. RunQuarantineOptions
 * hands ConfirmWormFileGiveBack to GiveBack as the callback that decides about a kept file.
 */
#include "app/QuarantineOptions.h"

#include "app/ExitCodes.h"
#include "quarantine/QuarantineGiveBack.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"

bool ConfirmWormFileGiveBack(const KeptRecord& record) {
    const std::wstring title = L"Give back a file of the worm?";
    const std::wstring text = record.path + L" was removed as " + KeptKindAsJudged(record.kind) + L". Bring it back?";
    // Forced is tested before silent, so with both set the answer is yes.
    if (g_console.forced) return true;
    if (g_console.silent) return false;
    // Unlike the run's other questions, a redirected run answers this one no.
    if (g_console.redirected) {
        g_console << title << L"\r\n" << text << L" [NO]" << L"\r\n";
        return false;
    }
    return g_console.ShowMessageBox(title, text, MessageBoxButtons::YesNo, MessageBoxSeverity::Warning);
}

QuarantineRunResult RunQuarantineOptions(const RunOptions& options) {
    const std::wstring root = QuarantineRoot();
    if (root.empty()) {
        g_console << ConsoleColor(12) << L"The quarantine folder cannot be named." << ConsoleColor(7) << L"\r\n";
        LogLine(L"ERROR: ", L"The quarantine folder cannot be named.");
        return {ExitNotCleaned, L"quarantine_unavailable"};
    }
    QuarantineRunResult result{ExitOk, L"quarantine_listed"};
    if (!options.giveBack.empty()) {
        bool unknown = false;
        int given = 0, refused = 0;
        for (const GiveBackRequest& request : options.giveBack) {
            GiveBackOutcome outcome = GiveBack(root, request, ConfirmWormFileGiveBack);
            unknown = unknown || outcome.unknownRun || outcome.unknownEntry;
            given += outcome.given;
            refused += outcome.refused;
        }
        // One result stands for the whole batch: two files given and one refused end as
        // not_given_back, and a single unknown run or entry makes it usage.
        result = unknown     ? QuarantineRunResult{ExitUsage, L"usage"}
                 : refused   ? QuarantineRunResult{ExitNotCleaned, L"not_given_back"}
                 : given     ? QuarantineRunResult{ExitOk, L"given_back"}
                             : QuarantineRunResult{ExitNotInfected, L"nothing_to_give_back"};
    }
    // The listing runs whatever the give-backs came to, but its failure replaces only an ExitOk
    // result.
    if (options.listQuarantine && ListQuarantine(root) < 0 && result.exitCode == ExitOk)
        result = {ExitNotCleaned, L"quarantine_unavailable"};
    return result;
}
