// The shell link (.lnk) format, read from bytes already in memory: the one
// reader of a link's header and fields, for the drive's shortcuts and the
// Startup entries alike. Every read stays within the buffer it is given.
#pragma once

#include <cstddef>
#include <string>

// HeaderSize 76 and the first 15 bytes of the shell link class id.
constexpr size_t kShellLinkPrefixSize = 19;
extern const unsigned char kShellLinkHeaderPrefix[kShellLinkPrefixSize];
constexpr size_t kShellLinkHeaderSize = 76;

// Whether `length` bytes, more than the prefix, start as a shell link.
bool StartsAsShellLink(const unsigned char* data, size_t length);

// A shell link's own fields, read within its bytes: the target (the link
// info's local path, else the target with variables, else the relative
// path), the arguments and the working folder. `read` is false for bytes
// that are no shell link or end inside a field.
struct ShellLinkFields {
    bool read = false;
    std::wstring target;
    std::wstring arguments;
    std::wstring workingFolder;
};
ShellLinkFields ReadShellLinkFields(const unsigned char* data, size_t length);
