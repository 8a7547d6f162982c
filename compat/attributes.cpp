// DOS attributes (hidden, system, read-only, archive) where each file system
// keeps them, chosen once per device:
// - NTFS through ntfs-3g (FUSE): the 32-bit big-endian `system.ntfs_attrib_be`;
// - NTFS through the kernel's ntfs3: `system.dos_attrib` to read, the whole
//   32-bit `system.ntfs_attrib` to write;
// - FAT (vfat, msdos): the FAT_IOCTL_GET/SET_ATTRIBUTES ioctls;
// - exFAT, and any file system that refuses `user.*` xattrs (ramfs, older
//   tmpfs): none; the defaults are read and the program is told once per drive;
// - everything else (ext4, xfs, btrfs, tmpfs): `user.DOSATTRIB` as Wine and
//   Samba keep it.
// A `user.*` xattr is never written where native attributes are read: on NTFS
// it would become an alternate data stream that Windows never reads.
//
// Differences from Windows: on a file system that keeps no attributes, hidden
// and system cannot be set (ERROR_NOT_SUPPORTED) and a leading '.' reads as
// hidden. A device number reused by a new mount in the same process keeps the
// first mount's choice (tests forget the choices with ForgetAttributeStores).
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "compat/internal.h"
#include "compat/notices.h"
#include "compat/testing.h"

namespace wincompat {
namespace {

constexpr DWORD kDosBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE;
constexpr long kNtfs3Magic = 0x7366746e;

const char kDosAttrib[] = "user.DOSATTRIB";
const char kNtfsAttribBe[] = "system.ntfs_attrib_be";
const char kNtfs3DosAttrib[] = "system.dos_attrib";
const char kNtfs3Attrib[] = "system.ntfs_attrib";

enum class Store : uint8_t { DosXattr, Ntfs3g, Ntfs3, Fat, None };

struct Device {
    dev_t dev;
    Store store;
};

std::vector<Device>& Devices() {
    static auto* devices = new std::vector<Device>();
    return *devices;
}
size_t g_lastDevice = 0;
unsigned g_storeReads = 0;

// ---- notices ----
NoticeSink g_sink = nullptr;
bool g_flushing = false;
std::vector<wchar_t>& WarnedDrives() {
    static auto* drives = new std::vector<wchar_t>();
    return *drives;
}
std::vector<std::wstring>& PendingNotices() {
    static auto* pending = new std::vector<std::wstring>();
    return *pending;
}

// The mapped drive a host path lies on; 0 for none.
wchar_t DriveLetterOf(const std::string& path) {
    const Drive* best = nullptr;
    for (const auto& d : Drives()) {
        if (d.letter == 0) continue;
        const std::string& r = d.root;
        bool under = path.compare(0, r.size(), r) == 0 &&
                     (path.size() == r.size() || r == "/" || path[r.size()] == '/');
        if (under && (!best || r.size() > best->root.size())) best = &d;
    }
    return best ? best->letter : 0;
}

void NoteNoAttributes(const std::string& path) {
    wchar_t letter = DriveLetterOf(path);
    if (letter == 0) return;
    for (wchar_t w : WarnedDrives())
        if (w == letter) return;
    WarnedDrives().push_back(letter);
    std::wstring root{letter, L':', L'\\'};
    PendingNotices().push_back(L"Hidden attributes cannot be read or changed on " + root +
                               L": its file system keeps no DOS attributes here, so restored items may stay "
                               L"hidden on Windows");
}

// ---- choosing the store ----

// The file-system type the mount table gives the device ("ext4", "fuseblk",
// "fuse.ntfs-3g", ...); empty when it is not listed (btrfs subvolumes).
std::string MountType(dev_t dev) {
    std::ifstream table("/proc/self/mountinfo");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        if (device != wanted) continue;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

bool EndsWith(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

Store Classify(dev_t dev, const std::string& path, int fd) {
    struct statfs fs;
    if ((fd >= 0 ? fstatfs(fd, &fs) : statfs(path.c_str(), &fs)) != 0) return Store::DosXattr;
    std::string type = MountType(dev);
    if (fs.f_type == MSDOS_SUPER_MAGIC || type == "vfat" || type == "msdos") return Store::Fat;
    if (fs.f_type == kNtfs3Magic || type == "ntfs3") return Store::Ntfs3;
    if (fs.f_type == EXFAT_SUPER_MAGIC || type == "exfat" || EndsWith(type, ".exfat") ||
        EndsWith(type, ".exfat-fuse"))
        return Store::None;
    if (fs.f_type == FUSE_SUPER_MAGIC) {
        // ntfs-3g shows as "fuseblk", "fuse.ntfs-3g" or, on an image file, plain
        // "fuse": its own attribute xattr tells it apart from other FUSE file systems.
        unsigned char value[4];
        const ssize_t n = fd >= 0 ? fgetxattr(fd, kNtfsAttribBe, value, sizeof value)
                                  : path.compare(0, 14, "/proc/self/fd/") == 0  // a descriptor's name is followed
                                        ? getxattr(path.c_str(), kNtfsAttribBe, value, sizeof value)
                                        : lgetxattr(path.c_str(), kNtfsAttribBe, value, sizeof value);
        if (n == sizeof value) return Store::Ntfs3g;
    }
    return Store::DosXattr;
}

Store StoreFor(dev_t dev, const std::string& path, int fd = -1) {
    auto& devices = Devices();
    if (g_lastDevice < devices.size() && devices[g_lastDevice].dev == dev) return devices[g_lastDevice].store;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].dev == dev) {
            g_lastDevice = i;
            return devices[i].store;
        }
    }
    devices.push_back({dev, Classify(dev, path, fd)});
    g_lastDevice = devices.size() - 1;
    return devices.back().store;
}

// From now on the device keeps no attributes: it refused the xattr.
void LatchNone(dev_t dev, const std::string& path) {
    for (auto& d : Devices())
        if (d.dev == dev) d.store = Store::None;
    NoteNoAttributes(path);
}

bool NotSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// ---- reading ----

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

// getxattrat (Linux 6.13 and later) reads by directory and name: a directory
// search then does not resolve every entry's whole path again.
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
bool g_noGetxattrat = false;

ssize_t ReadXattr(const std::string& hostPath, int dirFd, const char* name, const char* attr, void* value,
                  size_t size) {
    ++g_storeReads;
    if (dirFd >= 0 && !g_noGetxattrat) {
        XattrArgs args{uint64_t(uintptr_t(value)), uint32_t(size), 0};
        long n = syscall(SYS_getxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
        if (n >= 0 || errno != ENOSYS) return n;
        g_noGetxattrat = true;
    }
    return lgetxattr(hostPath.c_str(), attr, value, size);
}

int OpenForIoctl(const std::string& hostPath, int dirFd, const char* name) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    return dirFd >= 0 ? openat(dirFd, name, flags) : open(hostPath.c_str(), flags);
}

bool ReadFatAttributes(const std::string& hostPath, int dirFd, const char* name, uint32_t* value) {
    ++g_storeReads;
    int fd = OpenForIoctl(hostPath, dirFd, name);
    if (fd < 0) return false;
    bool ok = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, value) == 0;
    close(fd);
    return ok;
}

uint32_t FromBigEndian(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The DOS bits the file system keeps for the file; false when it keeps none
// for it (the caller takes the defaults).
bool ReadNative(Store store, const struct stat& st, const std::string& hostPath, int dirFd, const char* name,
                DWORD* bits) {
    switch (store) {
    case Store::DosXattr: {
        char text[64] = {};
        ssize_t n = ReadXattr(hostPath, dirFd, name, kDosAttrib, text, sizeof text - 1);
        if (n < 0 && NotSupported(errno)) LatchNone(st.st_dev, hostPath);
        if (n <= 0) return false;
        // Wine and Samba keep "0x%x"; Samba may follow the text with binary data.
        *bits = DWORD(std::strtoul(text, nullptr, 16)) & kDosBits;
        return true;
    }
    case Store::Ntfs3g: {
        unsigned char value[4];
        if (ReadXattr(hostPath, dirFd, name, kNtfsAttribBe, value, sizeof value) != sizeof value) return false;
        *bits = FromBigEndian(value) & kDosBits;
        return true;
    }
    case Store::Ntfs3: {
        uint8_t value = 0;
        if (ReadXattr(hostPath, dirFd, name, kNtfs3DosAttrib, &value, 1) != 1) return false;
        *bits = DWORD(value) & kDosBits;
        return true;
    }
    case Store::Fat: {
        uint32_t value = 0;
        if (!ReadFatAttributes(hostPath, dirFd, name, &value)) return false;
        *bits = value & kDosBits;
        return true;
    }
    case Store::None:
        NoteNoAttributes(hostPath);
        return false;
    }
    return false;
}

// ---- writing ----

// Replaces the DOS bits of a 32-bit attribute word and keeps every other bit
// (compressed, sparse, not indexed, ...) as the file system has it.
uint32_t WithDosBits(uint32_t word, DWORD bits) { return (word & ~uint32_t(kDosBits)) | (bits & kDosBits); }

// A file's name is never followed: a link swapped in for it refuses the
// write. A descriptor's /proc name is followed, to the file it is open on.
bool ByDescriptor(const std::string& path) { return path.compare(0, 14, "/proc/self/fd/") == 0; }

ssize_t GetX(const std::string& path, const char* name, void* value, size_t size) {
    return ByDescriptor(path) ? getxattr(path.c_str(), name, value, size) : lgetxattr(path.c_str(), name, value, size);
}

int SetX(const std::string& path, const char* name, const void* value, size_t size) {
    return ByDescriptor(path) ? setxattr(path.c_str(), name, value, size, 0)
                              : lsetxattr(path.c_str(), name, value, size, 0);
}

// An xattr of the file `fd` is, or else of the name `path`, as above.
ssize_t GetXattr(const std::string& path, int fd, const char* attr, void* value, size_t size) {
    return fd >= 0 ? fgetxattr(fd, attr, value, size) : GetX(path, attr, value, size);
}
int SetXattr(const std::string& path, int fd, const char* attr, const void* value, size_t size) {
    return fd >= 0 ? fsetxattr(fd, attr, value, size, 0) : SetX(path, attr, value, size);
}

bool WriteNtfs3g(const std::string& path, int fd, DWORD bits) {
    unsigned char value[4];
    if (GetXattr(path, fd, kNtfsAttribBe, value, sizeof value) != sizeof value) return false;
    uint32_t old = FromBigEndian(value);
    uint32_t word = WithDosBits(old, bits);
    if (word == old) return true;
    unsigned char out[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
    return SetXattr(path, fd, kNtfsAttribBe, out, sizeof out) == 0;
}

// ntfs3 takes a one-byte system.dos_attrib as the whole attribute word on
// older kernels, dropping the compressed and sparse bits: write the word.
bool WriteNtfs3(const std::string& path, int fd, DWORD bits) {
    unsigned char value[4];
    if (GetXattr(path, fd, kNtfs3Attrib, value, sizeof value) != sizeof value) return false;
    uint32_t old = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 | uint32_t(value[3]) << 24;
    uint32_t word = WithDosBits(old, bits);
    if (word == old) return true;
    unsigned char out[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
    return SetXattr(path, fd, kNtfs3Attrib, out, sizeof out) == 0;
}

bool WriteFat(const std::string& path, int opened, DWORD bits) {
    int fd = opened >= 0 ? opened
             : ByDescriptor(path) ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)
                                  : OpenForIoctl(path, -1, nullptr);
    if (fd < 0) return false;
    uint32_t old = 0;
    bool ok = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &old) == 0;
    uint32_t word = WithDosBits(old, bits);
    if (ok && word != old) ok = ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &word) == 0;
    int err = errno;
    if (opened < 0) close(fd);
    errno = err;
    return ok;
}

bool HiddenName(const char* base) { return base[0] == '.' && base[1] != 0 && std::strcmp(base, "..") != 0; }

bool DefaultHidden(const std::string& path) {
    const char* slash = std::strrchr(path.c_str(), '/');
    return HiddenName(slash ? slash + 1 : path.c_str());
}

}  // namespace

DWORD AttributesOfEntry(const std::string& prefix, const char* name, size_t length, const struct stat& st, int dirFd,
                        std::string* path) {
    // The common case, a plain entry on a device known to keep the DOS
    // xattr, read by name in its folder: no path is made for it.
    auto& devices = Devices();
    if (!S_ISLNK(st.st_mode) && !g_noGetxattrat && g_lastDevice < devices.size() &&
        devices[g_lastDevice].dev == st.st_dev && devices[g_lastDevice].store == Store::DosXattr) {
        char text[64] = {};
        XattrArgs args{uint64_t(uintptr_t(text)), uint32_t(sizeof text - 1), 0};
        const long n = syscall(SYS_getxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kDosAttrib, &args, sizeof args);
        if (n >= 0 || (errno != ENOSYS && !NotSupported(errno))) {
            ++g_storeReads;
            const bool isDir = S_ISDIR(st.st_mode);
            DWORD attributes = isDir ? FILE_ATTRIBUTE_DIRECTORY : 0;
            // As AttributesOf below takes them.
            if (n > 0) {
                attributes |= DWORD(std::strtoul(text, nullptr, 16)) & kDosBits;
            } else {
                if (HiddenName(name)) attributes |= FILE_ATTRIBUTE_HIDDEN;
                if (!isDir) attributes |= FILE_ATTRIBUTE_ARCHIVE;
            }
            if (!isDir && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
            return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
        }
    }
    path->assign(prefix).append(name, length);
    return AttributesOf(*path, st, dirFd, name);
}

DWORD AttributesOf(const std::string& hostPath, const struct stat& st, int dirFd, const char* name) {
    DWORD attributes = 0;
    struct stat target = st;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        if (stat(hostPath.c_str(), &target) != 0) target = st;
    }
    bool isDir = S_ISDIR(target.st_mode);
    if (isDir) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    Store store = S_ISLNK(st.st_mode) ? Store::None : StoreFor(st.st_dev, hostPath);
    DWORD dos = 0;
    if (!S_ISLNK(st.st_mode) && ReadNative(store, st, hostPath, dirFd, name, &dos)) {
        attributes |= dos;
        // A native store's read-only bit is the whole truth; Wine's convention
        // also takes it from the write bits.
        if (store != Store::DosXattr) return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    } else {
        // No copy of the name: directory searches call this for every entry.
        if (name ? HiddenName(name) : DefaultHidden(hostPath)) attributes |= FILE_ATTRIBUTE_HIDDEN;
        if (!isDir) attributes |= FILE_ATTRIBUTE_ARCHIVE;
    }
    if (!isDir && (target.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL StoreAttributes(const std::string& hostPath, const struct stat& st, DWORD attributes, bool setModeBits, int fd) {
    DWORD bits = (attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes) & kDosBits;
    Store store = StoreFor(st.st_dev, hostPath, fd);
    const bool modeKeepsReadOnly = setModeBits && !S_ISDIR(st.st_mode);
    switch (store) {
    case Store::Ntfs3g:
        return WriteNtfs3g(hostPath, fd, bits) ? TRUE : FailErrno();
    case Store::Ntfs3:
        return WriteNtfs3(hostPath, fd, bits) ? TRUE : FailErrno();
    case Store::Fat:
        return WriteFat(hostPath, fd, bits) ? TRUE : FailErrno();
    case Store::DosXattr: {
        // A file without the xattr whose new bits are what it reads as
        // without one (read-only kept in its write bits) stays without: a
        // read-only bit cleared for a delete and set back leaves nothing
        // behind on the file's other names.
        char old[64];
        const bool none = GetXattr(hostPath, fd, kDosAttrib, old, sizeof old) < 0 && errno == ENODATA;
        DWORD plain = S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
        if (DefaultHidden(hostPath)) plain |= FILE_ATTRIBUTE_HIDDEN;
        if (none && (bits & ~DWORD(modeKeepsReadOnly ? FILE_ATTRIBUTE_READONLY : 0)) == plain) break;
        char text[16];
        int n = std::snprintf(text, sizeof text, "0x%x", unsigned(bits));
        if (SetXattr(hostPath, fd, kDosAttrib, text, size_t(n)) != 0) {
            if (!NotSupported(errno)) return FailErrno();
            LatchNone(st.st_dev, hostPath);
            store = Store::None;
        }
        break;
    }
    case Store::None:
        NoteNoAttributes(hostPath);
        break;
    }
    // Read-only is kept both in the xattr and in the write bits of a file, as Wine does.
    if (modeKeepsReadOnly) {
        mode_t mode = st.st_mode & 07777;
        mode = (bits & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        if (mode != (st.st_mode & 07777)) {
            if (fd >= 0)
                fchmod(fd, mode);
            else if (ByDescriptor(hostPath))
                chmod(hostPath.c_str(), mode);
            else
                fchmodat(AT_FDCWD, hostPath.c_str(), mode, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (store == Store::None) {
        bool hidden = (bits & FILE_ATTRIBUTE_HIDDEN) != 0;
        if ((bits & FILE_ATTRIBUTE_SYSTEM) || hidden != DefaultHidden(hostPath)) return Fail(ERROR_NOT_SUPPORTED);
    }
    return TRUE;
}

namespace {
struct RememberedDirectory {
    std::wstring name;      // as the caller spelt it, without trailing separators
    std::string driveRoot;  // the mapping the path was resolved under
    HostPath host;
};
RememberedDirectory g_directory;

std::wstring WithoutTrailingSeparators(std::wstring name) {
    while (name.size() > 3 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
    return name;
}
}  // namespace

// Only a "X:\..." name (a relative one depends on the current directory)
// whose every component was found with its exact spelling: resolving it again
// gives the same host path for as long as the mapping stays.
void RememberDirectory(LPCWSTR name, const HostPath& hp) {
    std::wstring spelt = WithoutTrailingSeparators(name ? name : L"");
    if (!hp.drive || spelt.size() < 4 || spelt[1] != L':' || (spelt[2] != L'\\' && spelt[2] != L'/')) return;
    std::wstring tail = spelt.substr(2);
    for (auto& c : tail)
        if (c == L'\\') c = L'/';
    if (hp.path.size() < hp.drive->root.size() || ToUtf8(tail) != hp.path.substr(hp.drive->root.size())) return;
    g_directory.name = std::move(spelt);
    g_directory.driveRoot = hp.drive->root;
    g_directory.host = hp;
}

std::string RecallDirectory(const std::wstring& name, bool* isDriveRoot) {
    if (g_directory.name.empty() || WithoutTrailingSeparators(name) != g_directory.name) return {};
    const Drive* drive = DriveByLetter(g_directory.name[0]);
    if (!drive || drive->root != g_directory.driveRoot) return {};
    *isDriveRoot = g_directory.host.isDriveRoot;
    return g_directory.host.path;
}

void FlushNotices() {
    // Every search entry passes here; nearly always nothing is pending.
    if (!g_sink || g_flushing || PendingNotices().empty()) return;
    struct Flushing {
        Flushing() { g_flushing = true; }
        ~Flushing() { g_flushing = false; }
    } flushing;
    auto& pending = PendingNotices();
    while (!pending.empty()) {
        std::wstring text = std::move(pending.front());
        pending.erase(pending.begin());
        g_sink(text);
    }
}

void SetNoticeSink(NoticeSink sink) { g_sink = sink; }

void ForgetAttributeStores() {
    g_directory = RememberedDirectory();
    Devices().clear();
    g_lastDevice = 0;
    WarnedDrives().clear();
    PendingNotices().clear();
}

unsigned AttributeStoreReads() { return g_storeReads; }

}  // namespace wincompat
