// The machine around the Linux build: sticks mounted on it, and the user's
// own data folder (the XDG base directory rules).
#include "compat/host.h"

#include "compat/internal.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace wincompat {
namespace {

// The mount table writes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether the block device major:minor lies on a removable disk: its own
// `removable`, or for a partition its disk's (the folder above it).
bool RemovableDevice(const std::string& sys, const std::string& majorMinor) {
    const std::string device = sys + "/dev/block/" + majorMinor;
    char resolved[4096];
    if (!realpath(device.c_str(), resolved)) return false;
    std::string folder = resolved;
    struct stat st;
    if (stat((folder + "/partition").c_str(), &st) == 0) folder = folder.substr(0, folder.rfind('/'));
    return ReadLine(folder + "/removable") == "1";
}

// A FUSE mount (ntfs-3g) has an anonymous device number: its source names
// the block device.
std::string SourceDevice(const std::string& source) {
    struct stat st;
    if (source.compare(0, 5, "/dev/") != 0 || stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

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
    std::set<std::string> devices;
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, mountPoint, options, field;
        if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint >> options)) continue;
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        if (field != "-" || !(fields >> type >> source)) continue;
        // A bind mount of a folder of the stick is not the stick.
        if (root != "/") continue;
        source = Unescape(source);
        std::string device = majorMinor;
        if (!RemovableDevice(sys, device)) {
            device = SourceDevice(source);
            if (device.empty() || !RemovableDevice(sys, device)) continue;
        }
        if (!devices.insert(device).second) continue;
        found.push_back({Unescape(mountPoint), source, type});
    }
    return found;
}

std::vector<RemovableMount> FindRemovableMounts() {
    const char* mountinfo = std::getenv("WINCOMPAT_MOUNTINFO");
    const char* sys = std::getenv("WINCOMPAT_SYSFS");
    return FindRemovableMounts(mountinfo && *mountinfo ? mountinfo : "/proc/self/mountinfo",
                               sys && *sys ? sys : "/sys");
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
