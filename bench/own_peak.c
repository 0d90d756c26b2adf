/* SPDX-License-Identifier: MIT */
/* Preloaded into a benchmarked command: at its exit, the process whose program is
 * ISOPROFILE_BENCH_PEAK_OF appends its own peak resident size (VmHWM, KiB) to
 * ISOPROFILE_BENCH_PEAK_FILE. The programs it runs (genisoimage) carry the same
 * preload and write nothing: the tool's own memory, apart from theirs. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((destructor)) static void own_peak(void) {
    const char *of = getenv("ISOPROFILE_BENCH_PEAK_OF");
    const char *file = getenv("ISOPROFILE_BENCH_PEAK_FILE");
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (!of || !file || n <= 0) return;
    exe[n] = '\0';
    if (strcmp(exe, of) != 0) return;
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
    if (status) fclose(status);
    FILE *out = fopen(file, "a");
    if (!out) return;
    fprintf(out, "%ld\n", kib);
    fclose(out);
}
