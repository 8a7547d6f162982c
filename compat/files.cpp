// File calls: open with share modes and dispositions, read, write, seek,
// attributes, delete, move, directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compat/internal.h"

namespace wincompat {
namespace {

struct HeldFolder {
    const void* owner;
    wchar_t letter;
    std::vector<std::wstring> folded;
    int fd;
};

std::vector<HeldFolder>& HeldFolders() {
    static auto* held = new std::vector<HeldFolder>();
    return *held;
}

void ReleaseHeld(const void* owner) {
    auto& held = HeldFolders();
    held.erase(std::remove_if(held.begin(), held.end(), [&](const HeldFolder& h) { return h.owner == owner; }),
               held.end());
}

// A folder's descriptor shared by the files opened in it, which rename and
// delete by their names there: closed with the last of them.
struct SharedFd {
    explicit SharedFd(int d) : fd(d) {}
    ~SharedFd() { close(fd); }
    int fd;
};


// A folder's entries read straight from the kernel, many a call: no stream
// to set up for each folder, and the end, once met, is not asked again. The
// descriptor's offset is the listing's: a folder's own handle lends its
// descriptor (only calls relative to it use it otherwise), anything else is
// listed on one of the listing's own.
struct Listing {
    Listing(int fd, bool owns) : fd(fd), owns(owns), buffer(new char[kBytes]) {}
    ~Listing() {
        if (owns) close(fd);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // The next entry; null at the end, or with errno set on an error.
    const struct dirent64* Next() {
        if (at == end) {
            if (atEnd) return nullptr;
            const ssize_t got = getdents64(fd, buffer.get(), kBytes);
            if (got <= 0) {
                atEnd = got == 0;
                return nullptr;
            }
            at = 0;
            end = size_t(got);
        }
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        at += e->d_reclen;
        return e;
    }
    void Rewind() {
        lseek(fd, 0, SEEK_SET);
        at = end = 0;
        atEnd = false;
    }
    static constexpr size_t kBytes = 32 * 1024;
    const int fd;
    const bool owns;
    std::unique_ptr<char[]> buffer;  // not cleared: only what the kernel wrote is read
    size_t at = 0, end = 0;
    bool atEnd = false;
};
struct FileObject : KernelObject {
    int fd = -1;
    bool directory = false;  // what it was opened as; a folder stays one
    std::shared_ptr<SharedFd> ownFd;  // `fd`, once files opened in this folder share it
    std::string path;  // the Linux path it was opened by, for its attributes
    OpenFileRecord record{};
    bool canRead = false;
    bool canWrite = false;
    bool regular = false;  // a plain file: a read that comes back short is at its end
    // Its Win32 name: drive letter and components.
    wchar_t letter = 0;
    std::vector<std::wstring> parts;
    // Opened relative to a folder: that folder (a descriptor of its own) and
    // the name in it, for a rename or delete by handle.
    int dirFd = -1;
    std::shared_ptr<SharedFd> dirHolder;  // owns dirFd
    std::string name;
    // A folder listed by its handle (ZwQueryDirectoryFile): its own stream,
    // and the entry read that did not fit the last call's buffer.
    std::unique_ptr<Listing> listing;
    std::string pendingName;
    struct stat pendingStat {};
    bool pending = false;
    const char* Kind() const override { return "file"; }
    ~FileObject() override {
        ReleaseHeld(this);
        UnregisterOpen(&record);
        if (fd >= 0 && !ownFd) close(fd);
    }
    // The folder's descriptor, for a file opened in it to keep.
    std::shared_ptr<SharedFd> Shared() {
        if (!ownFd) ownFd = std::make_shared<SharedFd>(fd);
        return ownFd;
    }
};

std::vector<const OpenFileRecord*>& OpenFiles() {
    static auto* files = new std::vector<const OpenFileRecord*>();
    return *files;
}

bool Reads(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | GENERIC_EXECUTE)) != 0;
}
bool Writes(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
bool Deletes(DWORD access) { return (access & (DELETE | GENERIC_ALL)) != 0; }

std::string ParentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// ERROR_FILE_NOT_FOUND when only the last component is missing, as Windows says.
DWORD MissingError(const std::string& host) {
    struct stat st;
    return stat(ParentOf(host).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                          : ERROR_PATH_NOT_FOUND;
}

// A folder opened without FILE_SHARE_DELETE is held: paths through it are
// resolved from its descriptor from now on.
void HoldIfFolder(FileObject* object, DWORD share, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || (share & FILE_SHARE_DELETE) || !object->letter) return;
    std::vector<std::wstring> folded;
    for (const auto& part : object->parts) folded.push_back(ToLowerW(part));
    HeldFolders().push_back({object, object->letter, std::move(folded), object->fd});
}

}  // namespace

bool HeldFolderOnWay(wchar_t letter, const std::vector<std::wstring>& parts, int* fd, size_t* count) {
    const auto& held = HeldFolders();
    if (held.empty()) return false;
    std::vector<std::wstring> folded;
    folded.reserve(parts.size());
    for (const auto& part : parts) folded.push_back(ToLowerW(part));
    // The latest held first: a walk holds its folders in order, deepest last,
    // so the deepest match is found at once and the rest fail on their size.
    if (DriveGone(letter)) return false;
    const HeldFolder* best = nullptr;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        const HeldFolder& h = *it;
        if (h.letter != letter || h.folded.size() > parts.size() || (best && h.folded.size() <= best->folded.size()))
            continue;
        size_t i = h.folded.size();
        while (i > 0 && folded[i - 1] == h.folded[i - 1]) --i;
        if (i == 0) best = &h;
    }
    if (!best) return false;
    *fd = best->fd;
    *count = best->folded.size();
    return true;
}

bool ShareConflict(dev_t dev, ino_t ino, DWORD access, DWORD share) {
    for (const auto* r : OpenFiles()) {
        if (r->dev != dev || r->ino != ino) continue;
        if ((Reads(access) && !(r->share & FILE_SHARE_READ)) ||
            (Writes(access) && !(r->share & FILE_SHARE_WRITE)) ||
            (Deletes(access) && !(r->share & FILE_SHARE_DELETE)) ||
            (Reads(r->access) && !(share & FILE_SHARE_READ)) ||
            (Writes(r->access) && !(share & FILE_SHARE_WRITE)) ||
            (Deletes(r->access) && !(share & FILE_SHARE_DELETE)))
            return true;
    }
    return false;
}

bool DeleteBlocked(dev_t dev, ino_t ino) {
    for (const auto* r : OpenFiles())
        if (r->dev == dev && r->ino == ino && !(r->share & FILE_SHARE_DELETE)) return true;
    return false;
}

void RegisterOpen(const OpenFileRecord* record) { OpenFiles().push_back(record); }

void UnregisterOpen(const OpenFileRecord* record) {
    auto& files = OpenFiles();
    files.erase(std::remove(files.begin(), files.end(), record), files.end());
}

}  // namespace wincompat

using namespace wincompat;

namespace {

// A symbolic link opened as itself (FILE_FLAG_OPEN_REPARSE_POINT): a handle
// that answers its status, a reparse point, and reads nothing. A folder put
// back at the name since is opened (and held) as the folder.
HANDLE OpenLinkItself(const HostPath& hp, DWORD access, DWORD share) {
    int fd = open(hp.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_unique<FileObject>();
    object->fd = fd;
    object->directory = S_ISDIR(st.st_mode);
    object->path = hp.path;
    object->record = {st.st_dev, st.st_ino, access, share};
    object->letter = hp.letter;
    object->parts = hp.parts;
    RegisterOpen(&object->record);
    HoldIfFolder(object.get(), share, st);
    SetLastError(ERROR_SUCCESS);
    return AddObject(std::move(object));
}

}  // namespace

// Differences from Windows: security attributes and templates are ignored;
// new files get their DOS attributes only from the READONLY/HIDDEN/SYSTEM flags.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
    WINCOMPAT_FAULT("CreateFileW", INVALID_HANDLE_VALUE);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) {
        SetLastError(hp.error);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    auto fail = [](DWORD error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    const bool linkItself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    if (linkItself && disposition == OPEN_EXISTING) {
        struct stat lst;
        if (LstatOf(hp, &lst) == 0 && S_ISLNK(lst.st_mode)) return OpenLinkItself(hp, access, share);
    }
    // The resolution's lstat is the status unless the name is a link.
    bool exists = hp.statKnown && !S_ISLNK(hp.st.st_mode) ? (st = hp.st, true) : stat(hp.path.c_str(), &st) == 0;
    // Whatever stands at the name counts, a link (dangling or not) as the
    // link: Windows never creates through one.
    struct stat self;
    if (disposition == CREATE_NEW && (exists || LstatOf(hp, &self) == 0)) return fail(ERROR_FILE_EXISTS);
    if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
        return fail(MissingError(hp.path));
    bool isDir = exists && S_ISDIR(st.st_mode);
    if (isDir && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail(ERROR_ACCESS_DENIED);
    // A FIFO, socket or device is no file to Windows (it refuses the special
    // files a Linux system leaves on a disk); opening one here could block
    // for ever.
    if (exists && !isDir && !S_ISREG(st.st_mode)) return fail(ERROR_CANT_ACCESS_FILE);
    // Only a write or a truncation is refused by attributes: a plain read (every
    // shortcut of a sweep) reads none.
    if (exists && !isDir && (Writes(access) || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        struct stat lst;
        LstatOf(hp, &lst);
        DWORD attributes = AttributesOf(hp.path, lst);
        bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if ((attributes & FILE_ATTRIBUTE_READONLY) && (Writes(access) || truncates))
            return fail(ERROR_ACCESS_DENIED);
        // Overwriting a hidden or system file needs those attributes in the request.
        DWORD keep = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (disposition == CREATE_ALWAYS && (flags & keep) != keep) return fail(ERROR_ACCESS_DENIED);
    }
    if (exists && ShareConflict(st.st_dev, st.st_ino, access, share)) return fail(ERROR_SHARING_VIOLATION);

    int oflags = O_CLOEXEC;
    bool r = Reads(access), w = Writes(access);
    if (isDir)
        oflags |= O_RDONLY | O_DIRECTORY;
    else
        oflags |= w ? (r ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (!isDir) {
        if (disposition == CREATE_NEW) oflags |= O_CREAT | O_EXCL;
        if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) oflags |= O_CREAT;
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) oflags |= O_TRUNC;
    }
    // Non-blocking until the kind is checked again on the open file: a name
    // replaced by a FIFO after the check above must not hang the open.
    // A link swapped in after the check is opened as the link, never followed.
    if (linkItself) oflags |= O_NOFOLLOW;
    int fd = open(hp.path.c_str(), oflags | O_NONBLOCK, 0666);
    if (fd < 0 && linkItself && disposition == OPEN_EXISTING && (errno == ELOOP || errno == ENOTDIR))
        return OpenLinkItself(hp, access, share);
    if (fd < 0) {
        if (errno == ENOENT) return fail(MissingError(hp.path));
        // O_EXCL follows no link: a name that appeared since the check.
        if (errno == EEXIST && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
        if (errno == ENXIO) return fail(ERROR_CANT_ACCESS_FILE);  // a FIFO without a reader, opened to write
        return fail(ErrnoToWin32(errno));
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode))) {
        close(fd);
        return fail(ERROR_CANT_ACCESS_FILE);
    }
    // F_SETFL changes only the status flags, of which the open set O_NONBLOCK alone.
    fcntl(fd, F_SETFL, 0);
    auto object = std::make_unique<FileObject>();
    object->fd = fd;
    object->path = hp.path;
    object->canRead = r;
    object->canWrite = w;
    object->regular = S_ISREG(opened.st_mode);
    object->directory = S_ISDIR(opened.st_mode);
    st = opened;
    object->record = {st.st_dev, st.st_ino, access, share};
    if (!exists) {
        DWORD requested = flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (requested) StoreAttributes(hp.path, st, requested | FILE_ATTRIBUTE_ARCHIVE, false);
    }
    object->letter = hp.letter;
    object->parts = hp.parts;
    RegisterOpen(&object->record);
    HoldIfFolder(object.get(), share, st);
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return AddObject(std::move(object));
}

// Differences from Windows: an OVERLAPPED names only where a read starts
// (a synchronous read at that offset), and the file's position is left
// where it was.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    if (read) *read = 0;
    WINCOMPAT_FAULT("ReadFile", FALSE);
    auto* file = LookupAs<FileObject>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!file->canRead) return Fail(ERROR_ACCESS_DENIED);
    const off_t at = overlapped ? off_t((uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset) : -1;
    DWORD done = 0;
    while (done < toRead) {
        ssize_t n = at >= 0 ? ::pread(file->fd, static_cast<char*>(buffer) + done, toRead - done, at + off_t(done))
                            : ::read(file->fd, static_cast<char*>(buffer) + done, toRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EISDIR) return Fail(ERROR_INVALID_FUNCTION);
            return FailErrno();
        }
        if (n == 0) break;
        done += DWORD(n);
        // As Windows reads a file: what there is, without a read at its end.
        if (file->regular) break;
    }
    if (read) *read = done;
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
    if (written) *written = 0;
    WINCOMPAT_FAULT("WriteFile", FALSE);
    auto* file = LookupAs<FileObject>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = ::write(file->fd, static_cast<const char*>(buffer) + done, toWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return FailErrno();
        }
        done += DWORD(n);
    }
    if (written) *written = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method) {
    WINCOMPAT_FAULT("SetFilePointer", INVALID_SET_FILE_POINTER);
    auto* file = LookupAs<FileObject>(h);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t offset = distanceHigh ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                                  : int64_t(distance);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (whence == SEEK_SET && offset < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // One call: the kernel refuses a position before the start with EINVAL
    // and leaves the pointer where it was, as Windows does.
    off_t pos = lseek(file->fd, off_t(offset), whence);
    if (pos < 0) {
        if (errno == EINVAL)
            SetLastError(ERROR_NEGATIVE_SEEK);
        else
            FailErrno();
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = LONG(uint64_t(pos) >> 32);
    // Callers tell a position of 0xFFFFFFFF from a failure by the last error.
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(pos) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE h) {
    WINCOMPAT_FAULT("SetEndOfFile", FALSE);
    auto* file = LookupAs<FileObject>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    off_t pos = lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(file->fd, pos) != 0) return FailErrno();
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
    WINCOMPAT_FAULT("GetFileAttributesW", INVALID_FILE_ATTRIBUTES);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) {
        SetLastError(hp.error);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (LstatOf(hp, &st) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? MissingError(hp.path) : ErrnoToWin32(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = hp.heldFd >= 0 ? AttributesOf(hp.path, st, hp.heldFd, hp.path.c_str() + hp.heldName)
                                      : AttributesOf(hp.path, st);
    if (S_ISDIR(st.st_mode)) RememberDirectory(name, hp);
    FlushNotices();
    return attributes;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
    WINCOMPAT_FAULT("SetFileAttributesW", FALSE);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) return Fail(hp.error);
    // The name's own file, never what a link there leads to: every store is
    // written without following the name (see StoreAttributes). Difference
    // from Windows: a link's own attributes are not kept here, and setting
    // them is refused.
    struct stat st;
    if (LstatOf(hp, &st) != 0) return Fail(errno == ENOENT || errno == ENOTDIR ? MissingError(hp.path) : ErrnoToWin32(errno));
    if (S_ISLNK(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return Fail(ERROR_ACCESS_DENIED);
    BOOL stored = StoreAttributes(hp.path, st, attributes, true);
    DWORD error = GetLastError();
    FlushNotices();
    SetLastError(error);
    return stored;
}

BOOL DeleteFileW(LPCWSTR name) {
    WINCOMPAT_FAULT("DeleteFileW", FALSE);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) return Fail(hp.error);
    struct stat st;
    if (LstatOf(hp, &st) != 0) return Fail(MissingError(hp.path));
    DWORD attributes = AttributesOf(hp.path, st);
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return Fail(ERROR_ACCESS_DENIED);
    if (DeleteBlocked(st.st_dev, st.st_ino)) return Fail(ERROR_SHARING_VIOLATION);
    if (unlink(hp.path.c_str()) != 0) return FailErrno();
    return TRUE;
}

// Never replaces an existing target (MoveFileW has no replace flag). The
// rename is atomic where the file system offers RENAME_NOREPLACE.
// Difference from Windows: a move to another file system fails
// (ERROR_NOT_SAME_DEVICE) also for files, which Windows would copy.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
    WINCOMPAT_FAULT("MoveFileW", FALSE);
    HostPath src = ToHostPath(from);
    if (!src.ok) return Fail(src.error);
    HostPath dst = ToHostPath(to);
    if (!dst.ok) return Fail(dst.error);
    struct stat st;
    if (LstatOf(src, &st) != 0) return Fail(MissingError(src.path));
    struct stat dstSt;
    if (LstatOf(dst, &dstSt) == 0) return Fail(ERROR_ALREADY_EXISTS);
    if (DeleteBlocked(st.st_dev, st.st_ino)) return Fail(ERROR_SHARING_VIOLATION);
#ifdef SYS_renameat2
    long rc = syscall(SYS_renameat2, AT_FDCWD, src.path.c_str(), AT_FDCWD, dst.path.c_str(), 1 /* NOREPLACE */);
    if (rc == 0) return TRUE;
    if (errno != ENOSYS && errno != EINVAL) {
        if (errno == EEXIST || errno == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno();
    }
#endif
    if (rename(src.path.c_str(), dst.path.c_str()) != 0) {
        if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno();
    }
    return TRUE;
}

// A symbolic link to a directory is removed as the link, as Windows removes a
// directory junction or symlink without touching its target.
BOOL RemoveDirectoryW(LPCWSTR name) {
    WINCOMPAT_FAULT("RemoveDirectoryW", FALSE);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) return Fail(hp.error);
    struct stat st;
    if (LstatOf(hp, &st) != 0) return Fail(MissingError(hp.path));
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        if (stat(hp.path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return Fail(ERROR_DIRECTORY);
        return unlink(hp.path.c_str()) == 0 ? TRUE : FailErrno();
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (rmdir(hp.path.c_str()) != 0) return errno == ENOTEMPTY || errno == EEXIST ? Fail(ERROR_DIR_NOT_EMPTY) : FailErrno();
    return TRUE;
}

// Of a security descriptor only two things are read: a DACL for
// Administrators and SYSTEM alone makes the folder its owner's only (0700),
// and an owner the token may not name refuses it.
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
    WINCOMPAT_FAULT("CreateDirectoryW", FALSE);
    HostPath hp = ToHostPath(name);
    if (!hp.ok) return Fail(hp.error);
    if (!OwnerAllowed(sa)) return Fail(ERROR_INVALID_OWNER);
    const bool ownerOnly = AdministratorsOnly(sa);
    if (mkdir(hp.path.c_str(), ownerOnly ? 0700 : 0777) != 0) {
        if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno();
    }
    if (ownerOnly) chmod(hp.path.c_str(), 0700);
    // On NTFS the folder's real descriptor is the one asked for.
    if (KeepsNtfsDescriptors(hp.path) && !WriteNtfsDescriptor(hp.path, sa)) {
        const int err = errno;
        rmdir(hp.path.c_str());
        return Fail(ErrnoToWin32(err));
    }
    return TRUE;
}

// Difference from Windows: Linux keeps no creation time that a program may
// set (the status change time stands for it), so `created` is not applied.
BOOL SetFileTime(HANDLE h, const FILETIME* created, const FILETIME* accessed, const FILETIME* written) {
    (void)created;
    WINCOMPAT_FAULT("SetFileTime", FALSE);
    auto* file = LookupAs<FileObject>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    auto toTimespec = [](const FILETIME* t) {
        struct timespec value{};
        if (!t) {
            value.tv_nsec = UTIME_OMIT;
            return value;
        }
        uint64_t ticks = (uint64_t(t->dwHighDateTime) << 32) | t->dwLowDateTime;
        // Before 1970 the seconds go negative, with a non-negative fraction.
        int64_t since1970 = int64_t(ticks) - int64_t(116444736000000000ll);
        int64_t seconds = since1970 / 10000000, rest = since1970 % 10000000;
        if (rest < 0) rest += 10000000, seconds -= 1;
        value.tv_sec = time_t(seconds);
        value.tv_nsec = long(rest * 100);
        return value;
    };
    struct timespec times[2] = {toTimespec(accessed), toTimespec(written)};
    if (futimens(file->fd, times) != 0) return FailErrno();
    return TRUE;
}

// The times are the status's (Linux keeps no creation time: the change time
// stands in for it, as in a search); the volume serial and file index are
// the device and inode.
BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    WINCOMPAT_FAULT("GetFileInformationByHandle", FALSE);
    auto* file = LookupAs<FileObject>(h);
    if (!file || !info) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file->fd, &st) != 0) return FailErrno();
    auto time = [](const struct timespec& t) {
        uint64_t ticks = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
        return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
    };
    std::memset(info, 0, sizeof *info);
    // One opened in a folder is asked by its name there, not through /proc.
    info->dwFileAttributes = file->dirFd >= 0 ? AttributesOf(file->path, st, file->dirFd, file->name.c_str())
                                              : AttributesOf(file->path, st);
    info->ftCreationTime = time(st.st_ctim);
    info->ftLastAccessTime = time(st.st_atim);
    info->ftLastWriteTime = time(st.st_mtim);
    info->dwVolumeSerialNumber = DWORD(st.st_dev);
    info->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    info->nFileSizeLow = DWORD(uint64_t(st.st_size));
    info->nNumberOfLinks = DWORD(st.st_nlink);
    info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    info->nFileIndexLow = DWORD(uint64_t(st.st_ino));
    FlushNotices();
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
    WINCOMPAT_FAULT("FlushFileBuffers", FALSE);
    auto* file = LookupAs<FileObject>(h);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!file->canWrite) return Fail(ERROR_ACCESS_DENIED);
    if (fsync(file->fd) != 0) return FailErrno();
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ticks = (uint64_t(now.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(now.tv_nsec) / 100;
    time->dwLowDateTime = DWORD(ticks);
    time->dwHighDateTime = DWORD(ticks >> 32);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    WINCOMPAT_FAULT("QueryPerformanceCounter", FALSE);
    if (!count) return Fail(ERROR_INVALID_PARAMETER);
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    count->QuadPart = LONGLONG(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return TRUE;
}

// ---- relative to an open folder ----

namespace {

constexpr NTSTATUS kAccessDenied = NTSTATUS(0xC0000022u);
constexpr NTSTATUS kNameCollision = NTSTATUS(0xC0000035u);
constexpr NTSTATUS kNameInvalid = NTSTATUS(0xC0000033u);
constexpr NTSTATUS kSharingViolation = NTSTATUS(0xC0000043u);
constexpr NTSTATUS kIsADirectory = NTSTATUS(0xC00000BAu);
constexpr NTSTATUS kNotADirectory = NTSTATUS(0xC0000103u);
constexpr NTSTATUS kInvalidInfoClass = NTSTATUS(0xC0000003u);
constexpr NTSTATUS kInvalidHandle = NTSTATUS(0xC0000008u);
constexpr NTSTATUS kPathNotFound = NTSTATUS(0xC000003Au);  // STATUS_OBJECT_PATH_NOT_FOUND
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001u);
constexpr ULONG kOpen = 1, kCreate = 2, kOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1, kNonDirectoryFile = 0x40, kOpenReparsePoint = 0x200000;

NTSTATUS StatusOf(int err) {
    switch (err) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
        return kNameCollision;
    case EACCES:
    case EPERM:
    case EROFS:
        return kAccessDenied;
    case ENOTDIR:
        return kNotADirectory;
    case EISDIR:
        return kIsADirectory;
    default:
        return kUnsuccessful;
    }
}

bool IsOneName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

// What a handle was opened as tells: a folder's inode stays a folder.
FileObject* OpenFolder(HANDLE h) {
    auto* folder = LookupAs<FileObject>(h);
    return folder && folder->directory && folder->fd >= 0 ? folder : nullptr;
}

std::string ProcPath(int fd, const std::string& name) { return "/proc/self/fd/" + std::to_string(fd) + "/" + name; }

}  // namespace

namespace wincompat {

NTSTATUS MadeRelative(FileObject* folder, int fd, const struct stat& st, const std::string& name, ACCESS_MASK access,
                      ULONG share, bool created, HANDLE* out, ULONG_PTR* information);

// Differences from Windows: only the dispositions open, create and open-if;
// a link at the name is opened as itself with FILE_OPEN_REPARSE_POINT and
// followed without it.
NTSTATUS CreateRelative(HANDLE root, const std::wstring& wname, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, HANDLE* out, ULONG_PTR* information) {
    *out = nullptr;
    FileObject* folder = OpenFolder(root);
    if (!folder) return kInvalidHandle;
    if (DriveGone(folder->letter)) return kPathNotFound;
    if (!IsOneName(wname)) return kNameInvalid;
    if (disposition != kOpen && disposition != kCreate && disposition != kOpenIf) return STATUS_INVALID_PARAMETER;
    const bool wantDir = options & kDirectoryFile, wantFile = options & kNonDirectoryFile;
    const bool linkItself = options & kOpenReparsePoint;
    std::string name = ToUtf8(wname);
    struct stat st;
    bool created = false;
    int fd = -1;
    const int rw = Writes(access) ? (Reads(access) ? O_RDWR : O_WRONLY) : O_RDONLY;
    // A plain file opened to be read (a sweep's shortcuts), or a folder: by
    // its exact name at once, never through a link, its kind checked on the
    // open file, as a search already listed it. Anything else (a link, the
    // other kind, another case) takes the way below.
    if (disposition == kOpen && (wantDir || !Writes(access))) {
        const int kind = wantDir ? O_DIRECTORY : 0;
        fd = openat(folder->fd, name.c_str(), O_RDONLY | kind | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && (fstat(fd, &st) != 0 || !(wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0 && ShareConflict(st.st_dev, st.st_ino, access, share)) {
            close(fd);
            return kSharingViolation;
        }
    }
    if (fd >= 0) return MadeRelative(folder, fd, st, name, access, share, false, out, information);
    bool statted = false;
    std::string found = LookupComponent(folder->fd, name, &st, &statted, &folder->record, disposition == kCreate);
    if (!found.empty()) name = found;
    // The exact name's status is the lookup's; another case's is asked.
    bool exists = statted || (!found.empty() && fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    if (exists && disposition == kCreate) return kNameCollision;
    if (!exists && disposition == kOpen) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!exists) {
        if (wantDir) {
            if (mkdirat(folder->fd, name.c_str(), 0777) != 0) return StatusOf(errno);
            fd = openat(folder->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            fd = openat(folder->fd, name.c_str(), rw | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        if (fd < 0) return StatusOf(errno);
        created = true;
    } else {
        if (S_ISLNK(st.st_mode) && !linkItself && fstatat(folder->fd, name.c_str(), &st, 0) != 0)
            return StatusOf(errno);
        const bool isDir = S_ISDIR(st.st_mode);
        if (!S_ISLNK(st.st_mode)) {
            if (wantDir && !isDir) return kNotADirectory;
            if (wantFile && isDir) return kIsADirectory;
            if (!isDir && !S_ISREG(st.st_mode)) return kAccessDenied;
        }
        if (ShareConflict(st.st_dev, st.st_ino, access, share)) return kSharingViolation;
        const int follow = linkItself ? O_NOFOLLOW : 0;
        if (S_ISLNK(st.st_mode))
            fd = openat(folder->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        else
            fd = openat(folder->fd, name.c_str(), (isDir ? O_RDONLY | O_DIRECTORY : rw) | follow | O_NONBLOCK | O_CLOEXEC);
        // A link swapped in since: the link itself.
        if (fd < 0 && linkItself && (errno == ELOOP || errno == ENOTDIR))
            fd = openat(folder->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return StatusOf(errno);
    }
    if (fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) {
        close(fd);
        return kAccessDenied;
    }
    return MadeRelative(folder, fd, st, name, access, share, created, out, information);
}

// The handle of `fd`, opened as `name` in `folder`. An existing file was
// opened non-blocking, which Linux ignores for a plain file and a folder:
// the flag stays.
NTSTATUS MadeRelative(FileObject* folder, int fd, const struct stat& st, const std::string& name, ACCESS_MASK access,
                      ULONG share, bool created, HANDLE* out, ULONG_PTR* information) {
    auto object = std::make_unique<FileObject>();
    object->fd = fd;
    object->directory = S_ISDIR(st.st_mode);
    object->dirHolder = folder->Shared();
    object->dirFd = folder->fd;
    object->name = name;
    object->path = ProcPath(object->dirFd, name);
    object->canRead = Reads(access);
    object->canWrite = Writes(access);
    object->regular = S_ISREG(st.st_mode);
    object->letter = folder->letter;
    object->parts = folder->parts;
    object->parts.push_back(FromUtf8(name));
    object->record = {st.st_dev, st.st_ino, access, share};
    RegisterOpen(&object->record);
    HoldIfFolder(object.get(), share, st);
    if (information) *information = created ? 2 /* FILE_CREATED */ : 1 /* FILE_OPENED */;
    *out = AddObject(std::move(object));
    return STATUS_SUCCESS;
}

// Differences from Windows: a delete takes the name away at once, not when
// the last handle closes; only a file opened by CreateRelative is renamed or
// deleted, and a rename names one component in a folder given by handle.
NTSTATUS SetInformationRelative(HANDLE h, const void* info, ULONG length, ULONG infoClass) {
    auto* file = LookupAs<FileObject>(h);
    if (!file || file->dirFd < 0) return kInvalidHandle;
    if (DriveGone(file->letter)) return kPathNotFound;
    if (infoClass == 4 /* FileBasicInformation */) {
        // Its attributes only (times of zero are left as they are on Windows
        // too), stored on the opened file itself, never through its name.
        struct Basic {
            LARGE_INTEGER created, accessed, written, changed;
            ULONG attributes;
        };
        if (!info || length < sizeof(Basic)) return STATUS_INVALID_PARAMETER;
        if (!(file->record.access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL))) return kAccessDenied;
        const ULONG attributes = static_cast<const Basic*>(info)->attributes;
        if (attributes == 0) return STATUS_SUCCESS;
        struct stat st;
        if (fstat(file->fd, &st) != 0) return StatusOf(errno);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kAccessDenied;
        // On the descriptor: the name may be gone (deleted by its handle), and
        // the file may have other names. The path only says what the name was.
        if (!StoreAttributes(file->path, st, attributes, true, file->fd)) return kAccessDenied;
        FlushNotices();
        return STATUS_SUCCESS;
    }
    if (!(file->record.access & (DELETE | GENERIC_ALL))) return kAccessDenied;
    if (infoClass == 13 /* FileDispositionInformation */) {
        if (!info || length < 1) return STATUS_INVALID_PARAMETER;
        if (!*static_cast<const unsigned char*>(info)) return STATUS_SUCCESS;
        struct stat st;
        if (fstat(file->fd, &st) != 0) return StatusOf(errno);
        // As on Windows, a read-only file is not deleted.
        if (!S_ISLNK(st.st_mode) &&
            (AttributesOf(file->path, st, file->dirFd, file->name.c_str()) & FILE_ATTRIBUTE_READONLY))
            return NTSTATUS(0xC0000121u);  // STATUS_CANNOT_DELETE
        // Windows deletes the opened file; here the name goes, so it must
        // still be that file's (the folder's owner may have put another there).
        struct stat named;
        if (fstatat(file->dirFd, file->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return StatusOf(errno);
        if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (unlinkat(file->dirFd, file->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
            return errno == ENOTEMPTY || errno == EEXIST ? NTSTATUS(0xC0000101u) /* STATUS_DIRECTORY_NOT_EMPTY */
                                                         : StatusOf(errno);
        return STATUS_SUCCESS;
    }
    if (infoClass != 10 /* FileRenameInformation */) return kInvalidInfoClass;
    struct Rename {
        unsigned char replace;
        HANDLE root;
        ULONG nameLength;
        WCHAR name[1];
    };
    const auto* rename = static_cast<const Rename*>(info);
    if (!rename || length < offsetof(Rename, name) ||
        length < offsetof(Rename, name) + rename->nameLength)
        return STATUS_INVALID_PARAMETER;
    FileObject* folder = OpenFolder(rename->root);
    if (!folder) return kInvalidHandle;
    const std::wstring wname(rename->name, rename->nameLength / sizeof(WCHAR));
    if (!IsOneName(wname)) return kNameInvalid;
    const std::string name = ToUtf8(wname);
    // Windows renames the opened file; here the name moves, so it must still
    // be that file's (the folder's owner may have put a link there).
    // (An open file's device and inode are those it was opened with.)
    struct stat named;
    if (fstatat(file->dirFd, file->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return StatusOf(errno);
    if (named.st_dev != file->record.dev || named.st_ino != file->record.ino) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Names differing only in case are one name on Windows (the new name
    // never replaces one: the rename below refuses that too).
    if (!rename->replace) {
        const std::string there = LookupComponent(folder->fd, name, nullptr, nullptr, &folder->record, true);
        if (!there.empty()) {
            struct stat from {}, to {};
            const bool sameFolder = fstat(file->dirFd, &from) == 0 && fstat(folder->fd, &to) == 0 &&
                                    from.st_dev == to.st_dev && from.st_ino == to.st_ino;
            if (!(sameFolder && there == file->name)) return kNameCollision;
        }
    }
#ifdef SYS_renameat2
    long rc = syscall(SYS_renameat2, file->dirFd, file->name.c_str(), folder->fd, name.c_str(),
                      rename->replace ? 0 : 1 /* NOREPLACE */);
    // A file system without RENAME_NOREPLACE (ntfs-3g over FUSE): a file
    // gets its new name as a second link, which never replaces one, and
    // loses the old one after.
    struct stat st;
    if (rc != 0 && errno == EINVAL && !rename->replace && fstatat(file->dirFd, file->name.c_str(), &st,
                                                                  AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // The name must still be this open file's, or nothing moves.
        struct stat open {}, linked {};
        rc = fstat(file->fd, &open) == 0 && open.st_ino == st.st_ino && open.st_dev == st.st_dev
                 ? linkat(file->dirFd, file->name.c_str(), folder->fd, name.c_str(), 0)
                 : (errno = ESTALE, -1);
        if (rc == 0 && (fstatat(folder->fd, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
                        linked.st_ino != open.st_ino)) {
            unlinkat(folder->fd, name.c_str(), 0);
            errno = ESTALE;
            rc = -1;
        }
        if (rc == 0 && unlinkat(file->dirFd, file->name.c_str(), 0) != 0) {
            const int err = errno;
            unlinkat(folder->fd, name.c_str(), 0);
            errno = err;
            rc = -1;
        }
    }
    // A folder there cannot take a second link: checked, then renamed, as
    // MoveFileW does on such a file system.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && !rename->replace &&
        fstatat(file->dirFd, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        struct stat there;
        if (fstatat(folder->fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return kNameCollision;
        rc = renameat(file->dirFd, file->name.c_str(), folder->fd, name.c_str());
    }
    if (rc != 0) return StatusOf(errno);
#else
    return kUnsuccessful;
#endif
    file->dirHolder = folder->Shared();
    file->dirFd = folder->fd;
    file->name = name;
    file->path = ProcPath(file->dirFd, name);
    file->parts = folder->parts;
    file->parts.push_back(wname);
    return STATUS_SUCCESS;
}

// The next entries, in the directory's own order, as FileDirectoryInformation
// (class 1). Differences from Windows: "." and ".." are never listed; a
// file name pattern is not supported.
NTSTATUS QueryDirectoryRelative(HANDLE h, void* buffer, ULONG length, bool restart, ULONG_PTR* information) {
    struct DirectoryInformation {
        ULONG next, index;
        LARGE_INTEGER created, accessed, written, changed, endOfFile, allocation;
        ULONG attributes, nameLength;
        WCHAR name[1];
    };
    *information = 0;
    FileObject* folder = OpenFolder(h);
    if (!folder) return kInvalidHandle;
    if (DriveGone(folder->letter)) return kPathNotFound;
    if (!(folder->record.access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA))) return kAccessDenied;
    if (!buffer || length < offsetof(DirectoryInformation, name)) return NTSTATUS(0xC0000023u);  // BUFFER_TOO_SMALL
    if (!folder->listing) {
        char own[64];
        std::snprintf(own, sizeof own, "/proc/self/fd/%d", folder->fd);
        char where[4096];
        ssize_t n = AnyListingDenied() ? readlink(own, where, sizeof where - 1) : 0;
        if (n > 0 && ListingDenied(std::string(where, size_t(n)))) return kAccessDenied;
        if (folder->directory) {
            folder->listing.reset(new Listing(folder->fd, false));  // at its start: nothing read it yet
        } else {
            int fd = openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return StatusOf(errno);
            folder->listing.reset(new Listing(fd, true));
        }
    } else if (restart) {
        folder->listing->Rewind();
    }
    // As many entries as fit, each at an 8-byte boundary and chained by its
    // offset to the next, as Windows fills the buffer: one call lists a
    // folder's entries in a few rounds, not one entry a round.
    auto* base = static_cast<unsigned char*>(buffer);
    size_t used = 0;
    DirectoryInformation* last = nullptr;
    const int listed = folder->listing->fd;
    const std::string prefix = "/proc/self/fd/" + std::to_string(listed) + "/";
    std::string path;  // made only for an entry that needs it
    wchar_t wideName[NAME_MAX + 1];
    std::wstring longName;
    if (restart) folder->pending = false;
    for (;;) {
        struct stat st;
        std::string held;
        const char* entryName = nullptr;
        if (folder->pending) {
            held.swap(folder->pendingName);
            st = folder->pendingStat;
            folder->pending = false;
            entryName = held.c_str();
        } else {
            errno = 0;
            const struct dirent64* e = folder->listing->Next();
            if (!e) {
                if (errno && !last) return StatusOf(errno);
                break;
            }
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
            if (fstatat(listed, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            // A folder and a link exchanged between the listing and the stat
            // would look like links under both names: each name is what the
            // listing saw, as Windows answers from the folder's own index,
            // and an open finds the change.
            if (e->d_type == DT_DIR && S_ISLNK(st.st_mode))
                st.st_mode = S_IFDIR | (st.st_mode & 07777);
            else if (e->d_type == DT_LNK && S_ISDIR(st.st_mode))
                st.st_mode = S_IFLNK | (st.st_mode & 07777);
            entryName = e->d_name;
        }
        const size_t nameBytes = std::strlen(entryName);
        wchar_t* wide = wideName;
        if (nameBytes > NAME_MAX) {  // no Linux name is, but nothing is assumed
            longName.resize(nameBytes);
            wide = &longName[0];
        }
        const size_t units = FromUtf8Into(entryName, nameBytes, wide, nameBytes);
        const size_t at = (used + 7) & ~size_t(7);
        const size_t need = offsetof(DirectoryInformation, name) + units * sizeof(WCHAR);
        if (at + need > length) {
            // The next call begins with it (a name longer than any buffer, at
            // once: the caller hears so).
            folder->pendingName.assign(entryName, nameBytes);
            folder->pendingStat = st;
            folder->pending = true;
            if (!last) return NTSTATUS(0x80000005u);  // STATUS_BUFFER_OVERFLOW
            break;
        }
        const char* const e_name = entryName;
        auto* info = reinterpret_cast<DirectoryInformation*>(base + at);
        std::memset(info, 0, offsetof(DirectoryInformation, name));
        info->attributes = AttributesOfEntry(prefix, e_name, nameBytes, st, listed, &path);
        auto ticks = [](const struct timespec& t) {
            LARGE_INTEGER v;
            v.QuadPart = LONGLONG((uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100);
            return v;
        };
        info->created = info->changed = ticks(st.st_ctim);
        info->accessed = ticks(st.st_atim);
        info->written = ticks(st.st_mtim);
        if (!S_ISDIR(st.st_mode)) info->endOfFile.QuadPart = info->allocation.QuadPart = LONGLONG(st.st_size);
        info->nameLength = ULONG(units * sizeof(WCHAR));
        std::memcpy(info->name, wide, units * sizeof(WCHAR));
        if (last) last->next = ULONG(reinterpret_cast<unsigned char*>(info) - reinterpret_cast<unsigned char*>(last));
        last = info;
        used = at + need;
    }
    if (!last) return NTSTATUS(0x80000006u);  // STATUS_NO_MORE_FILES
    *information = used;
    FlushNotices();
    return STATUS_SUCCESS;
}

}  // namespace wincompat

// The folder or file the handle is, as a drive path (VOLUME_NAME_DOS with
// "\\?\"): what a link it was opened through leads to. Differences from
// Windows: only that form is made.
DWORD GetFinalPathNameByHandleW(HANDLE h, LPWSTR buffer, DWORD size, DWORD flags) {
    WINCOMPAT_FAULT("GetFinalPathNameByHandleW", 0);
    auto* file = LookupAs<FileObject>(h);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(file->fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return FailErrno(), 0;
    target[n] = 0;
    const std::wstring path = L"\\\\?\\" + ToWindowsPath(target);
    if (!buffer || size <= path.size()) return DWORD(path.size() + 1);
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return DWORD(path.size());
}
