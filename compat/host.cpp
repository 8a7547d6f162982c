// The machine around the Linux build: sticks mounted on it, and the user's
// own data folder (the XDG base directory rules).
#include "compat/host.h"

#include "compat/internal.h"

#include <libmount.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace wincompat {
namespace {

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The buses a disk is unplugged from while the machine runs, as lsblk counts
// HOTPLUG: a device folder on the way up whose `subsystem` link names one.
bool HotplugBus(const std::string& folder) {
    static const char* const kBuses[] = {"usb", "ieee1394", "firewire", "mmc", "pcmcia", "ccw"};
    char target[4096];
    const ssize_t n = readlink((folder + "/subsystem").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* bus = slash ? slash + 1 : target;
    for (const char* known : kBuses)
        if (std::strcmp(bus, known) == 0) return true;
    return false;
}

// How the block device major:minor lies on a disk that leaves: "removable"
// (its own `removable`, or for a partition its disk's), "hot-pluggable"
// (attached through one of the buses above); empty for a fixed disk or a
// device sysfs does not know.
std::string StickDevice(const std::string& sys, const std::string& majorMinor) {
    char resolved[4096], root[4096];
    if (!realpath((sys + "/dev/block/" + majorMinor).c_str(), resolved) || !realpath(sys.c_str(), root)) return {};
    std::string folder = resolved;
    struct stat st;
    const std::string disk =
        stat((folder + "/partition").c_str(), &st) == 0 ? folder.substr(0, folder.rfind('/')) : folder;
    if (ReadLine(disk + "/removable") == "1") return "removable";
    const std::string top = root;
    while (folder.size() > top.size() && folder.compare(0, top.size(), top) == 0 && folder[top.size()] == '/') {
        if (HotplugBus(folder)) return "hot-pluggable";
        folder.erase(folder.rfind('/'));
    }
    return {};
}

std::string MajorMinor(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A FUSE mount of an image file has an anonymous device number: its source
// names the block device (a loop device, a stick's partition).
std::string SourceDevice(const char* source) {
    struct stat st;
    if (!source || std::strncmp(source, "/dev/", 5) != 0 || stat(source, &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    return MajorMinor(st.st_rdev);
}

// A line the parser cannot read is passed over, not the table.
int SkipBadLine(libmnt_table*, const char*, int) { return 1; }

bool MakeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<RemovableMount> FindRemovableMounts(const std::string& mountinfo, const std::string& sys) {
    std::vector<RemovableMount> found;
    libmnt_table* table = mnt_new_table();
    if (!table) return found;
    mnt_table_set_parser_errcb(table, SkipBadLine);
    if (mnt_table_parse_file(table, mountinfo.c_str()) != 0) {
        mnt_unref_table(table);
        return found;
    }
    std::set<std::string> devices;
    libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* fs = nullptr;
    while (it && mnt_table_next_fs(table, it, &fs) == 0) {
        // A bind mount of a folder of the stick is not the stick.
        const char* root = mnt_fs_get_root(fs);
        const char* target = mnt_fs_get_target(fs);
        if (!root || std::strcmp(root, "/") != 0 || !target) continue;
        const char* source = mnt_fs_get_source(fs);
        std::string device = MajorMinor(mnt_fs_get_devno(fs));
        std::string how = StickDevice(sys, device);
        if (how.empty()) {
            device = SourceDevice(source);
            if (device.empty() || (how = StickDevice(sys, device)).empty()) continue;
        }
        if (!devices.insert(device).second) continue;
        const char* type = mnt_fs_get_fstype(fs);
        found.push_back({target, source ? source : "", type ? type : "", how});
    }
    mnt_free_iter(it);
    mnt_unref_table(table);
    return found;
}

// Whether `folder` holds Windows/System32/config/SOFTWARE, each name in any
// letter case, as a Windows installation's volume does.
bool HoldsWindows(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* const names[] = {"Windows", "System32", "config", "SOFTWARE"};
    for (size_t i = 0; fd >= 0 && i < 4; ++i) {
        const std::string found = LookupComponent(fd, names[i]);
        struct stat st {};
        const bool last = i == 3;
        int next = -1;
        if (!found.empty() && fstatat(fd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) {
            if (last) {
                close(fd);
                return true;
            }
            next = openat(fd, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(fd);
        fd = next;
    }
    if (fd >= 0) close(fd);
    return false;
}

std::vector<RemovableMount> FindWindowsMounts(const std::string& mountinfo) {
    std::vector<RemovableMount> found;
    libmnt_table* table = mnt_new_table();
    if (!table) return found;
    mnt_table_set_parser_errcb(table, SkipBadLine);
    if (mnt_table_parse_file(table, mountinfo.c_str()) != 0) {
        mnt_unref_table(table);
        return found;
    }
    std::set<std::string> targets;
    libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* fs = nullptr;
    while (it && mnt_table_next_fs(table, it, &fs) == 0) {
        const char* root = mnt_fs_get_root(fs);
        const char* target = mnt_fs_get_target(fs);
        const char* type = mnt_fs_get_fstype(fs);
        if (!root || std::strcmp(root, "/") != 0 || !target || !type) continue;
        // ntfs-3g mounts as fuseblk (fuse for an image file); the kernel's
        // drivers as ntfs3 or ntfs. The tree decides, whatever FUSE it is.
        const std::string kind = type;
        const bool fuse = kind == "fuse" || kind == "fuseblk" || kind.compare(0, 5, "fuse.") == 0 ||
                          kind.compare(0, 8, "fuseblk.") == 0;
        if (kind != "ntfs3" && kind != "ntfs" && !fuse) continue;
        if (!targets.insert(target).second || !HoldsWindows(target)) continue;
        const char* source = mnt_fs_get_source(fs);
        found.push_back({target, source ? source : "", kind, ""});
    }
    mnt_free_iter(it);
    mnt_unref_table(table);
    return found;
}

std::string MountTable() {
    const char* mountinfo = std::getenv("WINCOMPAT_MOUNTINFO");
    return mountinfo && *mountinfo ? mountinfo : "/proc/self/mountinfo";
}

std::string SysfsRoot() {
    const char* sys = std::getenv("WINCOMPAT_SYSFS");
    return sys && *sys ? sys : "/sys";
}

std::vector<RemovableMount> FindRemovableMounts() { return FindRemovableMounts(MountTable(), SysfsRoot()); }

std::vector<RemovableMount> FindWindowsMounts() { return FindWindowsMounts(MountTable()); }

MountMonitor::MountMonitor() {
    monitor_ = mnt_new_monitor();
    if (!monitor_) return;
    // The kernel's table, watched as the system's tools watch it (a drawn
    // table a test names is read again on each change the kernel reports).
    const int watching = mnt_monitor_enable_kernel(monitor_, 1);
    fd_ = watching == 0 ? mnt_monitor_get_fd(monitor_) : -1;
}

MountMonitor::~MountMonitor() {
    if (monitor_) mnt_unref_monitor(monitor_);
}

bool MountMonitor::Wait(int milliseconds) {
    if (fd_ < 0) return false;
    struct pollfd fd = {fd_, POLLIN, 0};
    return poll(&fd, 1, milliseconds) > 0;
}

bool MountMonitor::TakeChanges(bool seen) {
    if (fd_ < 0) return false;
    bool changed = seen;
    const char* file = nullptr;
    int type = 0;
    while (mnt_monitor_next_change(monitor_, &file, &type) == 0) changed = true;
    return changed;
}

std::string HostText(const std::wstring& text) { return ToUtf8(text); }
std::wstring WideText(const std::string& text) { return FromUtf8(text); }

std::wstring WindowsPathOf(const std::string& hostPath) { return ToWindowsPath(hostPath); }

OwnFolder IsOwnFolder(const std::wstring& path, std::wstring* why) {
    HostPath host = ToHostPath(path.c_str());
    struct stat st;
    if (!host.ok || lstat(host.path.c_str(), &st) != 0) {
        const bool missing = host.ok ? errno == ENOENT : (host.error == ERROR_FILE_NOT_FOUND ||
                                                          host.error == ERROR_PATH_NOT_FOUND);
        if (why) *why = missing ? L"not there" : L"cannot be looked at";
        return missing ? OwnFolder::Missing : OwnFolder::No;
    }
    if (S_ISLNK(st.st_mode)) {
        if (why) *why = L"a link, not a folder";
        return OwnFolder::No;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = L"a file, not a folder";
        return OwnFolder::No;
    }
    if (st.st_uid != geteuid()) {
        if (why) *why = L"owned by uid " + std::to_wstring(st.st_uid) + L", not by the user running the cleaner";
        return OwnFolder::No;
    }
    return OwnFolder::Yes;
}

std::string UserDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (data && data[0] == '/') return data;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return (folder == "/" ? "" : folder) + "/.local/share";
}

bool MakeUserDataFolder() {
    const std::string folder = UserDataFolder();
    return !folder.empty() && MakeFolders(folder);
}

}  // namespace wincompat
