// The whole user-visible run between the log's "Begin" and "End" lines.
#pragma once

int RunCleaner(int argc, wchar_t** argv);
