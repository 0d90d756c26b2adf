// SPDX-License-Identifier: MIT
// Mirrors a tree of 100,000 entries into an empty staging tree with the library and
// with GNU cp -as (the same folders and absolute links) on one tmpfs, alternating;
// then counts the tree with the library and with find | wc -l. Then how mirroring
// grows: 10k, 100k and 1M entries, each in a process of its own, with its time and
// peak memory.
#include "bench_util.hpp"
#include "isoprofile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes two levels of empty files, so a run over the tree measures the handling of entries and not
// of data. Counting src itself, it holds folders * (files + 1) + 1 entries.
void make_tree(const std::string &src, int folders, int files) {
    mkdir(src.c_str(), 0755);
    for (int d = 0; d < folders; ++d) {
        std::string dir = src + "/folder " + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < files; ++f) {
            int fd = open((dir + "/file " + std::to_string(f) + ".jpg").c_str(), O_CREAT | O_WRONLY,
                          0644);
            close(fd);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    // With 99 files a folder accounts for 100 entries, so the default 1000 folders give 100,001
    // with the root.
    const int folders = argc > 1 ? std::atoi(argv[1]) : 1000, files = 99, rounds = 5;
    bench::mount_volume("HD_a2", 4 * 1024 * 1024);
    const std::string src = "/mnt/HD/HD_a2/source";
    make_tree(src, folders, files);
    std::vector<double> lib, cp, count_lib, find;
    for (int r = 0; r < rounds; ++r) {
        // Emptied outside the timed part, so the removal costs neither side anything and both
        // start from nothing.
        bench::run("rm -rf /mnt/HD/HD_a2/stage && mkdir /mnt/HD/HD_a2/stage");
        lib.push_back(bench::timed([&] {
            if (LIB_Creat_ISO_Virtual_Path(src.c_str(), "/mnt/HD/HD_a2/stage", 0) != 0)
                std::exit(1);
        }));
        // The mirroring leaves the working directory in stage, which the next command deletes;
        // step out so that later commands don't start in a removed folder.
        chdir("/");
        bench::run("rm -rf /mnt/HD/HD_a2/stage && mkdir /mnt/HD/HD_a2/stage");
        cp.push_back(bench::timed([&] { bench::run("cp -as " + src + " /mnt/HD/HD_a2/stage/"); }));
        int n = 0;
        count_lib.push_back(bench::timed(
            [&] { LIB_Get_Total_File_Num(src.c_str(), &n, LIB_Get_Total_File_Num_Filter1); }));
        // The count leaves the working directory in the source tree, which is deleted after the
        // loop.
        chdir("/");
        find.push_back(bench::timed([&] { bench::run("find " + src + " | wc -l >/dev/null"); }));
        // A wrong count would make the timing meaningless, so the run ends there.
        if (n != folders * (files + 1) + 1) {
            std::fprintf(stderr, "count %d\n", n);
            return 1;
        }
    }
    std::printf("count: isoprofile %.3f s, find | wc -l %.3f s, ratio %.2f\n",
                bench::median(count_lib), bench::median(find),
                bench::median(count_lib) / bench::median(find));
    std::printf("mirror: isoprofile %.3f s, cp -as %.3f s, ratio %.2f\n", bench::median(lib),
                bench::median(cp), bench::median(lib) / bench::median(cp));

    bench::run("rm -rf /mnt/HD/HD_a2/stage /mnt/HD/HD_a2/source");
    bench::mount_volume("HD_b2", 8ull * 1024 * 1024);
    double per_entry_10k = 0;
    for (int growth_folders : {100, 1000, 10000}) {
        bench::run("rm -rf /mnt/HD/HD_b2/source /mnt/HD/HD_b2/stage && mkdir /mnt/HD/HD_b2/stage");
        make_tree("/mnt/HD/HD_b2/source", growth_folders, files);
        const int entries = growth_folders * (files + 1) + 1;
        int pipefd[2];
        if (pipe(pipefd) != 0) return 1;
        // A child per size keeps one run's peak memory out of the next, and the working directory
        // the mirroring changes is the child's own.
        pid_t pid = fork();
        if (pid == 0) {
            double t = bench::timed([&] {
                if (LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_b2/source", "/mnt/HD/HD_b2/stage", 0))
                    _exit(1);
            });
            (void)!write(pipefd[1], &t, sizeof t);
            // _exit skips the flush of stdio buffers copied by fork, which could print earlier
            // lines twice.
            _exit(0);
        }
        struct rusage ru;
        int status = 0;
        // wait4 gives the usage of this child alone. The eight bytes it writes fit in the pipe's
        // buffer, so it can finish before they are read.
        wait4(pid, &status, 0, &ru);
        double t = 0;
        (void)!read(pipefd[0], &t, sizeof t);
        close(pipefd[0]);
        close(pipefd[1]);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        const double per_entry = t * 1e6 / entries;
        // The smallest size has to come first, as the later ratios divide by it; a ratio near 1
        // means time grows linearly with entries.
        if (growth_folders == 100) per_entry_10k = per_entry;
        std::printf("mirror of %7d entries: %.2f s, %.2f us per entry (%.2f of the 10k rate), "
                    "peak %ld kB\n",
                    entries, t, per_entry, per_entry / per_entry_10k, ru.ru_maxrss);
    }
    return 0;
}
