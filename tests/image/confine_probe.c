/* SPDX-License-Identifier: MIT */
/* Run in the build's confinement in place of genisoimage; prints what it has and
 * what it may do, one fact a line:
 *   status NAME VALUE   CapEff, CapPrm, CapInh, CapBnd, CapAmb, NoNewPrivs of
 *                       /proc/self/status ("status none" without a /proc)
 *   fd N                each open descriptor
 *   env NAME=VALUE      each environment variable
 *   limit core|nofile N the soft limits
 *   chroot RESULT       a chroot escape from a folder made in the working
 *                       directory ("refused", or "escaped" when the path given
 *                       with "outside" could be reached afterwards)
 *   read PATH RESULT    "ok" or the error, for each "read PATH" argument
 *   write PATH RESULT   the same for "write PATH" (a new file made there)
 * Plain C, so that the confinement's system folders are all it needs. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

static const char *result(int ok) {
    return ok ? "ok" : strerrorname_np(errno);
}

static void status(void) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) {
        printf("status none\n");
        return;
    }
    char line[512];
    static const char *const names[] = {
        "CapEff:", "CapPrm:", "CapInh:", "CapBnd:", "CapAmb:", "NoNewPrivs:"};
    while (fgets(line, sizeof line, f))
        for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
            if (!strncmp(line, names[i], strlen(names[i]))) {
                char value[128] = "";
                sscanf(line + strlen(names[i]), " %127s", value);
                printf("status %.*s %s\n", (int)strlen(names[i]) - 1, names[i], value);
            }
    fclose(f);
}

static void descriptors(void) {
    /* Without /proc: every number up to a bound, asked with fcntl. */
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) printf("fd %d\n", fd);
}

static void escape(const char *outside) {
    if (mkdir("probe-escape", 0755) != 0 && errno != EEXIST) {
        printf("chroot %s\n", result(0));
        return;
    }
    if (chroot("probe-escape") != 0) {
        printf("chroot refused %s\n", strerrorname_np(errno));
        return;
    }
    for (int i = 0; i < 64; ++i)
        if (chdir("..") != 0) break;
    int escaped = chroot(".") == 0 && outside && access(outside, F_OK) == 0;
    printf("chroot %s\n", escaped ? "escaped" : "stayed");
}

int main(int argc, char **argv) {
    struct rlimit core, nofile;
    const char *outside = NULL;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "outside")) outside = argv[i + 1];
    descriptors();
    status();
    for (char **e = environ; *e; ++e)
        printf("env %s\n", *e);
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_NOFILE, &nofile);
    printf("limit core %llu\nlimit nofile %llu\n", (unsigned long long)core.rlim_cur,
           (unsigned long long)nofile.rlim_cur);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "read")) {
            int fd = open(argv[i + 1], O_RDONLY);
            char c;
            int ok = fd >= 0 && read(fd, &c, 1) >= 0;
            printf("read %s %s\n", argv[i + 1], result(ok));
            if (fd >= 0) close(fd);
        } else if (!strcmp(argv[i], "write")) {
            char path[4200];
            snprintf(path, sizeof path, "%s/probe-wrote", argv[i + 1]);
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            printf("write %s %s\n", argv[i + 1], result(fd >= 0));
            if (fd >= 0) close(fd);
        }
    }
    escape(outside);
    fflush(stdout);
    return 0;
}
