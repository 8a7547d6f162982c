// Names and paths compared as Windows compares them: ordinal, letter case
// ignored by the system's own upcase table, so "C:\USERS\JOSÉ" and
// "C:\users\José" are one folder. The one place of the product where a
// name's letter case is folded.
#pragma once

#include <string>

// Whether two names (or two whole paths) are one for Windows.
bool SameName(const std::wstring& a, const std::wstring& b);
// A text that is the same for every spelling SameName takes for one: for
// sets and maps of names.
std::wstring FoldedName(const std::wstring& text);

// The path made whole, as Windows resolves it: "\\?\" dropped, made full
// (doubled and trailing separators, "." and "..", trailing dots and spaces),
// then each existing name spelled as its folder holds it (8.3 short names
// lengthened, letter case). What does not exist stays as written below the
// deepest part that does. No trailing backslash but a drive root's; empty
// when the text names no path on a drive letter.
std::wstring WholePath(const std::wstring& path);

// Whether `path` is `folder` or lies inside it, both whole paths, name by name.
bool IsSameOrInside(const std::wstring& path, const std::wstring& folder);
