// Named mutexes, process tokens and the restart request.
//
// A named mutex is a lock held on a file in the runtime directory for the life
// of the process; the system drops it when the process dies, as Windows drops
// a mutex's last handle. A restart never restarts the host: the request is
// appended to the file named by WINCOMPAT_RESTART_RECORD when a test set it,
// and fails otherwise.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "compat/internal.h"
#include "compat/testing.h"

namespace {

struct MutexObject : wincompat::KernelObject {
    int fd = -1;
    const char* Kind() const override { return "mutex"; }
    ~MutexObject() override {
        if (fd >= 0) close(fd);
    }
};

struct TokenObject : wincompat::KernelObject {
    const char* Kind() const override { return "token"; }
};

bool g_shutdownPrivilegeHeld = true;
bool g_debugPrivilegeHeld = true;  // an elevated administrator's token holds it
constexpr LONG kShutdownPrivilegeLuid = 19;
constexpr LONG kDebugPrivilegeLuid = 20;

std::string RuntimeDirectory() {
    if (const char* dir = std::getenv("WINCOMPAT_RUNTIME_DIR")) return dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) return std::string(dir) + "/wincompat";
    return "/tmp/wincompat-" + std::to_string(getuid());
}

}  // namespace

namespace wincompat {
void SetShutdownPrivilegeHeld(bool held) { g_shutdownPrivilegeHeld = held; }
void SetDebugPrivilegeHeld(bool held) { g_debugPrivilegeHeld = held; }
}  // namespace wincompat

using namespace wincompat;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR name) {
    WINCOMPAT_FAULT("CreateMutexW", nullptr);
    auto object = std::make_unique<MutexObject>();
    if (name && *name) {
        std::string dir = RuntimeDirectory();
        mkdir(dir.c_str(), 0700);
        std::string file = ToUtf8(name);
        for (char& c : file)
            if (c == '/' || c == '\\') c = '_';
        std::string path = dir + "/" + file + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            FailErrno();
            return nullptr;
        }
        object->fd = fd;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return AddObject(std::move(object));
        }
    }
    SetLastError(ERROR_SUCCESS);
    return AddObject(std::move(object));
}

BOOL OpenProcessToken(HANDLE, DWORD, HANDLE* token) {
    WINCOMPAT_FAULT("OpenProcessToken", FALSE);
    *token = AddObject(std::make_unique<TokenObject>());
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    WINCOMPAT_FAULT("LookupPrivilegeValueW", FALSE);
    if (system && *system) return Fail(ERROR_NOT_SUPPORTED);
    const std::string wanted = name ? ToUtf8(name) : std::string();
    if (wanted != "SeShutdownPrivilege" && wanted != "SeDebugPrivilege") return Fail(ERROR_NO_SUCH_PRIVILEGE);
    luid->LowPart = wanted == "SeDebugPrivilege" ? kDebugPrivilegeLuid : kShutdownPrivilegeLuid;
    luid->HighPart = 0;
    return TRUE;
}

// Held privileges are "enabled" with success; one the token lacks gives
// ERROR_NOT_ALL_ASSIGNED with a TRUE result, as Windows answers.
// WINCOMPAT_NO_DEBUG_PRIVILEGE=1 drops SeDebugPrivilege for a whole program.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES newState, DWORD, PTOKEN_PRIVILEGES previous,
                           LPDWORD returnLength) {
    WINCOMPAT_FAULT("AdjustTokenPrivileges", FALSE);
    if (!LookupAs<TokenObject>(token)) return Fail(ERROR_INVALID_HANDLE);
    if (previous && returnLength && *returnLength < sizeof(TOKEN_PRIVILEGES)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (previous) previous->PrivilegeCount = 0;
    bool all = true;
    const char* noDebug = std::getenv("WINCOMPAT_NO_DEBUG_PRIVILEGE");
    const bool debugHeld = g_debugPrivilegeHeld && !(noDebug && std::strcmp(noDebug, "1") == 0);
    for (DWORD i = 0; newState && i < newState->PrivilegeCount; ++i) {
        const LONG luid = newState->Privileges[i].Luid.LowPart;
        if ((luid == kShutdownPrivilegeLuid && !g_shutdownPrivilegeHeld) || (luid == kDebugPrivilegeLuid && !debugHeld))
            all = false;
    }
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace {

// The request is written where the test asked for it; `reason` is null for
// the form without a reason code.
BOOL RecordShutdown(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot, const DWORD* reason) {
    const char* record = std::getenv("WINCOMPAT_RESTART_RECORD");
    if (!record || !*record) return Fail(ERROR_ACCESS_DENIED);
    int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return FailErrno();
    char reasonText[16] = "none";
    if (reason) snprintf(reasonText, sizeof reasonText, "0x%08x", *reason);
    char line[256];
    int n = snprintf(line, sizeof line, "machine=%s message=%s timeout=%u force=%d reboot=%d reason=%s\n",
                     machine ? ToUtf8(machine).c_str() : "(null)", message ? ToUtf8(message).c_str() : "(null)",
                     timeout, force, reboot, reasonText);
    bool ok = write(fd, line, size_t(n)) == n;
    close(fd);
    return ok ? TRUE : FailErrno();
}

}  // namespace

BOOL InitiateSystemShutdownExW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot,
                               DWORD reason) {
    WINCOMPAT_FAULT("InitiateSystemShutdownExW", FALSE);
    return RecordShutdown(machine, message, timeout, force, reboot, &reason);
}

BOOL InitiateSystemShutdownW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot) {
    WINCOMPAT_FAULT("InitiateSystemShutdownW", FALSE);
    return RecordShutdown(machine, message, timeout, force, reboot, nullptr);
}

// Security descriptors: built and read as the documented layouts are (a SID
// is revision, count, 6-byte authority, sub-authorities; an ACL a header and
// its ACEs back to back). Nothing here enforces them: only
// CreateDirectoryW reads a folder's DACL, to choose its mode bits.
namespace {

struct SidLayout {
    BYTE revision;
    BYTE count;
    BYTE authority[6];
    DWORD sub[8];  // `count` of them are there
};

DWORD SidLength(const void* sid) { return 8 + 4 * DWORD(static_cast<const SidLayout*>(sid)->count); }

}  // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    WINCOMPAT_FAULT("InitializeSecurityDescriptor", FALSE);
    if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    std::memset(sd, 0, sizeof *sd);
    sd->Revision = BYTE(revision);
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0, DWORD a1, DWORD a2,
                              DWORD a3, DWORD a4, DWORD a5, DWORD a6, DWORD a7, PSID* sid) {
    WINCOMPAT_FAULT("AllocateAndInitializeSid", FALSE);
    if (!authority || !sid || count == 0 || count > 8) return Fail(ERROR_INVALID_PARAMETER);
    auto* made = static_cast<SidLayout*>(std::calloc(1, 8 + 4 * size_t(count)));
    if (!made) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    made->revision = 1;
    made->count = count;
    std::memcpy(made->authority, authority->Value, 6);
    const DWORD subs[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    std::memcpy(made->sub, subs, 4 * size_t(count));
    *sid = made;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

DWORD GetLengthSid(PSID sid) { return sid ? SidLength(sid) : 0; }

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    WINCOMPAT_FAULT("InitializeAcl", FALSE);
    if (!acl || length < sizeof(ACL) || length > 0xFFFF || revision != ACL_REVISION)
        return Fail(ERROR_INVALID_PARAMETER);
    std::memset(acl, 0, sizeof(ACL));
    acl->AclRevision = BYTE(revision);
    acl->AclSize = WORD(length & ~3u);
    return TRUE;
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    WINCOMPAT_FAULT("AddAccessAllowedAceEx", FALSE);
    if (!acl || !sid || revision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    DWORD used = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) used += reinterpret_cast<ACE_HEADER*>(bytes + used)->AceSize;
    const DWORD size = DWORD(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + SidLength(sid);
    if (used + size > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(bytes + used);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = BYTE(flags);
    ace->Header.AceSize = WORD(size);
    ace->Mask = mask;
    std::memcpy(&ace->SidStart, sid, SidLength(sid));
    ++acl->AceCount;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL) {
    WINCOMPAT_FAULT("SetSecurityDescriptorDacl", FALSE);
    if (!sd) return Fail(ERROR_INVALID_PARAMETER);
    sd->Dacl = present ? dacl : nullptr;
    sd->Control = WORD(present ? (sd->Control | SE_DACL_PRESENT) : (sd->Control & ~SE_DACL_PRESENT));
    return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
    WINCOMPAT_FAULT("SetSecurityDescriptorControl", FALSE);
    if (!sd || (mask & ~SE_DACL_PROTECTED)) return Fail(ERROR_INVALID_PARAMETER);
    sd->Control = WORD((sd->Control & ~mask) | (bits & mask));
    return TRUE;
}

namespace wincompat {

// A DACL that lets in no one but BUILTIN\Administrators (S-1-5-32-544) and
// SYSTEM (S-1-5-18) is the owner alone: this process runs as root, our
// administrator. Anything else (no descriptor, a null or other DACL) leaves
// the folder as the umask makes it.
bool AdministratorsOnly(const SECURITY_ATTRIBUTES* sa) {
    if (!sa || !sa->lpSecurityDescriptor) return false;
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
    if (!(sd->Control & SE_DACL_PRESENT) || !sd->Dacl) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(sd->Dacl);
    DWORD at = sizeof(ACL);
    for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(bytes + at);
        const auto* sid = reinterpret_cast<const SidLayout*>(&ace->SidStart);
        const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
        if (std::memcmp(sid->authority, nt, 6) != 0) return false;
        bool system = sid->count == 1 && sid->sub[0] == SECURITY_LOCAL_SYSTEM_RID;
        bool admins = sid->count == 2 && sid->sub[0] == SECURITY_BUILTIN_DOMAIN_RID &&
                      sid->sub[1] == DOMAIN_ALIAS_RID_ADMINS;
        if (!system && !admins) return false;
        at += ace->Header.AceSize;
    }
    return true;
}

}  // namespace wincompat

// Owners and DACLs. Linux has one owner per file, a uid, and no SIDs: uid 0
// stands for BUILTIN\Administrators (S-1-5-32-544), as root is this system's
// administrator, and any other uid for a user S-1-5-21-0-0-0-<uid>. Windows
// gives a file made by an elevated administrator the Administrators group as
// its owner, and a user's file that user; the mapping keeps that. The token's
// user is the same mapping of the effective uid, so root's token user is
// Administrators here, never a user SID as on Windows. A descriptor comes
// back in the self-relative layout (header, offsets from its start, then the
// owner's SID, then the DACL).
//
// The DACL is read from the mode bits, one allowed ACE for each class that
// has a bit: the owner class for the owner's SID (with WRITE_DAC and
// WRITE_OWNER whatever its bits, as chmod is always the owner's), the group
// class for Administrators when the group is gid 0 and for BUILTIN\Users
// (S-1-5-32-545) otherwise, the other class for Everyone (S-1-1-0). r grants
// FILE_GENERIC_READ, w FILE_GENERIC_WRITE with DELETE and FILE_DELETE_CHILD,
// x FILE_GENERIC_EXECUTE. Difference from Windows: no ACE is ever inherited
// or denying, and SYSTEM appears in none (no uid stands for it).
//
// On NTFS (ntfs-3g, ntfs3) a file's own descriptor is there, in Windows'
// self-relative form: it is answered as it stands, and a folder made with a
// descriptor gets that descriptor written (owner, DACL and its protection),
// so the Windows of that volume reads what the program asked for.
namespace {

struct RelativeDescriptor {
    BYTE revision;
    BYTE sbz1;
    WORD control;
    DWORD owner, group, sacl, dacl;  // offsets, 0 when absent
};
constexpr WORD kSelfRelative = 0x8000;

// The SID of a uid, in its binary layout; `out` holds at least 28 bytes.
DWORD SidOfUid(uid_t uid, BYTE* out) {
    const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
    const DWORD admins[2] = {32, 544};
    const DWORD user[5] = {21, 0, 0, 0, DWORD(uid)};
    const BYTE count = uid == 0 ? 2 : 5;
    out[0] = 1;
    out[1] = count;
    std::memcpy(out + 2, nt, 6);
    std::memcpy(out + 8, uid == 0 ? admins : user, 4 * size_t(count));
    return 8 + 4 * DWORD(count);
}

DWORD WellKnownSid(BYTE authority, std::initializer_list<DWORD> subs, BYTE* out) {
    out[0] = 1;
    out[1] = BYTE(subs.size());
    std::memset(out + 2, 0, 6);
    out[7] = authority;
    size_t at = 8;
    for (DWORD sub : subs) {
        std::memcpy(out + at, &sub, 4);
        at += 4;
    }
    return DWORD(at);
}

constexpr DWORD kRead = 0x00120089u, kWrite = 0x00120116u | 0x00010000u | 0x00000040u, kExecute = 0x001200A0u;
constexpr DWORD kOwnerRights = 0x00040000u | 0x00080000u;  // WRITE_DAC, WRITE_OWNER

DWORD RightsOf(unsigned bits) {
    return ((bits & 4) ? kRead : 0) | ((bits & 2) ? kWrite : 0) | ((bits & 1) ? kExecute : 0);
}

// The DACL of a file's status, written at `out` (room for 3 ACEs of 28-byte SIDs).
DWORD DaclOf(const struct stat& st, BYTE* out) {
    struct Grant {
        BYTE sid[28];
        DWORD length;
        DWORD mask;
    } grants[3];
    int count = 0;
    const unsigned mode = unsigned(st.st_mode);
    grants[count].length = SidOfUid(st.st_uid, grants[count].sid);
    grants[count++].mask = RightsOf((mode >> 6) & 7) | kOwnerRights;
    if ((mode >> 3) & 7) {
        grants[count].length = st.st_gid == 0 ? WellKnownSid(5, {32, 544}, grants[count].sid)
                                              : WellKnownSid(5, {32, 545}, grants[count].sid);
        grants[count++].mask = RightsOf((mode >> 3) & 7);
    }
    if (mode & 7) {
        grants[count].length = WellKnownSid(1, {0}, grants[count].sid);
        grants[count++].mask = RightsOf(mode & 7);
    }
    DWORD at = sizeof(ACL);
    for (int i = 0; i < count; ++i) {
        const WORD size = WORD(8 + grants[i].length);
        const BYTE header[4] = {ACCESS_ALLOWED_ACE_TYPE, 0, BYTE(size & 0xFF), BYTE(size >> 8)};
        std::memcpy(out + at, header, 4);
        std::memcpy(out + at + 4, &grants[i].mask, 4);
        std::memcpy(out + at + 8, grants[i].sid, grants[i].length);
        at += size;
    }
    ACL acl{};
    acl.AclRevision = ACL_REVISION;
    acl.AclSize = WORD(at);
    acl.AceCount = WORD(count);
    std::memcpy(out, &acl, sizeof acl);
    return at;
}

// ntfs-3g's name first; the kernel's ntfs3 driver answers its own.
const char* const kNtfsDescriptorNames[] = {"system.ntfs_acl", "system.ntfs_security"};

bool ReadNtfsDescriptor(const std::string& path, std::vector<BYTE>* out) {
    for (const char* name : kNtfsDescriptorNames) {
        const ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 20) continue;
        out->resize(size_t(size));
        const ssize_t read = lgetxattr(path.c_str(), name, out->data(), out->size());
        if (read < 20) continue;
        out->resize(size_t(read));
        RelativeDescriptor header;
        std::memcpy(&header, out->data(), sizeof header);
        if (header.revision == 1 && (header.control & kSelfRelative)) return true;
    }
    return false;
}

struct UserTokenInfo {
    TOKEN_USER user;
    BYTE sid[28];
};

}  // namespace

BOOL GetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION requested, PVOID descriptor, DWORD length,
                      LPDWORD needed) {
    WINCOMPAT_FAULT("GetFileSecurityW", FALSE);
    if (!needed || !requested || (requested & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)))
        return Fail(ERROR_NOT_SUPPORTED);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) return Fail(hp.error);
    // As Windows reads a name's own descriptor: a link's, not its target's.
    struct stat st;
    if (lstat(hp.path.c_str(), &st) != 0) return FailErrno();
    std::vector<BYTE> ntfs;
    if (!S_ISLNK(st.st_mode) && ReadNtfsDescriptor(hp.path, &ntfs)) {
        *needed = DWORD(ntfs.size());
        if (!descriptor || length < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(descriptor, ntfs.data(), ntfs.size());
        return TRUE;
    }
    BYTE body[28 + sizeof(ACL) + 3 * 36];
    RelativeDescriptor header{};
    header.revision = 1;
    header.control = kSelfRelative;
    DWORD used = 0;
    if (requested & OWNER_SECURITY_INFORMATION) {
        header.owner = DWORD(sizeof header) + used;
        used += SidOfUid(st.st_uid, body + used);
    }
    if (requested & DACL_SECURITY_INFORMATION) {
        header.control = WORD(header.control | SE_DACL_PRESENT);
        header.dacl = DWORD(sizeof header) + used;
        used += DaclOf(st, body + used);
    }
    *needed = DWORD(sizeof header) + used;
    if (!descriptor || length < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(descriptor, &header, sizeof header);
    std::memcpy(static_cast<BYTE*>(descriptor) + sizeof header, body, used);
    return TRUE;
}

// Read only the self-relative descriptors GetFileSecurityW makes.
BOOL GetSecurityDescriptorOwner(PVOID descriptor, PSID* owner, PBOOL defaulted) {
    WINCOMPAT_FAULT("GetSecurityDescriptorOwner", FALSE);
    if (!descriptor || !owner || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    RelativeDescriptor header;
    std::memcpy(&header, descriptor, sizeof header);
    if (header.revision != 1 || !(header.control & kSelfRelative)) return Fail(ERROR_NOT_SUPPORTED);
    *owner = header.owner ? static_cast<BYTE*>(descriptor) + header.owner : nullptr;
    *defaulted = FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PVOID descriptor, PBOOL present, PACL* dacl, PBOOL defaulted) {
    WINCOMPAT_FAULT("GetSecurityDescriptorDacl", FALSE);
    if (!descriptor || !present || !dacl || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
    RelativeDescriptor header;
    std::memcpy(&header, descriptor, sizeof header);
    if (header.revision != 1 || !(header.control & kSelfRelative)) return Fail(ERROR_NOT_SUPPORTED);
    *present = (header.control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = *present && header.dacl ? reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + header.dacl) : nullptr;
    *defaulted = FALSE;
    return TRUE;
}

// The token of this process only (a null token), as the cleaner asks it:
// root is the one member of Administrators, as it is this system's
// administrator; every token is a member of Everyone.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL member) {
    WINCOMPAT_FAULT("CheckTokenMembership", FALSE);
    if (token || !sid || !member) return Fail(ERROR_INVALID_PARAMETER);
    BYTE admins[16], everyone[12];
    const DWORD adminsLength = WellKnownSid(5, {32, 544}, admins), everyoneLength = WellKnownSid(1, {0}, everyone);
    const DWORD length = SidLength(sid);
    *member = (geteuid() == 0 && length == adminsLength && std::memcmp(sid, admins, length) == 0) ||
              (length == everyoneLength && std::memcmp(sid, everyone, length) == 0);
    return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
    const auto* x = static_cast<const BYTE*>(a);
    const auto* y = static_cast<const BYTE*>(b);
    if (!x || !y || x[1] != y[1]) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return std::memcmp(x, y, 8 + 4 * size_t(x[1])) == 0;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD length, LPDWORD needed) {
    WINCOMPAT_FAULT("GetTokenInformation", FALSE);
    if (!LookupAs<TokenObject>(token)) return Fail(ERROR_INVALID_HANDLE);
    if (kind != TokenUser || !needed) return Fail(ERROR_NOT_SUPPORTED);
    *needed = sizeof(UserTokenInfo);
    if (!buffer || length < *needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* info = static_cast<UserTokenInfo*>(buffer);
    std::memset(info, 0, sizeof *info);
    SidOfUid(geteuid(), info->sid);
    info->user.User.Sid = info->sid;
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL) {
    WINCOMPAT_FAULT("SetSecurityDescriptorOwner", FALSE);
    if (!sd) return Fail(ERROR_INVALID_PARAMETER);
    sd->Owner = owner;
    return TRUE;
}

namespace wincompat {

// As on Windows, a token may name only itself as a new object's owner (root's
// user here being Administrators): an ordinary user's run that asks for the
// Administrators group is refused, and nothing is made.
bool OwnerAllowed(const SECURITY_ATTRIBUTES* sa) {
    if (!sa || !sa->lpSecurityDescriptor) return true;
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
    if (!sd->Owner) return true;
    BYTE self[28];
    const DWORD length = SidOfUid(geteuid(), self);
    return SidLength(sd->Owner) == length && std::memcmp(sd->Owner, self, length) == 0;
}

bool KeepsNtfsDescriptors(const std::string& hostPath) {
    std::vector<BYTE> ignored;
    return ReadNtfsDescriptor(hostPath, &ignored);
}

// The self-relative form of the absolute descriptor the program built:
// header, owner, group, DACL (no SACL: a program asks for none here).
bool WriteNtfsDescriptor(const std::string& hostPath, const SECURITY_ATTRIBUTES* sa) {
    if (!sa || !sa->lpSecurityDescriptor) return true;
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
    std::vector<BYTE> out(sizeof(RelativeDescriptor));
    RelativeDescriptor header{};
    header.revision = 1;
    header.control = WORD(kSelfRelative | (sd->Control & (SE_DACL_PRESENT | SE_DACL_PROTECTED)));
    BYTE administrators[28];
    const DWORD adminsLength = SidOfUid(0, administrators);
    auto append = [&out](const void* bytes, size_t length) {
        const DWORD at = DWORD(out.size());
        out.insert(out.end(), static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + length);
        return at;
    };
    // A descriptor with no owner is owned by the maker: root, Administrators.
    header.owner = sd->Owner ? append(sd->Owner, SidLength(sd->Owner)) : append(administrators, adminsLength);
    header.group = sd->Group ? append(sd->Group, SidLength(sd->Group)) : append(administrators, adminsLength);
    if ((sd->Control & SE_DACL_PRESENT) && sd->Dacl) header.dacl = append(sd->Dacl, sd->Dacl->AclSize);
    std::memcpy(out.data(), &header, sizeof header);
    for (const char* name : kNtfsDescriptorNames)
        if (lsetxattr(hostPath.c_str(), name, out.data(), out.size(), 0) == 0) return true;
    return false;
}

}  // namespace wincompat
