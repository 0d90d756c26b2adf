// SPDX-License-Identifier: MIT
// Shared by the benchmarks: timing, medians, shell commands, tmpfs volumes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F> double timed(F &&f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return seconds_since(t0);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline int run(const std::string &cmd) {
    int rc = std::system(cmd.c_str());
    return rc;
}

inline void mount_volume(const std::string &name, unsigned long long kib) {
    std::string path = "/mnt/HD/" + name;
    mkdir(path.c_str(), 0755);
    std::string opts = "size=" + std::to_string(kib) + "k";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        perror("mount");
        std::exit(1);
    }
}

inline void require_sandbox() {
    const char *s = std::getenv("ISOPROFILE_SANDBOX");
    if (!s || std::string(s) != "inside") {
        std::fprintf(stderr, "run through tests/support/sandbox.sh (or bench/run.sh)\n");
        std::exit(2);
    }
}

} // namespace bench
