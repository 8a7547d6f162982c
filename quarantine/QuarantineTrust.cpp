#include "quarantine/QuarantineTrust.h"

#include <vector>

#include "platform/PathServices.h"
#include "quarantine/Quarantine.h"
#ifndef _WIN32
#include "compat/host.h"
#endif
#include "platform/Win32.h"

namespace {

// Well-known SIDs in their documented binary layout: revision, count of
// sub-authorities, 6-byte authority (big-endian), sub-authorities.
struct WellKnownSid {
    BYTE revision, count, authority[6];
    DWORD sub[2];
};
WellKnownSid g_administrators = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};  // S-1-5-32-544
WellKnownSid g_system = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};            // S-1-5-18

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
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    std::vector<BYTE> sid;
    if (needed && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        const BYTE* bytes = static_cast<const BYTE*>(user->User.Sid);
        sid.assign(bytes, bytes + 8 + 4 * size_t(bytes[1]));
    }
    CloseHandle(token);
    return sid;
}

std::wstring Bare(const std::wstring& folder) {
    return !folder.empty() && folder.back() == L'\\' ? folder.substr(0, folder.size() - 1) : folder;
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

enum class Trust { Trusted, Missing, NotTrusted };

#ifndef _WIN32
// The user's own quarantine (the Linux build with no drive C:) lies in that
// user's data folder: each of its folders must be a real folder that user
// owns, whoever else is an administrator.
Trust CheckUsersOwnFolder(const std::wstring& folder, std::wstring* why) {
    switch (wincompat::IsOwnFolder(LongPath(Bare(folder)), why)) {
        case wincompat::OwnFolder::Yes: return Trust::Trusted;
        case wincompat::OwnFolder::Missing: return Trust::Missing;
        default: return Trust::NotTrusted;
    }
}
#endif

Trust Check(const std::wstring& folder, std::wstring* why) {
#ifndef _WIN32
    if (QuarantineIsUsersOwn()) return CheckUsersOwnFolder(folder, why);
#endif
    const std::wstring path = LongPath(Bare(folder));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (IsMissing(error)) {
            if (why) *why = L"not there";
            return Trust::Missing;
        }
        if (why) *why = L"cannot be looked at (error " + std::to_wstring(error) + L")";
        return Trust::NotTrusted;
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
    DWORD needed = 0;
    GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed ? needed : 1);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!needed || !GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, descriptor.data(), needed, &needed) ||
        !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted)) {
        if (why) *why = L"its owner cannot be read (error " + std::to_wstring(GetLastError()) + L")";
        return Trust::NotTrusted;
    }
    if (!owner) {
        if (why) *why = L"owned by no one";
        return Trust::NotTrusted;
    }
    std::vector<BYTE> user = TokenUserSid();
    if (EqualSid(owner, &g_administrators) || EqualSid(owner, &g_system) ||
        (!user.empty() && EqualSid(owner, user.data())))
        return Trust::Trusted;
    if (why) *why = L"owned by " + SidText(owner);
    return Trust::NotTrusted;
}

}  // namespace

bool QuarantineFolderTrusted(const std::wstring& folder, std::wstring* why) {
    return Check(folder, why) == Trust::Trusted;
}

bool QuarantineChainTrusted(const std::wstring& root, const std::wstring& run, std::wstring* folder,
                            std::wstring* why) {
    const std::wstring quarantine = Bare(root);
    const size_t slash = quarantine.rfind(L'\\');
    std::vector<std::wstring> chain;
    if (slash != std::wstring::npos) chain.push_back(quarantine.substr(0, slash));
    chain.push_back(quarantine);
    if (!run.empty()) chain.push_back(quarantine + L"\\" + run);
    for (const auto& each : chain) {
        std::wstring reason;
        if (Check(each, &reason) == Trust::NotTrusted) {
            if (folder) *folder = each + L"\\";
            if (why) *why = reason;
            return false;
        }
    }
    return true;
}
