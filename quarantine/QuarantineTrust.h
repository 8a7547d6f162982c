// Whether a folder of the quarantine may be trusted. The quarantine lies in
// the machine's common application data, where every local user may make
// folders and owns what they make: a folder made there before the cleaner's
// would let its maker read the files a clean copies out of every profile, or
// plant a manifest that chooses what a give-back writes where. The worm runs
// as the logged-on user, and on a home PC the technician elevates as that
// same user: an administrator's run trusts only what that user cannot have
// made or cannot write in.
#pragma once

#include <string>

#include "platform/Win32.h"

// The rule, apart from where owner, DACL and token come from. An
// administrator's run trusts an owner of Administrators (S-1-5-32-544) or
// SYSTEM (S-1-5-18); any other run also its own user (`tokenUser`, may be
// null). Then the DACL must let no one else write: every allowed ACE that
// grants a right to change the folder (add or delete what is in it, change
// its attributes, DACL or owner, delete it) names one of the trusted SIDs.
// A missing or null DACL lets everyone in; an ACE of a kind not read here is
// taken for one that does. False with `why` saying what it is instead
// ("owned by S-1-5-21-...", "owned by S-1-5-32-544; S-1-1-0 may write in it").
bool QuarantineDescriptorTrusted(PSID owner, BOOL daclPresent, PACL dacl, PSID tokenUser, bool administrator,
                                 std::wstring* why);

// True when `folder` is a folder (not a link or junction) that
// QuarantineDescriptorTrusted trusts for this process's token. Otherwise
// false, and `why` says what it is instead ("owned by S-1-5-21-...", "a
// link", "not there", ...). A trailing backslash is allowed.
bool QuarantineFolderTrusted(const std::wstring& folder, std::wstring* why);
// The same as a verdict: Unknown when the folder could not be looked at or
// its owner and DACL could not be read, which says nothing of who made it.
enum class FolderTrust { Trusted, Missing, NotTrusted, Unknown };
FolderTrust QuarantineFolderTrust(const std::wstring& folder, std::wstring* why);

// Whether this process counts as an administrator's for the rule; under
// Wine the Wine trust rule holds (platform/WinePolicies.h).
bool QuarantineTokenIsAdministrators();

// The folders a quarantine path goes through below the common application
// data: <root>'s parent (DrovikCleaner\), <root> (Quarantine\) and, when
// `run` is not empty, <root><run>\. Each one that exists must be trusted; one
// that is not there holds nothing to read and passes (the keeping side makes
// it, then checks it with QuarantineFolderTrusted). False at the first folder
// not trusted: `folder` names it, `why` says why.
bool QuarantineChainTrusted(const std::wstring& root, const std::wstring& run, std::wstring* folder,
                            std::wstring* why);
