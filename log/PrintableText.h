// One form of a text for every place it is shown (console, standard output,
// run log, event): no name can end a line, start one or steer a terminal.
#pragma once

#include <cstdint>
#include <string>

// C0 controls, DEL, C1 controls (U+0085 among them), U+2028 and U+2029 as
// \xHH (\uHHHH above 0xFF); a surrogate without its pair as \uHHHH, except a
// byte the Linux layer kept from a name that is not UTF-8 (U+DC80..U+DCFF),
// which is that byte as \xHH. NUL stays: it ends no line, and a name cannot
// hold one.
std::wstring PrintableText(const std::wstring& text);

// What a sink writes of a piece of text: a line break written on its own is
// the sink's own and stays; any other piece as PrintableText.
inline std::wstring SinkText(const std::wstring& text) {
    return text == L"\r\n" ? text : PrintableText(text);
}

// The text as UTF-8, the form redirected standard output takes everywhere;
// a surrogate without its pair becomes U+FFFD.
std::string OutputUtf8(const std::wstring& text);
