// SPDX-License-Identifier: MIT
// `isoprofile split --preview` of a selection of 10 CDs' worth, at 10,000 and at
// 100,000 files (sparse, so that both sides measure the planning, not the
// volume), from the command to its exit, beside dirsplit -e2 planning the same
// source folder for the same disc, alternating.
//   split_bench [pairs]      (default 5)
#include "bench_util.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace {

// files files of 6.5 GB in all, 100 to a folder, folders 10 to a parent.
void make_files(const std::string &src, int files) {
    mkdir(src.c_str(), 0755);
    const off_t size = static_cast<off_t>(6500000000LL / files);
    std::string dir;
    for (int f = 0; f < files; ++f) {
        if (f % 100 == 0) {
            const int d = f / 100;
            const std::string parent = src + "/Year " + std::to_string(d / 10);
            if (d % 10 == 0) mkdir(parent.c_str(), 0755);
            dir = parent + "/event " + std::to_string(d);
            mkdir(dir.c_str(), 0755);
        }
        const std::string path = dir + "/IMG_" + std::to_string(f) + ".JPG";
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || ftruncate(fd, size + f % 4096) != 0) std::exit(1);
        close(fd);
    }
}

void compare(int files, const std::string &ours, const std::string &theirs, int pairs) {
    bench::run(ours);
    bench::run(theirs);
    std::vector<double> a, b, ratios;
    for (int r = 0; r < pairs; ++r) {
        double x = 0, y = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + r) % 2 == 0)
                x = bench::timed([&] { bench::run(ours); });
            else
                y = bench::timed([&] { bench::run(theirs); });
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x / y);
    }
    std::printf("split --preview at %d files: isoprofile %.3f s, dirsplit -e2 %.3f s, ratio %.2f "
                "(target 1.5; %d pairs, spread %.3f-%.3f s / %.3f-%.3f s)\n",
                files, bench::median(a), bench::median(b), bench::median(ratios), pairs,
                *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()),
                *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    bench::mount_volume("HD_a2", 16ull * 1024 * 1024);
    const std::string vol = "/mnt/HD/HD_a2";
    for (int files : {10000, 100000}) {
        make_files(vol + "/source", files);
        const IsoImgInfo info = bench::saved_profile(vol, vol + "/source", "Set", 1);
        mkdir("/tmp/dirsplit", 0755);
        compare(files,
                bench::tool_path() + " split " + std::to_string(info.profileId) +
                    " --preview >/dev/null 2>&1",
                "cd /tmp/dirsplit && dirsplit -s 650000000b -e2 " + vol + "/source >/dev/null 2>&1",
                pairs);
        bench::run("rm -rf /tmp/dirsplit " + vol + "/source " + vol + "/.systemfile " + vol +
                   "/out");
    }
    return 0;
}
