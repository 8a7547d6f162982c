/* The floor under the clean of one folder of worm shortcuts: per shortcut only
 * what the clean cannot do without, each call relative to its folder: read the
 * .lnk (one read: the worm's links are small), copy it into the quarantine as
 * <n>.bin with its manifest line, move the hidden item back out of .Trashes
 * (never over anything) and unlink the .lnk. bench/clean_bench.py builds and
 * runs it beside the cleaner.
 *   clean_floor ROOT QUARANTINE none|each|batch [K]
 * none: no flush; each: the copy and the manifest flushed for every shortcut
 * before its unlink; batch: K copies made, then each flushed, the K lines
 * written and flushed once, then the K unlinks. Prints the shortcuts done and
 * the seconds taken. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

static int is_shortcut(const char *name) {
    size_t n = strlen(name);
    return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'l' && (name[n - 2] | 0x20) == 'n' &&
           (name[n - 1] | 0x20) == 'k';
}

static void flush_batch(int manifest, int root, char **names, int *bins, size_t *queued, const char *lines,
                        size_t *pending, size_t *linesLength, size_t *done) {
    for (size_t j = 0; j < *pending; ++j) {
        fsync(bins[j]);
        close(bins[j]);
    }
    if (write(manifest, lines, *linesLength) != (ssize_t)*linesLength) exit(1);
    fsync(manifest);
    for (size_t j = 0; j < *pending; ++j) unlinkat(root, names[queued[j]], 0);
    *done += *pending;
    *pending = *linesLength = 0;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: clean_floor ROOT QUARANTINE none|each|batch [K]\n");
        return 2;
    }
    const int flush_each = strcmp(argv[3], "each") == 0, batch = strcmp(argv[3], "batch") == 0;
    const int k = argc > 4 ? atoi(argv[4]) : 64;
    int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int trashes = openat(root, ".Trashes", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mkdir(argv[2], 0700);
    int quarantine = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || trashes < 0 || quarantine < 0) {
        perror("open");
        return 1;
    }
    int manifest = openat(quarantine, "manifest.txt", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    /* The names first: the folder changes under the walk. */
    size_t count = 0, capacity = 1024;
    char **names = malloc(capacity * sizeof *names);
    DIR *dir = fdopendir(dup(root));
    for (struct dirent *e; (e = readdir(dir));) {
        if (!is_shortcut(e->d_name)) continue;
        if (count == capacity) names = realloc(names, (capacity *= 2) * sizeof *names);
        names[count++] = strdup(e->d_name);
    }
    closedir(dir);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    char head[65536], line[512], item[4096];
    char *lines = malloc((size_t)k * sizeof line);
    int *bins = malloc((size_t)k * sizeof *bins);
    size_t *queued = malloc((size_t)k * sizeof *queued);
    size_t pending = 0, linesLength = 0, done = 0;
    for (size_t i = 0; i < count; ++i) {
        int fd = openat(root, names[i], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got = read(fd, head, sizeof head);
        char bin[32];
        snprintf(bin, sizeof bin, "%zu.bin", i + 1);
        int copy = openat(quarantine, bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (got < 0 || copy < 0 || write(copy, head, (size_t)got) != got) return 1;
        int n = snprintf(line, sizeof line, "kept\t%zu\tworm-shortcut\t%zd\t%s\r\n", i + 1, got, names[i]);
        size_t length = strlen(names[i]) - 4;
        memcpy(item, names[i], length);
        item[length] = 0;
        renameat2(trashes, item, root, item, RENAME_NOREPLACE);
        close(fd);
        if (!batch) {
            if (flush_each) fsync(copy);
            if (write(manifest, line, (size_t)n) != n) return 1;
            if (flush_each) fsync(manifest);
            close(copy);
            unlinkat(root, names[i], 0);
            ++done;
            continue;
        }
        bins[pending] = copy;
        queued[pending++] = i;
        memcpy(lines + linesLength, line, (size_t)n);
        linesLength += (size_t)n;
        if (pending == (size_t)k) flush_batch(manifest, root, names, bins, queued, lines, &pending, &linesLength, &done);
    }
    if (pending) flush_batch(manifest, root, names, bins, queued, lines, &pending, &linesLength, &done);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%zu shortcuts in %.6f s\n", done, (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9);
    return 0;
}
