/* The floor under the native sweep: a depth-first walk that makes, per entry,
 * only the two calls the Win32 layer's directory search needs on ext4 (the
 * entry's status relative to its directory, and its user.DOSATTRIB xattr,
 * read the same way) and nothing else. bench/sweep_bench.py builds and runs
 * it beside the sweep. Prints the number of entries. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <string.h>
#include <unistd.h>

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

static long entries;
static int no_getxattrat;

static void read_xattr(int dir, const char *name, const char *path) {
    char value[64];
    if (!no_getxattrat) {
        struct xattr_args args = {(uintptr_t)value, sizeof value - 1, 0};
        if (syscall(SYS_getxattrat, dir, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args) >= 0 ||
            errno != ENOSYS)
            return;
        no_getxattrat = 1;
    }
    lgetxattr(path, "user.DOSATTRIB", value, sizeof value - 1);
}

static void walk(int fd, char *path, size_t length) {
    DIR *dir = fdopendir(fd);
    if (!dir) return;
    struct dirent *e;
    while ((e = readdir(dir))) {
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        int n = snprintf(path + length, 4096 - length, "/%s", e->d_name);
        if (n < 0 || (size_t)n >= 4096 - length) continue;
        read_xattr(dirfd(dir), e->d_name, path);
        ++entries;
        if (!S_ISDIR(st.st_mode) || (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))))
            continue;
        int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, path, length + (size_t)n);
    }
    closedir(dir);
}

int main(int argc, char **argv) {
    static char path[4096];
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 1;
    snprintf(path, sizeof path, "%s", argv[1]);
    walk(fd, path, strlen(path));
    printf("%ld\n", entries);
    return 0;
}
