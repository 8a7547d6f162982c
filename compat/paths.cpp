// Drive letters, volumes and the translation of Win32 paths to Linux paths.
//
// WINCOMPAT_DRIVES="C=/srv/pc/c;E=/media/stick:removable;*=/srv/reserved:fixed"
// maps drive letters to directories. A drive is fixed media unless marked
// ":removable" (or ":other", a medium that is neither); "*" declares a volume
// without a drive letter, enumerated just before the lettered drive declared
// after it. Absolute Linux paths outside every drive show as Z:.
//
// WINCOMPAT_DRIVES_FILE names a file holding the same text (';' or new lines
// between drives), read again each time the program asks for the drives
// (GetLogicalDrives, FindFirstVolumeW): a test plugs and pulls drives while
// the program runs. It wins over WINCOMPAT_DRIVES.
#include <dirent.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/inotify.h>
#include <climits>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <cstdlib>
#include <cwctype>
#include <sstream>

#include "compat/internal.h"

namespace wincompat {
namespace {

std::vector<Drive>* g_drives = nullptr;
// Drives the program maps itself (folders named on its command line, sticks
// found mounted), after those of WINCOMPAT_DRIVES.
std::vector<std::pair<wchar_t, std::string>> g_addedDrives;
std::string g_systemFolder;  // drive C: of an offline Windows, before any other

std::wstring VolumeNameFor(size_t index) {
    wchar_t buffer[64];
    swprintf(buffer, 64, L"\\\\?\\Volume{6d1f7c2a-0000-4000-8000-%012zx}\\", index + 1);
    return buffer;
}

std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string DriveMappings() {
    if (const char* file = std::getenv("WINCOMPAT_DRIVES_FILE")) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(text.begin(), text.end(), '\n', ';');
        return text;
    }
    const char* mappings = std::getenv("WINCOMPAT_DRIVES");
    return mappings ? mappings : "";
}

void LoadDrives() {
    auto drives = std::make_unique<std::vector<Drive>>();
    if (!g_systemFolder.empty()) drives->push_back({L'C', TrimSlashes(g_systemFolder), DriveKind::Fixed, L""});
    std::stringstream all(DriveMappings());
    std::string item;
    while (std::getline(all, item, ';')) {
        auto eq = item.find('=');
        if (eq != 1 || item.size() < 3) continue;
        char letter = item[0];
        std::string rest = item.substr(2);
        DriveKind kind = DriveKind::Fixed;
        auto colon = rest.rfind(':');
        if (colon != std::string::npos) {
            std::string tag = rest.substr(colon + 1);
            if (tag == "removable" || tag == "fixed" || tag == "other") {
                kind = tag == "removable" ? DriveKind::Removable
                                          : tag == "fixed" ? DriveKind::Fixed : DriveKind::Other;
                rest.resize(colon);
            }
        }
        if (rest.empty() || rest[0] != '/') continue;
        wchar_t upper = letter == '*' ? 0 : wchar_t(std::towupper(letter));
        if (upper != 0 && (upper < L'A' || upper > L'Z')) continue;
        if (upper != 0 && std::any_of(drives->begin(), drives->end(),
                                      [&](const Drive& d) { return d.letter == upper; }))
            continue;
        drives->push_back({upper, TrimSlashes(rest), kind, L""});
    }
    for (const auto& added : g_addedDrives)
        if (std::none_of(drives->begin(), drives->end(), [&](const Drive& d) { return d.letter == added.first; }))
            drives->push_back({added.first, TrimSlashes(added.second), DriveKind::Removable, L""});
    // Drive-letter order; a volume without a letter comes just before the
    // lettered drive declared after it (Windows often lists its "System
    // Reserved" partition first), or last when none is.
    std::vector<std::pair<uint32_t, Drive>> keyed;
    uint32_t nextLetterKey = 0x20000;
    for (size_t i = drives->size(); i-- > 0;) {
        const Drive& d = (*drives)[i];
        if (d.letter != 0) nextLetterKey = uint32_t(d.letter) * 2 + 1;
        keyed.emplace_back(d.letter != 0 ? nextLetterKey : nextLetterKey - 1, d);
    }
    std::reverse(keyed.begin(), keyed.end());
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    drives->clear();
    for (auto& k : keyed) drives->push_back(std::move(k.second));
    for (size_t i = 0; i < drives->size(); ++i) (*drives)[i].volumeName = VolumeNameFor(i);
    // A caller may still hold a Drive of the list before (a path being
    // resolved while the drives change): the old lists are kept.
    static std::vector<std::unique_ptr<std::vector<Drive>>> earlier;
    if (g_drives) earlier.emplace_back(g_drives);
    g_drives = drives.release();
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string CurrentDirectory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// Finds `name` in the directory open as `dirFd`, exactly or ignoring case;
// empty when it is not there. Each component is looked up relative to its
// directory, so a path resolves in time linear in its length.
// FNV-1a of the name with its letters folded as the lookup compares them.
uint64_t FoldedHash(const char* utf8) {
    uint64_t h = 1469598103934665603ull;
    // Nearly every name is ASCII: folded in place, with nothing allocated.
    const char* c = utf8;
    for (; *c && static_cast<unsigned char>(*c) < 0x80; ++c)
        h = (h ^ uint64_t(uint32_t(FoldCase(wchar_t(static_cast<unsigned char>(*c)))))) * 1099511628211ull;
    if (!*c) return h;
    h = 1469598103934665603ull;
    for (wchar_t w : ToLowerW(FromUtf8(utf8))) {
        h = (h ^ uint64_t(uint32_t(w))) * 1099511628211ull;
    }
    return h;
}

// A folder's folded names as 16-bit fingerprints in one array (open
// addressing, linear probing): a folder of 100,000 names costs a third of a
// megabyte. It answers "certainly not here" or "may be here"; the second sends
// the lookup to read the folder. A name removed is not erased, as another
// name may share its fingerprint and would then look absent: it stays as a
// stale "may be", and a table that fills up has its folder read afresh.
class NameFilter {
public:
    // Room for `names` at six in ten slots used.
    explicit NameFilter(size_t names = 0) : slots_(names * 5 / 3 + 64, kEmpty) {}
    // False when the table is full: the folder must be read again.
    bool Insert(uint64_t folded) {
        if ((used_ + 1) * 5 > slots_.size() * 4) return false;
        folded = Mix(folded);
        size_t i = Home(folded);
        while (slots_[i] != kEmpty) i = Next(i);
        slots_[i] = Print(folded);
        ++used_;
        return true;
    }
    bool MayContain(uint64_t folded) const {
        folded = Mix(folded);
        const uint16_t print = Print(folded);
        for (size_t i = Home(folded); slots_[i] != kEmpty; i = Next(i))
            if (slots_[i] == print) return true;
        return false;
    }
    size_t Used() const { return used_; }

private:
    static constexpr uint16_t kEmpty = 0;
    // FNV's high bits mix poorly; the home and the print come from one
    // well-mixed 64-bit value, so they are independent.
    static uint64_t Mix(uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }
    static uint16_t Print(uint64_t h) { return uint16_t(h >> 48) ? uint16_t(h >> 48) : 1; }
    size_t Home(uint64_t h) const { return size_t((uint64_t(uint32_t(h)) * slots_.size()) >> 32); }
    size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    std::vector<uint16_t> slots_;  // at most eight in ten used: a probe stays short
    size_t used_ = 0;
};

// Names are looked up case-blind by reading the folder; a restore into a
// folder of N entries looks up a name that is not there yet, so N restores
// would read N^2 entries. The folded names of large folders are kept, each
// folder watched through inotify: every change made by anyone, this process
// included, is queued before the call that made it returns, and is applied
// before the next lookup, so a name written in another case by another
// program between two calls is still found. A kept folder answers only
// "certainly not here"; a name that may be there is looked for by reading.
class FoldedNames {
public:
    // True when `folded` is certainly not among the folder's names; false when
    // it may be, or the folder is not kept (then `listed`, when the caller read
    // the folder, is kept for next time).
    bool CertainlyAbsent(int dirFd, uint64_t folded, const OpenFileRecord* known) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat st;
        if (!Ready()) return false;
        if (known) {
            st.st_dev = known->dev;
            st.st_ino = known->ino;
        } else if (fstat(dirFd, &st) != 0) {
            return false;
        }
        Drain();
        auto it = byInode_.find({st.st_dev, st.st_ino});
        if (it == byInode_.end()) return false;
        Folder& folder = folders_[it->second];
        folder.lastUse = ++clock_;
        return folder.filled && !folder.names.MayContain(folded);
    }

    // Starts keeping the folder; the watch comes first, so a change made
    // while the caller reads it is applied on top of what it read. `names`:
    // about how many it held when last kept, to size the table.
    int Watch(int dirFd, size_t* names) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat st;
        *names = 0;
        if (!Ready() || fstat(dirFd, &st) != 0) return -1;
        if (byInode_.count({st.st_dev, st.st_ino})) return -1;
        auto hint = refilled_.find({st.st_dev, st.st_ino});
        if (hint != refilled_.end()) {
            *names = hint->second;
            refilled_.erase(hint);
        }
        if (folders_.size() >= kMaxFolders) Evict();
        std::string self = "/proc/self/fd/" + std::to_string(dirFd);
        int wd = inotify_add_watch(fd_, self.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                        IN_DELETE_SELF | IN_ONLYDIR);
        if (wd < 0) return -1;
        Folder& folder = folders_[wd];
        folder = Folder();
        folder.key = {st.st_dev, st.st_ino};
        folder.lastUse = ++clock_;
        byInode_[folder.key] = wd;
        return wd;
    }

    // What the caller read; a folder too small to be worth its watch is
    // let go instead.
    void Fill(int wd, NameFilter&& listed, bool keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = folders_.find(wd);
        if (it == folders_.end()) return;
        // Changes another thread applied while the caller read are in the
        // table the listing would replace: such a folder is read again next time.
        if (!keep || it->second.names.Used() > 0 || it->second.removed > 0) {
            inotify_rm_watch(fd_, wd);
            Drop(wd);
            return;
        }
        it->second.names = std::move(listed);
        it->second.filled = true;
        Drain();
    }

private:
    static constexpr size_t kMaxFolders = 32;
    struct Folder {
        std::pair<dev_t, ino_t> key;
        NameFilter names;  // each name's folded fingerprint, once per name made
        size_t removed = 0;  // names in `names` since removed
        uint64_t lastUse = 0;
        bool filled = false;  // the caller's listing is in
    };

    bool Ready() {
        if (fd_ == -2) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return fd_ >= 0;
    }

    void Drop(int wd) {
        auto it = folders_.find(wd);
        if (it == folders_.end()) return;
        byInode_.erase(it->second.key);
        folders_.erase(it);
    }

    void Evict() {
        auto oldest = folders_.begin();
        for (auto it = folders_.begin(); it != folders_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        inotify_rm_watch(fd_, oldest->first);
        Drop(oldest->first);
    }

    void Drain() {
        alignas(inotify_event) char buffer[16384];
        for (bool more = true; more;) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) return;
            // A read gives every queued event that fits: one that left room
            // for the largest event emptied the queue, with no read more.
            more = size_t(got) + sizeof(inotify_event) + NAME_MAX + 1 > sizeof buffer;
            for (char* at = buffer; at < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    // Changes were lost: nothing kept can be trusted.
                    for (auto& entry : folders_) inotify_rm_watch(fd_, entry.first);
                    folders_.clear();
                    byInode_.clear();
                    continue;
                }
                auto it = folders_.find(event->wd);
                if (it == folders_.end()) continue;
                if (event->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    Drop(event->wd);
                    continue;
                }
                if (!event->len) continue;
                Folder& folder = it->second;
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (!folder.names.Insert(FoldedHash(event->name))) {
                        // Full: the next lookup reads the folder again, into a
                        // table sized to what it holds now.
                        if (refilled_.size() >= kMaxFolders) refilled_.clear();
                        refilled_[folder.key] = folder.names.Used() - std::min(folder.removed, folder.names.Used());
                        inotify_rm_watch(fd_, event->wd);
                        Drop(event->wd);
                    }
                } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    ++folder.removed;
                }
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -2;
    uint64_t clock_ = 0;
    std::map<int, Folder> folders_;  // by watch
    std::map<std::pair<dev_t, ino_t>, int> byInode_;
    std::map<std::pair<dev_t, ino_t>, size_t> refilled_;  // let go as full: about how many names they held
};

FoldedNames& KeptFolders() {
    static FoldedNames* kept = new FoldedNames;  // never destroyed: used up to the process's end
    return *kept;
}

// Folders smaller than this are read each time: cheaper than a watch.
constexpr size_t kKeptFolderSize = 64;

}  // namespace

std::string LookupComponent(int dirFd, const std::string& name, struct stat* exact, bool* statted,
                            const OpenFileRecord* folder, bool fresh) {
    struct stat st;
    if (statted) *statted = false;
    if (fresh && KeptFolders().CertainlyAbsent(dirFd, FoldedHash(name.c_str()), folder)) return {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (exact) *exact = st;
        if (statted) *statted = true;
        return name;
    }
    const uint64_t wanted = FoldedHash(name.c_str());
    if (KeptFolders().CertainlyAbsent(dirFd, wanted, folder)) return {};
    int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return {};
    DIR* d = fdopendir(listFd);
    if (!d) {
        close(listFd);
        return {};
    }
    size_t guess = 0;
    int wd = KeptFolders().Watch(dirFd, &guess);
    NameFilter listed(guess);
    size_t count = 0;
    bool fits = true;
    std::wstring wantedName = ToLowerW(FromUtf8(name));
    std::string found;
    while (dirent* e = readdir(d)) {
        // Names that fold alike hash alike: the hash, made without copying
        // the name, spares nearly every name its folded copy.
        const uint64_t folded = FoldedHash(e->d_name);
        if (wd >= 0) {
            ++count;
            fits = fits && listed.Insert(folded);
        }
        if (found.empty() && folded == wanted && ToLowerW(FromUtf8(e->d_name)) == wantedName) {
            found = e->d_name;
            if (wd < 0) break;
        }
    }
    // More names than the table had room for: read again into one sized to
    // them (no list of the names is held meanwhile).
    if (wd >= 0 && !fits && count >= kKeptFolderSize) {
        listed = NameFilter(count);
        rewinddir(d);
        fits = true;
        while (dirent* e = readdir(d)) fits = fits && listed.Insert(FoldedHash(e->d_name));
    }
    closedir(d);
    // A small folder is not worth its watch: the next lookup reads it again.
    if (wd >= 0) KeptFolders().Fill(wd, std::move(listed), fits && count >= kKeptFolderSize);
    return found;
}

const std::vector<Drive>& Drives() {
    if (!g_drives) LoadDrives();
    return *g_drives;
}

void ReloadDrives() { LoadDrives(); }

bool MapRemovableFolders(const std::vector<std::string>& folders, std::vector<wchar_t>* letters) {
    std::vector<wchar_t> given;
    wchar_t next = L'E';
    for (const std::string& folder : folders) {
        while (next <= L'Z' && (DriveByLetter(next) ||
                                std::any_of(g_addedDrives.begin(), g_addedDrives.end(),
                                            [&](const auto& a) { return a.first == next; })))
            ++next;
        if (next > L'Z' || folder.empty() || folder[0] != '/') return false;
        given.push_back(next);
        g_addedDrives.emplace_back(next, folder);
        ++next;
    }
    LoadDrives();
    if (letters) *letters = given;
    return true;
}

bool MapSystemFolder(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return false;
    g_systemFolder = folder;
    LoadDrives();
    return true;
}

bool UnmapRemovableFolder(wchar_t letter) {
    const auto at = std::find_if(g_addedDrives.begin(), g_addedDrives.end(),
                                 [&](const auto& a) { return a.first == letter; });
    if (at == g_addedDrives.end()) return false;
    g_addedDrives.erase(at);
    LoadDrives();
    return true;
}

void ForgetMappedFolders() {
    g_addedDrives.clear();
    g_systemFolder.clear();
    LoadDrives();
}

std::string DriveFolder(wchar_t letter) {
    const Drive* drive = DriveByLetter(letter);
    return drive ? drive->root : std::string();
}

void ReloadDrivesFromFile() {
    if (std::getenv("WINCOMPAT_DRIVES_FILE")) LoadDrives();
}

// The stick leaves with its files: its folder moves aside, as if pulled out.
namespace {
bool g_pulled = false;  // a test pulled a drive: only then is a drive's folder asked for
}

void PullDrive(wchar_t letter) {
    const Drive* drive = DriveByLetter(letter);
    if (drive) rename(drive->root.c_str(), (drive->root + ".pulled").c_str());
    g_pulled = true;
}

bool DriveGone(wchar_t letter) {
    if (!g_pulled || !letter) return false;
    const Drive* drive = DriveByLetter(letter);
    struct stat st;
    return drive && stat(drive->root.c_str(), &st) != 0;
}

const Drive* DriveByLetter(wchar_t letter) {
    letter = wchar_t(std::towupper(letter));
    for (const auto& d : Drives())
        if (d.letter == letter) return &d;
    return nullptr;
}

std::wstring ToWindowsPath(const std::string& hostPath) {
    const Drive* best = nullptr;
    for (const auto& d : Drives()) {
        if (d.letter == 0) continue;
        const std::string& r = d.root;
        bool under = hostPath == r || (hostPath.compare(0, r.size(), r) == 0 &&
                                       (r == "/" || hostPath[r.size()] == '/'));
        if (under && (!best || r.size() > best->root.size())) best = &d;
    }
    std::string rest = best ? hostPath.substr(best->root == "/" ? 0 : best->root.size()) : hostPath;
    std::wstring result;
    result += best ? best->letter : L'Z';
    result += L':';
    std::wstring wrest = FromUtf8(rest);
    std::replace(wrest.begin(), wrest.end(), L'/', L'\\');
    if (wrest.empty() || wrest[0] != L'\\') wrest.insert(wrest.begin(), L'\\');
    return result + wrest;
}

namespace {

// Win32 takes a last component named CON, PRN, AUX, NUL, COM1-COM9 or
// LPT1-LPT9, with any extension, for a device.
bool IsDosDeviceName(const std::wstring& name) {
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = wchar_t(std::towlower(c));
    if (base == L"con" || base == L"prn" || base == L"aux" || base == L"nul") return true;
    return base.size() == 4 && (base.compare(0, 3, L"com") == 0 || base.compare(0, 3, L"lpt") == 0) &&
           base[3] >= L'1' && base[3] <= L'9';
}

}  // namespace

// Differences from Windows: UNC paths are not supported; after "\\?\" the
// path is taken as it is (no trailing dots or spaces dropped, no device
// names), though "." and ".." still resolve; without it, trailing dots and
// spaces are removed from the last component only, as Win32 path
// normalisation does, and a last component that Win32 takes for a device is
// refused with ERROR_INVALID_NAME: no device is ever opened here.
HostPath ToHostPath(LPCWSTR raw) {
    HostPath out;
    if (!raw || !*raw) return out;
    std::wstring path(raw);
    const bool literal = path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && path[2] == L'?' && IsSep(path[3]);
    if (literal) path.erase(0, 4);
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
        out.error = ERROR_BAD_NETPATH;
        return out;
    }

    // Make it absolute in Windows terms: letter, colon, components.
    std::wstring absolute;
    if (path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) {
        absolute = path;
        if (absolute.size() == 2 || !IsSep(absolute[2])) absolute.insert(2, L"\\");
    } else {
        std::wstring cwd = ToWindowsPath(CurrentDirectory());
        absolute = IsSep(path[0]) ? cwd.substr(0, 2) + path : cwd + L"\\" + path;
    }

    wchar_t letter = wchar_t(std::towupper(absolute[0]));
    const Drive* drive = DriveByLetter(letter);
    std::string root;
    if (drive) {
        root = drive->root;
        out.drive = drive;
    } else if (letter == L'Z') {
        root = "/";
    } else {
        out.error = ERROR_PATH_NOT_FOUND;
        return out;
    }

    std::vector<std::wstring> parts;
    std::wstring part;
    for (size_t i = 2; i <= absolute.size(); ++i) {
        if (i == absolute.size() || IsSep(absolute[i])) {
            if (part == L"..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != L".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += absolute[i];
        }
    }
    if (!parts.empty() && !literal) {
        auto& last = parts.back();
        while (!last.empty() && (last.back() == L'.' || last.back() == L' ')) last.pop_back();
        if (last.empty()) parts.pop_back();
        if (!parts.empty() && !IsSep(absolute.back()) && IsDosDeviceName(parts.back())) {
            out.error = ERROR_INVALID_NAME;
            return out;
        }
    }

    out.letter = letter;
    out.isDriveRoot = parts.empty();
    // Components from `first` on are resolved from `root`.
    size_t first = 0;
    int heldFd = -1;
    if (HeldFolderOnWay(letter, parts, &heldFd, &first)) {
        root = "/proc/self/fd/" + std::to_string(heldFd);
        out.viaHeld = true;
    }

    std::string host = root;
    // Most paths name what is there in its own case: one lookup of the whole
    // path finds it, as the walk below would, component by component.
    if (first < parts.size()) {
        std::string exact = root;
        for (size_t i = first; i < parts.size(); ++i) {
            if (exact != "/") exact += '/';
            exact += ToUtf8(parts[i]);
        }
        // Below a held folder, asked of its descriptor: the same file as its
        // /proc name leads to, without the kernel resolving that name.
        const size_t below = root.size() + 1;
        const bool inHeld = out.viaHeld && first + 1 == parts.size();
        if ((inHeld ? fstatat(heldFd, exact.c_str() + below, &out.st, AT_SYMLINK_NOFOLLOW)
                    : fstatat(AT_FDCWD, exact.c_str(), &out.st, AT_SYMLINK_NOFOLLOW)) == 0) {
            out.ok = true;
            out.statKnown = true;
            out.path = std::move(exact);
            out.parts = std::move(parts);
            if (inHeld) {
                out.heldFd = heldFd;
                out.heldName = below;
            }
            return out;
        }
    }
    // The directory reached so far stays open: each component is resolved
    // from it, never by the whole path again. Links on the way are followed,
    // as the kernel would follow them in the full path.
    int dirFd = first == parts.size() ? -1 : open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = first; i < parts.size(); ++i) {
        std::string name = ToUtf8(parts[i]);
        if (dirFd >= 0) {
            std::string found = LookupComponent(dirFd, name);
            int next = -1;
            if (!found.empty()) {
                name = found;
                if (i + 1 < parts.size()) next = openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            close(dirFd);
            dirFd = next;
        }
        if (host != "/") host += '/';
        host += name;
    }
    if (dirFd >= 0) close(dirFd);
    out.ok = true;
    out.path = host;
    // The held folder itself: through the descriptor's link, never the link.
    if (out.viaHeld && first == parts.size()) out.path += "/.";
    out.parts = std::move(parts);
    return out;
}

}  // namespace wincompat

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    WINCOMPAT_FAULT("GetCurrentDirectoryW", 0);
    char raw[4096];
    if (!getcwd(raw, sizeof raw)) return wincompat::FailErrno();
    std::wstring path = wincompat::ToWindowsPath(raw);
    if (!buffer || size <= path.size()) return DWORD(path.size() + 1);
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return DWORD(path.size());
}

namespace {

DWORD CopyOut(const std::wstring& text, DWORD size, LPWSTR buffer) {
    if (!buffer || size <= text.size()) return DWORD(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return DWORD(text.size());
}

}  // namespace

// Differences from Windows: no UNC paths or devices (ERROR_BAD_NETPATH,
// ERROR_INVALID_NAME are not produced: the text is only made whole); a
// "\\?\" path comes back as it is, as on Windows.
DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    WINCOMPAT_FAULT("GetFullPathNameW", 0);
    using wincompat::IsSep;
    if (filePart) *filePart = nullptr;
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::wstring path(name);
    if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && path[2] == L'?' && IsSep(path[3]))
        return CopyOut(path, size, buffer);
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
        SetLastError(ERROR_BAD_NETPATH);
        return 0;
    }
    std::wstring absolute;
    if (path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) {
        absolute = path;
        if (absolute.size() == 2 || !IsSep(absolute[2])) absolute.insert(2, L"\\");
    } else {
        std::wstring cwd = wincompat::ToWindowsPath(wincompat::CurrentDirectory());
        absolute = IsSep(path[0]) ? cwd.substr(0, 2) + path : cwd + L"\\" + path;
    }
    std::vector<std::wstring> parts;
    std::wstring part;
    for (size_t i = 2; i <= absolute.size(); ++i) {
        if (i == absolute.size() || IsSep(absolute[i])) {
            if (part == L"..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != L".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += absolute[i];
        }
    }
    const bool folder = IsSep(absolute.back());
    if (!parts.empty() && !folder) {
        std::wstring& last = parts.back();
        while (!last.empty() && (last.back() == L'.' || last.back() == L' ')) last.pop_back();
        if (last.empty()) parts.pop_back();
    }
    std::wstring out;
    out += wchar_t(std::towupper(absolute[0]));
    out += L":\\";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? L"\\" : L"") + parts[i];
    if (folder && !parts.empty()) out += L'\\';
    const DWORD result = CopyOut(out, size, buffer);
    if (filePart && buffer && result < size && !parts.empty() && !folder)
        *filePart = buffer + (out.size() - parts.back().size());
    return result;
}

// Each name as the folder that holds it spells it. Differences from
// Windows: there are no short (8.3) names to lengthen.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size) {
    WINCOMPAT_FAULT("GetLongPathNameW", 0);
    using namespace wincompat;
    if (!shortPath || !*shortPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring given(shortPath);
    const bool literal = given.compare(0, 4, L"\\\\?\\") == 0;
    HostPath hp = ToHostPath(shortPath);
    if (!hp.ok) {
        SetLastError(hp.error);
        return 0;
    }
    struct stat st;
    if (LstatOf(hp, &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // The last parts of the resolved host path are the real names.
    std::vector<std::string> host;
    std::string piece;
    for (char c : hp.path + "/") {
        if (c == '/') {
            if (!piece.empty()) host.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!host.empty() && host.back() == ".") host.pop_back();
    std::wstring out = literal ? L"\\\\?\\" : L"";
    out += hp.letter;
    out += L":\\";
    const size_t n = hp.parts.size();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = host.size() >= n ? host.size() - n + i : 0;
        out += (i ? L"\\" : L"") + (host.size() >= n ? FromUtf8(host[at]) : hp.parts[i]);
    }
    if (n && IsSep(given.back())) out += L'\\';
    return CopyOut(out, size, longPath);
}
