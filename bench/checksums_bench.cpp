// SPDX-License-Identifier: MIT
// The checksum list's pass over the data: the tool's SHA-256 against sha256sum on
// the same 4 GiB file (sparse on tmpfs, so that both measure the hashing, not the
// volume), alternating, three runs each.
#include "bench_util.hpp"
#include "sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

int main() {
    bench::require_sandbox();
    bench::mount_volume("HD_a2", 5ull * 1024 * 1024);
    const std::string file = "/mnt/HD/HD_a2/data";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ftruncate(fd, 4ll << 30) != 0) return 1;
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
        theirs.push_back(bench::timed([&] { bench::run("sha256sum " + file + " >/dev/null"); }));
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf("checksums: isoprofile %.2f s, sha256sum %.2f s, ratio %.2f\n", a, b, a / b);
}
