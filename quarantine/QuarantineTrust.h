// Whether a folder of the quarantine may be trusted. The quarantine lies in
// the machine's common application data, where every local user may make
// folders and owns what they make: a folder made there before the cleaner's
// would let its maker read the files a clean copies out of every profile, or
// plant a manifest that chooses what a give-back writes where. Only a folder
// owned by Administrators, SYSTEM or the user this process runs as is used.
#pragma once

#include <string>

// True when `folder` is a folder (not a link or junction) whose owner is
// BUILTIN\Administrators (S-1-5-32-544), SYSTEM (S-1-5-18) or this process's
// token user. Otherwise false, and `why` says what it is instead ("owned by
// S-1-5-21-...", "a link", "not there", ...). A trailing backslash is
// allowed.
bool QuarantineFolderTrusted(const std::wstring& folder, std::wstring* why);

// The folders a quarantine path goes through below the common application
// data: <root>'s parent (DrovikCleaner\), <root> (Quarantine\) and, when
// `run` is not empty, <root><run>\. Each one that exists must be trusted; one
// that is not there holds nothing to read and passes (the keeping side makes
// it, then checks it with QuarantineFolderTrusted). False at the first folder
// not trusted: `folder` names it, `why` says why.
bool QuarantineChainTrusted(const std::wstring& root, const std::wstring& run, std::wstring* folder,
                            std::wstring* why);
