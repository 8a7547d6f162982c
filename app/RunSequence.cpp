#include "app/RunSequence.h"

#include "app/ExitCodes.h"

// The run itself arrives with the cleaner; until then a run does nothing.
int RunCleaner(int, wchar_t**) { return ExitOk; }
