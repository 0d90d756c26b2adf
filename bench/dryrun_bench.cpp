// SPDX-License-Identifier: MIT
// The tool's "estimate" at 10,000 and 100,000 files and its "show" and "check" at
// 100,000, each from the command to its exit, beside genisoimage's dry run
// (-print-size) with the profile's own options on the same staging tree,
// alternating; and the peak memory of show and check.
//   dryrun_bench [pairs]      (default 7)
#include "bench_util.hpp"
#include "isoprofile.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Files of 0 to 4 KiB, 64 to a folder, folders 16 to a parent: names of a
// camera's and a document folder's length, some with spaces.
void make_files(const std::string &src, int files) {
    mkdir(src.c_str(), 0755);
    std::vector<char> data(4096, 'x');
    std::string dir;
    for (int f = 0; f < files; ++f) {
        if (f % 64 == 0) {
            const int d = f / 64;
            const std::string parent = src + "/Album " + std::to_string(d / 16);
            if (d % 16 == 0) mkdir(parent.c_str(), 0755);
            dir = parent + "/day " + std::to_string(d);
            mkdir(dir.c_str(), 0755);
        }
        const std::string path = dir + (f % 3 ? "/IMG_" : "/holiday picture number ") +
                                 std::to_string(f) + (f % 3 ? ".JPG" : ".jpeg");
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        const size_t size = static_cast<size_t>(f * 37 % 4097);
        if (fd < 0 || (size && write(fd, data.data(), size) != static_cast<ssize_t>(size)))
            std::exit(1);
        close(fd);
    }
}

// The largest resident size of the command and the processes it waits for, in
// MiB (/usr/bin/time -v).
double peak_mib(const std::string &command) {
    bench::run("/usr/bin/time -v -o /tmp/peak.txt " + command + " >/dev/null 2>&1");
    FILE *f = std::fopen("/tmp/peak.txt", "r");
    char line[256];
    double kib = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strstr(line, "Maximum resident set size"))
            kib = std::atof(std::strchr(line, ':') + 1);
    if (f) std::fclose(f);
    return kib / 1024;
}

// The tool's own peak resident size in MiB, apart from the genisoimage it runs:
// written at its exit by the preloaded own_peak module.
double own_peak_mib(const std::string &command) {
    char *real = realpath(bench::tool_path().c_str(), nullptr);
    const std::string of = real ? real : bench::tool_path();
    free(real);
    unlink("/tmp/own-peak.txt");
    bench::run("env LD_PRELOAD=" ISOPROFILE_OWN_PEAK " ISOPROFILE_BENCH_PEAK_OF=" + of +
               " ISOPROFILE_BENCH_PEAK_FILE=/tmp/own-peak.txt " + command + " >/dev/null 2>&1");
    FILE *f = std::fopen("/tmp/own-peak.txt", "r");
    long kib = 0, k;
    while (f && std::fscanf(f, "%ld", &k) == 1)
        kib = std::max(kib, k);
    if (f) std::fclose(f);
    return static_cast<double>(kib) / 1024;
}

struct Spread {
    double median, low, high;
};

Spread spread_of(const std::vector<double> &v) {
    return {bench::median(v), *std::min_element(v.begin(), v.end()),
            *std::max_element(v.begin(), v.end())};
}

// The command against the dry run, alternating which goes first; one warm-up of each.
void compare(const char *what, int files, const std::string &command, const std::string &dry_run,
             double target, int pairs) {
    bench::run(command);
    bench::run(dry_run);
    std::vector<double> tool, anchor;
    for (int r = 0; r < pairs; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + r) % 2 == 0)
                tool.push_back(bench::timed([&] { bench::run(command); }));
            else
                anchor.push_back(bench::timed([&] { bench::run(dry_run); }));
        }
    }
    const Spread t = spread_of(tool), a = spread_of(anchor);
    std::printf("%s at %d files: isoprofile %.3f s, genisoimage -print-size %.3f s, ratio %.2f "
                "(target %.2f; %d pairs, spread %.3f-%.3f s / %.3f-%.3f s)\n",
                what, files, t.median, a.median, t.median / a.median, target, pairs, t.low, t.high,
                a.low, a.high);
    std::fflush(stdout);
}

void run_at(const std::string &vol, int files, bool with_check, int pairs) {
    make_files(vol + "/source", files);
    const IsoImgInfo info = bench::saved_profile(vol, vol + "/source", "bench", 1);
    char *opts = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_ESTIMATE, nullptr);
    char *tree = shell_string_encode((std::string(info.profilePath) + "/bench").c_str());
    if (!opts || !*opts || !tree) std::exit(1);
    // The library's own dry run, word for word.
    const std::string dry_run =
        std::string("genisoimage ") + opts + " " + tree + " >/dev/null 2>&1";
    free(opts);
    free(tree);
    const std::string id = std::to_string(info.profileId);
    compare("estimate", files, bench::tool_path() + " estimate " + id + " >/dev/null 2>&1", dry_run,
            1.05, pairs);
    if (with_check) {
        const std::string check = bench::tool_path() + " check " + id;
        const std::string show = bench::tool_path() + " show " + id;
        compare("show", files, show + " >/dev/null 2>&1", dry_run, 1.5, pairs);
        compare("check", files, check + " >/dev/null 2>&1", dry_run, 1.3, pairs);
        std::printf("peak memory at %d files: show %.1f MiB, check %.1f MiB (each with the "
                    "genisoimage it runs), genisoimage -print-size %.1f MiB\n",
                    files, peak_mib(show), peak_mib(check), peak_mib(dry_run));
        std::printf("the tool's own peak at %d files: show %.1f MiB, check %.1f MiB (target 32)\n",
                    files, own_peak_mib(show), own_peak_mib(check));
    }
    bench::run("rm -rf " + vol + "/source " + vol + "/.systemfile");
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 7;
    bench::mount_volume("HD_a2", 2ull * 1024 * 1024);
    run_at("/mnt/HD/HD_a2", 10000, false, pairs);
    run_at("/mnt/HD/HD_a2", 100000, true, pairs);
    return 0;
}
