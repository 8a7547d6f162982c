// What the Linux build asks of the machine it runs on that Win32 has no
// call for: folders to take as drives, the sticks mounted here, and the
// folder where Linux keeps this user's data.
#pragma once

#include <string>
#include <vector>

struct libmnt_monitor;

namespace wincompat {

// Maps each folder (an absolute Linux path) as a removable drive, at the
// first letters from E: on that no drive holds, in order; `letters` gets
// them. False, mapping nothing more, when the letters run out.
bool MapRemovableFolders(const std::vector<std::string>& folders, std::vector<wchar_t>* letters);
// Maps the folder (an absolute Linux path) as fixed drive C:, whatever
// WINCOMPAT_DRIVES says of C:.
bool MapSystemFolder(const std::string& folder);
// The Linux folder behind a drive letter; empty when none.
std::string DriveFolder(wchar_t letter);

struct RemovableMount {
    std::string mountPoint;
    std::string source;  // the device, as the mount table names it
    std::string type;    // the file system
    std::string how;     // "removable", or "hot-pluggable" (USB, FireWire, MMC)
};
// The one discovery of drives mounted here: every file system mounted (its
// whole tree, not a bind mount of a folder of it) from a disk whose sysfs
// `removable` says 1 or that hangs on a hot-pluggable bus, once per device
// (its first mount), in the order of the mount table, read by libmount.
std::vector<RemovableMount> FindRemovableMounts(const std::string& mountinfo, const std::string& sys);
// The same of this machine: /proc/self/mountinfo and /sys, or the mount
// table and sysfs tree a test names in WINCOMPAT_MOUNTINFO and WINCOMPAT_SYSFS.
std::vector<RemovableMount> FindRemovableMounts();
// Every NTFS file system mounted whole (ntfs-3g, ntfs3) that holds a Windows
// installation (Windows/System32/config/SOFTWARE, any letter case), once per
// mount point, from the mount table `mountinfo` (or this machine's, or the
// one WINCOMPAT_MOUNTINFO names).
std::vector<RemovableMount> FindWindowsMounts(const std::string& mountinfo);
std::vector<RemovableMount> FindWindowsMounts();

// libmount's monitor of the mount table FindRemovableMounts() reads: its
// descriptor turns readable when a file system is mounted or unmounted.
class MountMonitor {
public:
    MountMonitor();
    ~MountMonitor();
    MountMonitor(const MountMonitor&) = delete;
    MountMonitor& operator=(const MountMonitor&) = delete;
    // -1 when the monitor could not be opened.
    int fd() const { return fd_; }
    // Waits up to `milliseconds` for a change; true when one came.
    bool Wait(int milliseconds);
    // Takes every change reported so far; true when there was one, or when
    // `seen` (a wait of the caller's on fd() ended on it).
    bool TakeChanges(bool seen);

private:
    ::libmnt_monitor* monitor_ = nullptr;
    int fd_ = -1;
};

// Forgets the folder MapRemovableFolders mapped at this letter (its stick
// was unmounted); false when none was mapped there.
bool UnmapRemovableFolder(wchar_t letter);

// WaitForSingleObject on the console's input also ends (WAIT_TIMEOUT) when
// this descriptor turns readable; -1 for none. TakeConsoleWake() says whether
// it did since it was last asked: the poll that saw it readable may have
// taken the event with it (an epoll descriptor's is taken so).
void WakeConsoleWaitOn(int fd);
bool TakeConsoleWake();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, as a
// Linux path; empty when neither can be named.
std::string UserDataFolder();
// Makes UserDataFolder() and each missing folder on the way, mode 0700;
// true when it is a directory.
bool MakeUserDataFolder();

// The Win32 path of a Linux path (a mapped drive's letter when it lies on
// one, else Z:).
std::wstring WindowsPathOf(const std::string& hostPath);

enum class OwnFolder { Yes, Missing, No };
// Whether a Win32 path names a real folder (not a link) whose owner is this
// process's effective user; for No, `why` says what it is instead.
OwnFolder IsOwnFolder(const std::wstring& path, std::wstring* why);

// Whether the file system at a Linux path keeps NTFS security descriptors
// (ntfs-3g's system.ntfs_acl, the kernel ntfs3 driver's system.ntfs_security).
bool KeepsNtfsDescriptors(const std::string& hostPath);

// The program's wide text as the host's UTF-8, and back.
std::string HostText(const std::wstring& text);
std::wstring WideText(const std::string& text);

}  // namespace wincompat
