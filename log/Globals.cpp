// The three global sinks, in one translation unit so that they are built in
// this order before the entry point and destroyed in reverse after it.
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"

ConsoleHandler g_console;
LogFile g_logFile;
LogDateTime g_logDateTime;
