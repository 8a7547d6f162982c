/*
 * Shows the progress of an operation in one reserved console row, redrawing caption and status on
 * every change.
 */
#include "log/ProgressIndicator.h"

#include <cwchar>

ProgressIndicator::ProgressIndicator(ConsoleHandler& console, const std::wstring& caption)
    : console_(&console), line_(console.ReserveLine()), caption_(caption) {
    // Redirected output cannot go back to a row: the caption is all it shows.
    if (console_->redirected) console_->WriteText(caption_);
}

void ProgressIndicator::SetPercent(int32_t percent) {
    wchar_t status[128];
    swprintf(status, 128, L" [%d%%] ", int(percent));
    Redraw(status, 0);
}

void ProgressIndicator::Done() { Redraw(L" [Done] ", 10); }

void ProgressIndicator::Fail() { Redraw(L" [Error] ", 12); }

// The row is cleared first so that a shorter status leaves nothing of a longer one. The copy file
// cannot be redrawn, so each update becomes another line there.
void ProgressIndicator::Redraw(const std::wstring& status, uint16_t statusAttribute) {
    line_.Fill(L' ');
    line_.WriteLeft(caption_);
    if (statusAttribute != 0) console_->attribute = statusAttribute;
    line_.WriteRight(status);
    if (statusAttribute != 0) console_->attribute = 7;
    if (console_->copyFile.isOpen) console_->copyFile.Print(L"\r\n");
}
