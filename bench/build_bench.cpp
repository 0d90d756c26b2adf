// SPDX-License-Identifier: MIT
// The tool's "build --wait", from the command to its exit, beside genisoimage run
// directly with the same options on the same staging tree, both as processes
// started and waited for from here, alternating: 1 GiB in 4,096 files (also into
// another volume, and with the checksum list against sha256sum of the sources
// followed by genisoimage) and 4 GiB in 16,384 files; the median and spread of
// each side and of the pairs' ratios. Then the launch's
// peak memory (the tool and the children it waits for, by /usr/bin/time -v) on 100,000 small files.
//   build_bench [files per GiB [pairs [1gib]]]   (defaults 4096, 7; "1gib": 1 GiB only)
#include "bench_util.hpp"
#include "isoprofile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void make_files(const std::string &src, int files, size_t file_size) {
    mkdir(src.c_str(), 0755);
    std::vector<char> data(file_size);
    for (int f = 0; f < files; ++f) {
        if (f % 64 == 0) mkdir((src + "/dir" + std::to_string(f / 64)).c_str(), 0755);
        for (size_t i = 0; i < file_size; i += 4096)
            std::memcpy(&data[i], &f, sizeof f);
        const std::string path =
            src + "/dir" + std::to_string(f / 64) + "/file" + std::to_string(f);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 ||
            (file_size && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())))
            std::exit(1);
        close(fd);
    }
}

// Runs argv with its streams on /dev/null and waits for it: the time from the
// start of the process to its end, as a user running it from a shell waits.
double timed_process(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = bench::run_quiet(args);
    const double s = bench::seconds_since(t0);
    if (!bench::ran_well(status)) {
        std::fprintf(stderr, "%s failed (%d)\n", args[0].c_str(), status);
        std::exit(1);
    }
    return s;
}

double spread_low(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double spread_high(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

// Both sides from outside: the whole "isoprofile build --wait" process against
// genisoimage started the same way with the same options and writing its image
// into a file on the same volume. Pairs alternate which runs first; each pair
// gives a ratio, and the target holds only when the worst pair meets it.
// With dest_vol, the profile's destination is on that other volume, and
// genisoimage writes there too.
void compare(const std::string &vol, int files, size_t file_size, int size_class, int pairs,
             const std::string &dest_vol = "", bool checksums = false) {
    const std::string src = vol + "/source";
    make_files(src, files, file_size);
    IsoImgInfo info = bench::saved_profile(vol, src, "bench", size_class);
    const std::string out = (dest_vol.empty() ? vol : dest_vol) + "/out";
    if (!dest_vol.empty()) {
        bench::run("mkdir -p " + out + " && " + bench::tool_path() + " set " +
                   std::to_string(info.profileId) + " --dest " + out + " -q");
    }
    const std::string staging = std::string(info.profilePath) + "/bench";
    std::vector<std::string> build = {bench::tool_path(), "build", std::to_string(info.profileId),
                                      "--wait"};
    if (checksums) build.push_back("--checksums");
    // The job's own options for this profile (the volume label is the image name).
    std::vector<std::string> direct_args = {
        "genisoimage",       "-r",    "-f", "-udf",  "-joliet-long",   "-allow-limited-size",
        "-jcharset",         "UTF-8", "-V", "bench", "-hide-rr-moved", "-o",
        out + "/direct.iso", staging};
    if (checksums) {
        // sha256sum of every source, one after another as a user would run it over
        // the selection's files, then genisoimage.
        bench::run("find " + src + " -type f -print0 > /tmp/sources0");
        std::string direct = "xargs -0 sha256sum < /tmp/sources0 > /tmp/direct.sums &&";
        for (const std::string &a : direct_args)
            direct += " '" + a + "'";
        direct_args = {"sh", "-c", direct};
    }
    // The first image written to a fresh volume takes twice as long whoever writes
    // it (tmpfs allocates its pages): one build of each, not measured, first.
    timed_process(direct_args);
    bench::run("rm -f " + out + "/direct.iso");
    timed_process(build);
    std::vector<double> tool, direct, ratios;
    for (int r = 0; r < pairs; ++r) {
        double t = 0, d = 0;
        for (int turn = 0; turn < 2; ++turn) {
            // Each side writes a new file: freeing an old image's pages is no
            // part of either.
            bench::run("rm -f " + out + "/bench.iso " + out + "/direct.iso");
            if ((turn + r) % 2 == 0)
                t = timed_process(build);
            else
                d = timed_process(direct_args);
        }
        tool.push_back(t);
        direct.push_back(d);
        ratios.push_back(t / d);
    }
    const double gib = static_cast<double>(files) * file_size / (1 << 30);
    const char *target = checksums || !dest_vol.empty() ? "1.1" : "1.05";
    const char *anchor = checksums ? "sha256sum then genisoimage" : "genisoimage";
    std::printf("%.0f GiB in %d files: build --wait %.3f s (%.3f-%.3f), %s %.3f s "
                "(%.3f-%.3f); ratio of each pair: median %.3f, %.3f-%.3f (target %s in every "
                "run at 1 GiB; %d pairs)\n",
                gib, files, bench::median(tool), spread_low(tool), spread_high(tool), anchor,
                bench::median(direct), spread_low(direct), spread_high(direct),
                bench::median(ratios), spread_low(ratios), spread_high(ratios), target, pairs);
    std::printf("build --wait%s %.0f GiB%s: isoprofile %.3f s, %s %.3f s, ratio %.3f "
                "(target %s)\n",
                checksums ? " --checksums" : "", gib,
                dest_vol.empty() ? "" : " into another volume", bench::median(tool), anchor,
                bench::median(direct), bench::median(ratios), target);
    std::fflush(stdout);
    bench::run("rm -rf " + vol + "/source " + vol + "/.systemfile " + out);
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int per_gib = argc > 1 ? std::atoi(argv[1]) : 4096;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
    const bool small_only = argc > 3 && std::string(argv[3]) == "1gib";
    const size_t file_size = (size_t(1) << 30) / static_cast<size_t>(per_gib);
    // Images of 1 and 4 GiB go on a DVD (the tool refuses an image larger than its
    // disc), and a DVD's worth must be free beside the sources.
    bench::mount_volume("HD_a2", 6ull * 1024 * 1024);
    compare("/mnt/HD/HD_a2", per_gib, file_size, 2, pairs);
    // The same into a destination on another volume, which the image is written
    // straight into.
    bench::mount_volume("HD_d2", 6ull * 1024 * 1024);
    compare("/mnt/HD/HD_a2", per_gib, file_size, 2, pairs, "/mnt/HD/HD_d2");
    bench::run("umount /mnt/HD/HD_d2");
    // With the checksum list, against sha256sum of the sources and then genisoimage.
    compare("/mnt/HD/HD_a2", per_gib, file_size, 2, pairs, "", true);
    bench::run("umount /mnt/HD/HD_a2");
    if (!small_only) {
        bench::mount_volume("HD_b2", 9ull * 1024 * 1024 + 512 * 1024);
        compare("/mnt/HD/HD_b2", 4 * per_gib, file_size, 2, pairs);
        bench::run("umount /mnt/HD/HD_b2");
    }

    // Peak memory of the launch: the tool and the children it waits for (the
    // detached job is not one of them) on 100,000 small files.
    bench::mount_volume("HD_c2", 2ull * 1024 * 1024);
    make_files("/mnt/HD/HD_c2/source", 100000, 100);
    IsoImgInfo many = bench::saved_profile("/mnt/HD/HD_c2", "/mnt/HD/HD_c2/source", "many", 1);
    bench::run("/usr/bin/time -v " + bench::tool_path() + " build " +
               std::to_string(many.profileId) + " --wait 2>/tmp/time.txt >/dev/null");
    std::ifstream t("/tmp/time.txt");
    std::string line;
    while (std::getline(t, line))
        if (line.find("Maximum resident set size") != std::string::npos)
            std::printf("100,000 files: build --wait peak %s (target 20 MiB = 20480 kB)\n",
                        line.substr(line.find(':') + 2).c_str());
    const std::string dry = "genisoimage -r -f -udf -joliet-long -allow-limited-size -jcharset "
                            "UTF-8 -quiet -print-size '" +
                            std::string(many.profilePath) + "/many' 2>/dev/null >/dev/null";
    LIB_Save_Mdify_Iso_Image_Config(&many);
    bench::run("/usr/bin/time -v sh -c \"" + dry + "\" 2>/tmp/time.txt");
    std::ifstream d("/tmp/time.txt");
    while (std::getline(d, line))
        if (line.find("Maximum resident set size") != std::string::npos)
            std::printf("100,000 files: the dry run alone %s\n",
                        line.substr(line.find(':') + 2).c_str());
    return 0;
}
