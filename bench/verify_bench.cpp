// SPDX-License-Identifier: MIT
// The tool's "verify" of a built image, from the command to its exit, beside the
// anchors on the same image and sources, alternating:
//   names and sizes at 1k / 10k / 100k files of 100 bytes: osirrox -find on the
//     image (the tool's peak memory beside it, by /usr/bin/time -v);
//   --content at 100k files of 100 bytes and at 4 GiB in 16,384 files (1 GiB in
//     4,096 when the machine has less than 11 GiB free): one read of both, cat of
//     the image and of the sources to /dev/null.
//   verify_bench [pairs]      (default 7; the 4 GiB row takes at most 3)
#include "bench_util.hpp"
#include "isoprofile.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

// files of file_size bytes, 64 to a folder, each with its own bytes.
void make_files(const std::string &src, int files, size_t file_size) {
    mkdir(src.c_str(), 0755);
    std::vector<char> data(file_size, 'x');
    for (int f = 0; f < files; ++f) {
        if (f % 64 == 0) mkdir((src + "/dir" + std::to_string(f / 64)).c_str(), 0755);
        for (size_t i = 0; i + sizeof f <= file_size; i += 4096)
            std::memcpy(&data[i], &f, sizeof f);
        const std::string path =
            src + "/dir" + std::to_string(f / 64) + "/file" + std::to_string(f);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            std::fprintf(stderr, "failed at line %d\n", __LINE__);
            std::exit(1);
        }
        close(fd);
    }
}

std::string peak_of(const std::string &cmd) {
    bench::run("/usr/bin/time -v " + cmd + " >/dev/null 2>/tmp/time.txt");
    std::ifstream t("/tmp/time.txt");
    std::string line;
    while (std::getline(t, line))
        if (line.find("Maximum resident set size") != std::string::npos) {
            const double kb = std::atof(line.substr(line.find(':') + 2).c_str());
            char out[32];
            std::snprintf(out, sizeof out, "%.1f MiB", kb / 1024);
            return out;
        }
    return "?";
}

struct Pairs {
    std::vector<double> ours, theirs;
};

// Alternating runs of the tool's command and the anchor's, pairs times each.
Pairs alternate(const std::string &ours, const std::string &theirs, int pairs) {
    Pairs p;
    bench::run(ours + " >/dev/null 2>&1"); // warm: both then read from the page cache
    bench::run(theirs + " >/dev/null 2>&1");
    for (int i = 0; i < pairs; ++i)
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + i) % 2 == 0) {
                p.ours.push_back(bench::timed([&] { bench::run(ours + " >/dev/null 2>&1"); }));
            } else {
                p.theirs.push_back(bench::timed([&] { bench::run(theirs + " >/dev/null 2>&1"); }));
            }
        }
    return p;
}

void print(const char *what, const char *anchor, const Pairs &p, double target,
           const std::string &extra) {
    const double a = bench::median(p.ours), b = bench::median(p.theirs);
    std::printf("%s: isoprofile %.3f s, %s %.3f s, ratio %.2f (target %.1f; %zu pairs, spread "
                "%.3f-%.3f s / %.3f-%.3f s)%s\n",
                what, a, anchor, b, a / b, target, p.ours.size(),
                *std::min_element(p.ours.begin(), p.ours.end()),
                *std::max_element(p.ours.begin(), p.ours.end()),
                *std::min_element(p.theirs.begin(), p.theirs.end()),
                *std::max_element(p.theirs.begin(), p.theirs.end()), extra.c_str());
    std::fflush(stdout);
}

struct Built {
    std::string verify, image, sources;
};

Built built(const std::string &vol, int files, size_t file_size) {
    const std::string src = vol + "/source";
    make_files(src, files, file_size);
    IsoImgInfo info = bench::saved_profile(vol, src, "bench", 2);
    const std::string id = std::to_string(info.profileId);
    if (bench::run(bench::tool_path() + " build " + id + " --wait >/dev/null") != 0) {
        std::fprintf(stderr, "failed at line %d\n", __LINE__);
        std::exit(1);
    }
    const std::string verify = bench::tool_path() + " verify " + id;
    if (bench::run(verify + " >/dev/null 2>&1") != 0) {
        bench::run(verify + " | head -5");
        {
            std::fprintf(stderr, "failed at line %d\n", __LINE__);
            std::exit(1);
        }
    }
    return {verify, vol + "/out/bench.iso", src};
}

long long mem_available_kb() {
    std::ifstream m("/proc/meminfo");
    std::string line;
    long long kb = 0;
    while (std::getline(m, line))
        if (std::sscanf(line.c_str(), "MemAvailable: %lld kB", &kb) == 1) return kb;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 7;
    const struct {
        const char *volume;
        int files;
        unsigned long long kib; // a limit, room for the disc class's space check
    } sizes[] = {{"HD_a2", 1000, 5 * 1024 * 1024},
                 {"HD_b2", 10000, 5 * 1024 * 1024},
                 {"HD_c2", 100000, 5 * 1024 * 1024}};
    std::vector<std::string> scaling;
    Built many;
    for (const auto &s : sizes) {
        bench::mount_volume(s.volume, s.kib);
        const Built b = built(std::string("/mnt/HD/") + s.volume, s.files, 100);
        const Pairs p = alternate(b.verify, "osirrox -indev " + b.image + " -find /", pairs);
        const std::string peak = peak_of(b.verify);
        const std::string what = "verify at " + std::to_string(s.files) + " files";
        print(what.c_str(), "osirrox -find", p, 2, "; peak " + peak);
        char line[96];
        std::snprintf(line, sizeof line, "%d: %.3f s (%s)", s.files, bench::median(p.ours),
                      peak.c_str());
        scaling.push_back(line);
        if (s.files == 100000) many = b;
    }
    std::printf("verify scaling: %s, %s, %s\n", scaling[0].c_str(), scaling[1].c_str(),
                scaling[2].c_str());

    const std::string read_both_many = "sh -c 'cat " + many.image + " >/dev/null && find " +
                                       many.sources + " -type f -exec cat {} + >/dev/null'";
    print("verify --content at 100000 files of 100 B", "one read of both",
          alternate(many.verify + " --content", read_both_many, pairs), 1.3, "");

    // 4 GiB takes twice that on tmpfs (sources and image): 1 GiB when memory is
    // short. The smaller trees' volumes are given back first.
    for (const auto &s : sizes)
        bench::run(std::string("umount /mnt/HD/") + s.volume);
    const long long available = mem_available_kb();
    const bool whole = available > 11ll * 1024 * 1024;
    const int large_files = whole ? 16384 : 4096;
    bench::mount_volume("HD_d2", (whole ? 10ull : 6ull) * 1024 * 1024);
    const Built large = built("/mnt/HD/HD_d2", large_files, 256 * 1024);
    const std::string read_both = "sh -c 'cat " + large.image + " >/dev/null && find " +
                                  large.sources + " -type f -exec cat {} + >/dev/null'";
    const std::string what = std::string("verify --content at ") + (whole ? "4" : "1") +
                             " GiB in " + std::to_string(large_files) + " files";
    print(what.c_str(), "one read of both",
          alternate(large.verify + " --content", read_both, std::min(pairs, 3)), 1.3,
          whole
              ? ""
              : " (1 GiB: " + std::to_string(available >> 20) + " GiB of memory free, 11 needed)");
    return 0;
}
