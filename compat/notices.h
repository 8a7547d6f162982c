// What the Linux layer must tell the program's user that Win32 has no way to
// say: a drive whose file system keeps no DOS attributes, where hidden items
// cannot be seen or made visible.
#pragma once

#include <string>

namespace wincompat {

// Receives each notice once, as the text of a run log WARNING line. A notice
// is handed over at the end of the attribute or search call that met it, never
// from inside a file open, so the sink may write the run log. Null drops them.
using NoticeSink = void (*)(const std::wstring& text);
void SetNoticeSink(NoticeSink sink);

}  // namespace wincompat
