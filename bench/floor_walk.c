/* The floor under the native sweep: a depth-first walk that makes, per entry,
 * only the two calls the Win32 layer's directory search needs on ext4 (the
 * entry's status relative to its directory, and its user.DOSATTRIB xattr,
 * read the same way) and nothing else. bench/sweep_bench.py builds and runs
 * it beside the sweep. With -r it also opens each ".lnk" (any case) relative
 * to its directory and reads its first 4 KiB, as the sweep must to judge a
 * shortcut. Prints the number of entries. */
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
static int read_shortcuts;

static int is_shortcut(const char *name) {
    size_t n = strlen(name);
    return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'l' && (name[n - 2] | 0x20) == 'n' &&
           (name[n - 1] | 0x20) == 'k';
}

static void read_head(int dir, const char *name) {
    char head[4096];
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (read(fd, head, sizeof head) < 0) head[0] = 0;
    close(fd);
}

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
        if (read_shortcuts && S_ISREG(st.st_mode) && is_shortcut(e->d_name)) read_head(dirfd(dir), e->d_name);
        if (!S_ISDIR(st.st_mode) || (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))))
            continue;
        int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, path, length + (size_t)n);
    }
    closedir(dir);
}

int main(int argc, char **argv) {
    static char path[4096];
    if (argc == 3 && strcmp(argv[1], "-r") == 0) {
        read_shortcuts = 1;
        --argc;
        ++argv;
    }
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 1;
    snprintf(path, sizeof path, "%s", argv[1]);
    walk(fd, path, strlen(path));
    printf("%ld\n", entries);
    return 0;
}
