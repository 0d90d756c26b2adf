// SPDX-License-Identifier: MIT
// `isoprofile stop` of a running build (a genisoimage that waits until it is
// ended), as a process: when the job ended (its lock free, seen by a watcher
// blocked on it) and when the stop returned, both from the stop's start; the
// median of 15 stops. Beside it, `kill` of the job's group and `wait` for it in
// a shell, the floor of any stop from outside.
#include "bench_util.hpp"

#include <atomic>
#include <fstream>
#include <sys/file.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    if (!f) std::exit(1);
}

bool lock_held(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

} // namespace

int main() {
    bench::require_sandbox();
    bench::mount_volume("HD_a2", 8 * 1024 * 1024);
    mkdir("/tmp/benchbin", 0755);
    write_text("/tmp/benchbin/genisoimage", "#!/bin/sh\ncase \"$*\" in *-print-size*) echo 10; "
                                            "exit 0;; esac\nexec sleep 100000\n");
    chmod("/tmp/benchbin/genisoimage", 0755);
    setenv("PATH", ("/tmp/benchbin:" + std::string(getenv("PATH"))).c_str(), 1);
    const IsoImgInfo info = bench::one_file_profile("/mnt/HD/HD_a2", "Stop");
    const std::string work = std::string(info.profilePath) + "/Stop.tmp";
    const std::string tool = bench::tool_path();
    std::vector<double> ended, returned, anchor;
    for (int i = 0; i < 15; ++i) {
        if (LIB_Create_ISO_Image(&info) != 0) return 1;
        for (int t = 0; t < 5000 && !lock_held(work); ++t)
            usleep(1000);
        // The job's processes have started genisoimage (the stand-in) once the
        // lock is held; a watcher takes the lock as soon as the job lets it go.
        std::atomic<bool> ready{false};
        Clock::time_point freed;
        std::thread watcher([&] {
            // Far from descriptor 3, which marks the job's processes.
            const int fd =
                fcntl(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), F_DUPFD_CLOEXEC, 100);
            ready = true;
            while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
            }
            freed = Clock::now();
            flock(fd, LOCK_UN);
            close(fd);
        });
        while (!ready)
            std::this_thread::yield();
        usleep(20000); // the watcher is blocked in flock
        const auto t0 = Clock::now();
        if (!bench::ran_well(bench::run_quiet({tool, "stop", info.profilePath}))) return 1;
        const auto t1 = Clock::now();
        watcher.join();
        ended.push_back(std::chrono::duration<double>(freed - t0).count());
        returned.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    // The anchor: a job of one sleeping process in a group of its own, ended
    // with kill and waited for by the shell.
    for (int i = 0; i < 15; ++i)
        anchor.push_back(bench::timed([] {
            bench::run("setsid sleep 100000 & pid=$!; kill -TERM $pid; wait $pid 2>/dev/null");
        }));
    const double e = bench::median(ended) * 1000, r = bench::median(returned) * 1000;
    std::printf("stop: the job ended %.2f ms after the stop began, the stop returned %.2f ms "
                "after it, %.2f ms after the job's end (target 5); kill and wait in a shell %.2f "
                "ms, ratio %.2f\n",
                e, r, r - e, bench::median(anchor) * 1000, r / (bench::median(anchor) * 1000));
}
