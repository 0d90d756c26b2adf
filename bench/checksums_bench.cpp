// SPDX-License-Identifier: MIT
// The checksum list's pass over the data as a build's job makes it
// (`isoprofile-job sums LIST TREE` over a build list), beside the anchors on the
// same bytes, alternating, three runs each:
//   one file of 4 GiB against sha256sum;
//   a set of 8 parts of 512 MiB against xargs -n 1 -P 8 sha256sum.
// The files are sparse on tmpfs, so that both sides measure the hashing, not the
// volume. ISOPROFILE_BENCH_MIB sets the size of each side's data and
// ISOPROFILE_BENCH_SHA256SUM the anchor's command, ISOPROFILE_BENCH_RUN what runs
// the job helper (bench/run.sh --armel runs both under qemu-arm).
#include "bench_util.hpp"
#include "build_list.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

void sparse_file(const std::string &path, long long bytes) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ftruncate(fd, bytes) != 0) std::exit(1);
    close(fd);
}

// The build list of the files, as the launch writes it.
void write_list(const std::string &list, const std::vector<std::string> &files) {
    std::ofstream out(list);
    for (const std::string &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0) std::exit(1);
        out << isoprofile::build_list_line(
            isoprofile::build_list_entry(f.substr(f.rfind('/') + 1), f, st));
    }
    if (!out) std::exit(1);
}

void row(const char *what, const std::vector<std::string> &files, const std::string &anchor_cmd,
         const char *anchor, double target) {
    const std::string list = "/tmp/sums.list", tree = "/tmp/sums-tree";
    write_list(list, files);
    const char *run = std::getenv("ISOPROFILE_BENCH_RUN"); // the emulator, under --armel
    const std::string ours = std::string(run ? run : "") + " " +
                             bench::beside_bench("isoprofile-job") + " sums " + list + " " + tree +
                             " >/dev/null && rm -rf " + tree;
    std::vector<double> a, b;
    for (int i = 0; i < 3; ++i) {
        mkdir(tree.c_str(), 0755);
        a.push_back(bench::timed([&] {
            if (bench::run(ours) != 0) std::exit(1);
        }));
        b.push_back(bench::timed([&] { bench::run(anchor_cmd + " >/dev/null"); }));
    }
    const double x = bench::median(a), y = bench::median(b);
    std::printf("%s: isoprofile %.2f s, %s %.2f s, ratio %.2f (target %.1f)\n", what, x, anchor, y,
                x / y, target);
    std::fflush(stdout);
}

} // namespace

int main() {
    bench::require_sandbox();
    const char *mib_env = std::getenv("ISOPROFILE_BENCH_MIB");
    const char *anchor_env = std::getenv("ISOPROFILE_BENCH_SHA256SUM");
    const long long mib = mib_env ? std::atoll(mib_env) : 4096;
    const std::string anchor = anchor_env ? anchor_env : "sha256sum";
    if (mib <= 0) return 2;
    bench::mount_volume("HD_a2", (static_cast<unsigned long long>(mib) + 1024) * 1024);
    const std::string one = "/mnt/HD/HD_a2/data";
    sparse_file(one, mib << 20);
    std::vector<std::string> parts;
    std::string part_words;
    for (int k = 1; k <= 8; ++k) {
        parts.push_back("/mnt/HD/HD_a2/backup.part" + std::to_string(k));
        sparse_file(parts.back(), (mib << 20) / 8);
        part_words += " " + parts.back();
    }
    char what[64];
    std::snprintf(what, sizeof what, "checksums of 1 file (%lld MiB)", mib);
    row(what, {one}, anchor + " " + one, "sha256sum", 1.1);
    std::snprintf(what, sizeof what, "checksums of a set of 8 parts (%lld MiB)", mib);
    row(what, parts, "printf '%s\\n'" + part_words + " | xargs -n 1 -P 8 " + anchor,
        "xargs -n 1 -P 8 sha256sum", 1.2);
}
