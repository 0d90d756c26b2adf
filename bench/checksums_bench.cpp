// SPDX-License-Identifier: MIT
// The checksum list's pass over the data: the tool's SHA-256 against sha256sum on
// the same 4 GiB file (sparse on tmpfs, so that both measure the hashing, not the
// volume), alternating, three runs each. ISOPROFILE_BENCH_MIB sets the size and
// ISOPROFILE_BENCH_SHA256SUM the anchor's command (bench/run.sh --armel runs
// both under qemu-arm).
#include "bench_util.hpp"
#include "sha256.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main() {
    bench::require_sandbox();
    const char *mib_env = std::getenv("ISOPROFILE_BENCH_MIB");
    const char *anchor_env = std::getenv("ISOPROFILE_BENCH_SHA256SUM");
    const long long mib = mib_env ? std::atoll(mib_env) : 4096;
    const std::string anchor = anchor_env ? anchor_env : "sha256sum";
    if (mib <= 0) return 2;
    bench::mount_volume("HD_a2", (static_cast<unsigned long long>(mib) + 1024) * 1024);
    const std::string file = "/mnt/HD/HD_a2/data";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ftruncate(fd, mib << 20) != 0) return 1;
    close(fd);
    std::vector<double> ours, theirs;
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 3; ++i) {
        ours.push_back(bench::timed([&] {
            const int in = open(file.c_str(), O_RDONLY);
            frontend::Sha256 h;
            ssize_t n;
            while ((n = read(in, buf.data(), buf.size())) > 0)
                h.update(buf.data(), static_cast<size_t>(n));
            close(in);
            h.hex();
        }));
        theirs.push_back(bench::timed([&] { bench::run(anchor + " " + file + " >/dev/null"); }));
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf("checksums (%lld MiB): isoprofile %.2f s, sha256sum %.2f s, ratio %.2f\n", mib, a,
                b, a / b);
}
