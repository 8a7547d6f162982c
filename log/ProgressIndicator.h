// A one-row status display for a long operation: the caption at the left,
// the status at the right edge, redrawn in place while output goes on below.
#pragma once

#include <string>

#include "log/ConsoleHandler.h"

class ProgressIndicator {
public:
    ProgressIndicator(ConsoleHandler& console, const std::wstring& caption);
    ProgressIndicator(const ProgressIndicator&) = delete;
    ProgressIndicator& operator=(const ProgressIndicator&) = delete;

    void SetPercent(int32_t percent);
    void Done();
    void Fail();

private:
    // statusAttribute 0 keeps the console's current attribute.
    void Redraw(const std::wstring& status, uint16_t statusAttribute);

    ConsoleHandler* console_;
    ConsoleLine line_;
    std::wstring caption_;
};
