// The whole user-visible run between the log's "Begin" and "End" lines: the
// version check, banner and report, options, lock, detection, the removal
// question, cleaning, the verdict, and the exit code.
#pragma once

#include <memory>

#include "cleaner/Cleaner.h"

// Makes the run's cleaner; one that is also an ICustomArgumentParser judges
// the free arguments.
using CleanerFactory = std::unique_ptr<IUsermodeCleaner> (*)();

int RunSequence(int argc, wchar_t** argv, CleanerFactory makeCleaner);
// The run with the JS/Drovik cleaner.
int RunCleaner(int argc, wchar_t** argv);
