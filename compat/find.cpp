// Directory searches. Entries come in the directory's own order; "." and
// ".." are listed for ordinary directories and not at a drive root, as on
// NTFS. A search reads the directory lazily: one entry per call, into the
// caller's record, with no allocation per entry beyond reused buffers.
//
// Differences from Windows: short (8.3) names are neither produced nor
// matched; lstrcmpW compares code units, not by the user's locale.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "compat/internal.h"
#include "compat/testing.h"

namespace {

struct FindObject : wincompat::KernelObject {
    DIR* dir = nullptr;
    std::wstring namePattern; // the file part of the pattern, case-folded
    bool matchAll = false;    // the pattern is only '*': no name needs decoding to match
    std::string directory;    // host directory, with a trailing '/'
    std::string pathBuffer;   // reused for each entry's full path
    bool skipDots = false;
    const char* Kind() const override { return "find"; }
    ~FindObject() override {
        if (dir) closedir(dir);
    }
};

bool HasWildcard(const std::wstring& namePattern) { return namePattern.find_first_of(L"*?") != std::wstring::npos; }

// Case-insensitive match of '*' and '?' against a case-folded name pattern. Greedy
// with one backtrack point, so several stars cost no more than a product of
// the lengths.
bool Matches(const wchar_t* namePattern, const wchar_t* name) {
    const wchar_t* starPattern = nullptr;
    const wchar_t* starName = nullptr;
    while (*name) {
        if (*namePattern == L'*') {
            starPattern = ++namePattern;
            starName = name;
        } else if (*namePattern == L'?' || (*namePattern != 0 && *namePattern == wincompat::FoldCase(*name))) {
            ++namePattern;
            ++name;
        } else if (starPattern) {
            namePattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*namePattern == L'*') ++namePattern;
    return *namePattern == 0;
}

FILETIME ToFileTime(const struct timespec& t) {
    uint64_t ticks = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
    return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

void DecodeName(const char* utf8, WCHAR* out, size_t capacity) {
    out[wincompat::FromUtf8Into(utf8, std::strlen(utf8), out, capacity - 1)] = 0;
}

void FillRecord(const std::string& path, const char* name, const struct stat& st, LPWIN32_FIND_DATAW data,
                int dirFd = -1) {
    // Field by field: the name buffer alone is a kilobyte, and every entry of
    // a search passes here; the name is written with its terminator.
    data->nFileSizeHigh = data->nFileSizeLow = 0;
    data->dwReserved0 = data->dwReserved1 = 0;
    std::memset(data->cAlternateFileName, 0, sizeof data->cAlternateFileName);
    data->dwFileAttributes = wincompat::AttributesOf(path, st, dirFd, name);
    data->ftCreationTime = ToFileTime(st.st_ctim);
    data->ftLastAccessTime = ToFileTime(st.st_atim);
    data->ftLastWriteTime = ToFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
        data->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
        data->nFileSizeLow = DWORD(uint64_t(st.st_size));
    }
    DecodeName(name, data->cFileName, MAX_PATH);
}

// The next entry of the search that matches its pattern; false at the end.
bool NextEntry(FindObject* find, LPWIN32_FIND_DATAW data) {
    while (dirent* e = readdir(find->dir)) {
        bool dot = e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0));
        if (dot && find->skipDots) continue;
        if (!find->matchAll) {
            WCHAR name[MAX_PATH];
            DecodeName(e->d_name, name, MAX_PATH);
            if (!Matches(find->namePattern.c_str(), name)) continue;
        }
        struct stat st;
        if (fstatat(dirfd(find->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        // The buffer starts with the directory: only the name is written.
        find->pathBuffer.resize(find->directory.size());
        find->pathBuffer.append(e->d_name);
        FillRecord(find->pathBuffer, e->d_name, st, data, dirfd(find->dir));
        return true;
    }
    return false;
}

}  // namespace

namespace wincompat {

namespace {
std::vector<std::string>& DeniedListings() {
    static std::vector<std::string> denied;
    return denied;
}
}  // namespace

bool ListingDenied(const std::string& hostPath) {
    std::string listed = hostPath;
    while (listed.size() > 1 && listed.back() == '/') listed.pop_back();
    const auto& denied = DeniedListings();
    return std::find(denied.begin(), denied.end(), listed) != denied.end();
}

bool AnyListingDenied() { return !DeniedListings().empty(); }

void DenyListing(const std::string& hostPath) {
    if (hostPath.empty())
        DeniedListings().clear();
    else
        DeniedListings().push_back(hostPath);
}

}  // namespace wincompat

using namespace wincompat;

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    WINCOMPAT_FAULT("FindFirstFileW", INVALID_HANDLE_VALUE);
    std::wstring text(pattern ? pattern : L"");
    size_t slash = text.find_last_of(L"\\/");
    std::wstring namePattern = slash == std::wstring::npos ? text : text.substr(slash + 1);
    if (namePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!HasWildcard(namePattern)) {
        HostPath hp = ToHostPath(text.c_str());
        struct stat st;
        if (!hp.ok || hp.isDriveRoot || LstatOf(hp, &st) != 0) {
            SetLastError(hp.ok && !hp.isDriveRoot ? ERROR_FILE_NOT_FOUND : hp.error);
            return INVALID_HANDLE_VALUE;
        }
        size_t cut = hp.path.rfind('/');
        FillRecord(hp.path, hp.path.c_str() + cut + 1, st, data);
        auto find = std::make_unique<FindObject>();  // holds no directory: the next call ends it
        FlushNotices();
        return AddObject(std::move(find));
    }
    std::wstring dirPart = slash == std::wstring::npos ? L"." : text.substr(0, slash + 1);
    auto find = std::make_unique<FindObject>();
    HostPath dir;
    dir.path = RecallDirectory(dirPart, &dir.isDriveRoot);
    if (!dir.path.empty()) {
        find->dir = opendir(dir.path.c_str());
        dir.ok = find->dir != nullptr;
    }
    if (!dir.ok) {
        dir = ToHostPath(dirPart.c_str());
        if (!dir.ok) {
            SetLastError(dir.error);
            return INVALID_HANDLE_VALUE;
        }
        find->dir = opendir(dir.path.c_str());
    }
    if (find->dir && !DeniedListings().empty()) {
        std::string listed = dir.path;
        while (listed.size() > 1 && listed.back() == '/') listed.pop_back();
        if (std::find(DeniedListings().begin(), DeniedListings().end(), listed) != DeniedListings().end()) {
            closedir(find->dir);
            find->dir = nullptr;
            errno = EACCES;
        }
    }
    if (!find->dir) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno == ENOTDIR ? ERROR_DIRECTORY : ErrnoToWin32(errno));
        return INVALID_HANDLE_VALUE;
    }
    find->namePattern = ToLowerW(namePattern);
    find->matchAll = namePattern.find_first_not_of(L'*') == std::wstring::npos;
    find->directory = dir.path == "/" ? "/" : dir.path + "/";
    find->pathBuffer = find->directory;
    find->skipDots = dir.isDriveRoot;
    if (!NextEntry(find.get(), data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    FlushNotices();
    return AddObject(std::move(find));
}

// Short names are never produced here, so the basic level is the standard
// one; a larger fetch changes nothing for a lazy reader. As before Windows 7,
// both are refused as invalid parameters when the reported version is older.
// The search counts as a FindFirstFileW use for fault injection.
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                        LPVOID filter, DWORD flags) {
    bool windows7 = VersionAtLeast(6, 1);
    if ((level != FindExInfoStandard && (level != FindExInfoBasic || !windows7)) || op != FindExSearchNameMatch ||
        filter || (flags & ~DWORD(windows7 ? FIND_FIRST_EX_LARGE_FETCH : 0))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileW(pattern, static_cast<LPWIN32_FIND_DATAW>(data));
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
    WINCOMPAT_FAULT("FindNextFileW", FALSE);
    auto* find = LookupAs<FindObject>(h);
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    if (!find->dir || !NextEntry(find, data)) return Fail(ERROR_NO_MORE_FILES);
    FlushNotices();
    return TRUE;
}

BOOL FindClose(HANDLE h) {
    WINCOMPAT_FAULT("FindClose", FALSE);
    if (!LookupAs<FindObject>(h)) return Fail(ERROR_INVALID_HANDLE);
    RemoveObject(h);
    return TRUE;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return a ? 1 : b ? -1 : 0;
    int r = std::wcscmp(a, b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}
