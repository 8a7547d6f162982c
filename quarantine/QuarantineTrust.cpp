/*
 * Decides whether a quarantine folder can be relied on, judging by what it is, who owns it and
 * whom its DACL lets change it. The folder entry points go through Check, which takes the host's
 * own answer where there is one and otherwise reads the attributes, then the security descriptor.
 * Owner and DACL go on to QuarantineDescriptorTrusted, which touches no disk.
 * QuarantineChainTrusted repeats Check from the outermost folder inwards. Nothing is cached, so a
 * verdict holds only for the moment of the call.
 */
#include "quarantine/QuarantineTrust.h"

#include <cstring>
#include <vector>

#include "platform/Host.h"
#include "platform/PathServices.h"
#include "platform/WinePolicies.h"
#include "quarantine/Quarantine.h"
#include "platform/Win32.h"

namespace {

// Well-known SIDs in their documented binary layout: revision, count of
// sub-authorities, 6-byte authority (big-endian), sub-authorities.
struct WellKnownSid {
    BYTE revision, count, authority[6];
    // Room for two sub-authorities, though `count` says how many belong to the SID: the second 0
    // of g_system is filler that EqualSid does not compare.
    DWORD sub[2];
};
WellKnownSid g_administrators = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};  // S-1-5-32-544
WellKnownSid g_system = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};            // S-1-5-18

// Builds the usual S-R-A-S... text: bytes 2 to 7 are folded into one number, high byte first, then
// the sub-authorities follow from byte 8. g_administrators comes out as S-1-5-32-544.
std::wstring SidText(PSID sid) {
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
    std::wstring text = L"S-" + std::to_wstring(bytes[0]) + L"-" + std::to_wstring(authority);
    const DWORD* subs = reinterpret_cast<const DWORD*>(bytes + 8);
    for (BYTE i = 0; i < bytes[1]; ++i) text += L"-" + std::to_wstring(subs[i]);
    return text;
}

// The user this process runs as; empty when the token cannot say.
std::vector<BYTE> TokenUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD needed = 0;
    // Called without a buffer only to learn the size; `needed` staying 0 means failure and leads
    // to an empty result.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    std::vector<BYTE> sid;
    if (needed && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        const BYTE* bytes = static_cast<const BYTE*>(user->User.Sid);
        // User.Sid points into `buffer`, which dies on return, so the SID itself is copied: 8
        // fixed bytes and 4 for each sub-authority, 28 bytes for a SID with five.
        sid.assign(bytes, bytes + 8 + 4 * size_t(bytes[1]));
    }
    CloseHandle(token);
    return sid;
}



using Trust = FolderTrust;

// The user's own quarantine (the Linux build with no drive C:) lies in that
// user's data folder: each of its folders must be a real folder that user
// owns, whoever else is an administrator. On Windows the rule below holds.
Trust Check(const std::wstring& folder, std::wstring* why) {
    if (QuarantineIsUsersOwn()) {
        switch (HostUsersOwnFolder(LongPath(WithoutTrailingBackslashes(folder)), why)) {
        case HostOwnFolder::Yes:
            return Trust::Trusted;
        case HostOwnFolder::Missing:
            return Trust::Missing;
        case HostOwnFolder::No:
            return Trust::NotTrusted;
        // The host has no answer here, so the owner and DACL rule below decides.
        case HostOwnFolder::NotThisHost:
            break;
        }
    }
    const std::wstring path = LongPath(WithoutTrailingBackslashes(folder));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // Missing is kept apart from Unknown because QuarantineChainTrusted passes the first and
        // refuses the second.
        if (IsNotFoundError(error)) {
            if (why) *why = L"not there";
            return Trust::Missing;
        }
        if (why) *why = L"cannot be looked at (error " + std::to_wstring(error) + L")";
        return Trust::Unknown;
    }
    // A link's owner says nothing of where it leads.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (why) *why = L"a link, not a folder";
        return Trust::NotTrusted;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (why) *why = L"a file, not a folder";
        return Trust::NotTrusted;
    }
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    GetFileSecurityW(path.c_str(), wanted, nullptr, 0, &needed);
    // `owner` and `dacl` will point into this buffer, so it must outlive the call to
    // QuarantineDescriptorTrusted.
    std::vector<BYTE> descriptor(needed ? needed : 1);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (!needed || !GetFileSecurityW(path.c_str(), wanted, descriptor.data(), needed, &needed) ||
        !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted)) {
        if (why) *why = L"its owner and DACL cannot be read (error " + std::to_wstring(GetLastError()) + L")";
        return Trust::Unknown;
    }
    std::vector<BYTE> user = TokenUserSid();
    return QuarantineDescriptorTrusted(owner, present, dacl, user.empty() ? nullptr : user.data(),
                                       QuarantineTokenIsAdministrators(), why)
               ? Trust::Trusted
               : Trust::NotTrusted;
}

// Rights that change a folder or what it holds.
constexpr DWORD kChangeRights = 0x0002 /* add a file */ | 0x0004 /* add a folder */ | 0x0010 /* write EA */ |
                                0x0040 /* delete a child */ | 0x0100 /* write attributes */ | 0x00010000 /* DELETE */ |
                                0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */ |
                                0x02000000 /* MAXIMUM_ALLOWED */ | 0x10000000 /* GENERIC_ALL */ |
                                0x40000000 /* GENERIC_WRITE */;

}  // namespace

bool QuarantineDescriptorTrusted(PSID owner, BOOL daclPresent, PACL dacl, PSID tokenUser, bool administrator,
                                 std::wstring* why) {
    // An administrator's run leaves `tokenUser` out, so a folder owned by the very user who
    // elevated is refused.
    auto trustedSid = [&](PSID sid) {
        return EqualSid(sid, &g_administrators) || EqualSid(sid, &g_system) ||
               (!administrator && tokenUser && EqualSid(sid, tokenUser));
    };
    if (!owner) {
        if (why) *why = L"owned by no one";
        return false;
    }
    if (!trustedSid(owner)) {
        if (why) *why = L"owned by " + SidText(owner);
        return false;
    }
    const std::wstring owned = L"owned by " + SidText(owner) + L"; ";
    // A null DACL grants everyone everything. An empty one is different: it grants nothing, so the
    // loop below finds no entry to object to.
    if (!daclPresent || !dacl) {
        if (why) *why = owned + L"anyone may write in it";
        return false;
    }
    const BYTE* bytes = reinterpret_cast<const BYTE*>(dacl);
    // Entries follow the ACL header back to back and vary in length, so `at` moves on by each
    // one's own AceSize.
    DWORD at = sizeof(ACL);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER header;
        if (at + sizeof header > dacl->AclSize) break;
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.AceSize < sizeof header || at + header.AceSize > dacl->AclSize) break;
        // A deny entry only takes rights away, so passing over it can make the verdict stricter
        // but never looser.
        if (header.AceType == ACCESS_DENIED_ACE_TYPE) {
            at += header.AceSize;
            continue;
        }
        // 16 bytes are the 4-byte header, the 4-byte mask and the fixed 8 bytes of a SID. Other
        // entry kinds may be laid out differently, so they are refused unread.
        if (header.AceType != ACCESS_ALLOWED_ACE_TYPE || header.AceSize < 8 + 8) {
            if (why) *why = owned + L"its DACL holds an entry of kind " + std::to_wstring(header.AceType);
            return false;
        }
        DWORD mask = 0;
        std::memcpy(&mask, bytes + at + 4, sizeof mask);
        PSID sid = const_cast<BYTE*>(bytes + at + 8);
        // Entries without a change right pass, whomever they name. The length is tested before
        // trustedSid reads the SID: with two sub-authorities the entry needs 16 + 8 = 24 bytes. An
        // entry giving S-1-1-0 the mask 0x0002 ends in refusal.
        if ((mask & kChangeRights) && (header.AceSize < 16 + 4 * DWORD(bytes[at + 9]) || !trustedSid(sid))) {
            if (why) *why = owned + SidText(sid) + L" may write in it";
            return false;
        }
        at += header.AceSize;
    }
    return true;
}

bool QuarantineTokenIsAdministrators() {
    if (RunningUnderWine()) return WineTokenCountsAsAdministrators();
    BOOL member = FALSE;
    // A null token means the caller's own. The group must be enabled in it, so a member of
    // Administrators running unelevated under UAC gets false.
    return CheckTokenMembership(nullptr, &g_administrators, &member) && member;
}

// Missing and Unknown both become false here; callers that must tell them apart use
// QuarantineFolderTrust.
bool QuarantineFolderTrusted(const std::wstring& folder, std::wstring* why) {
    return Check(folder, why) == Trust::Trusted;
}

FolderTrust QuarantineFolderTrust(const std::wstring& folder, std::wstring* why) { return Check(folder, why); }

bool QuarantineChainTrusted(const std::wstring& root, const std::wstring& run, std::wstring* folder,
                            std::wstring* why) {
    const std::wstring quarantine = WithoutTrailingBackslashes(root);
    const size_t slash = quarantine.rfind(L'\\');
    std::vector<std::wstring> chain;
    // For root "C:\A\Q\" and run "r" the chain is C:\A, C:\A\Q, C:\A\Q\r.
    if (slash != std::wstring::npos) chain.push_back(quarantine.substr(0, slash));
    chain.push_back(quarantine);
    if (!run.empty()) chain.push_back(quarantine + L"\\" + run);
    for (const auto& each : chain) {
        // A local text, so the "not there" of a missing folder that passes never reaches the
        // caller's `why`; both outputs are written only on refusal.
        std::wstring reason;
        const Trust verdict = Check(each, &reason);
        if (verdict == Trust::NotTrusted || verdict == Trust::Unknown) {
            if (folder) *folder = each + L"\\";
            if (why) *why = reason;
            return false;
        }
    }
    return true;
}
