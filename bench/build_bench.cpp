// SPDX-License-Identifier: MIT
// Builds one staging tree (1 GiB of file data in thousands of files) through the
// library (estimate, launch, polling once a second to the end) and by running
// genisoimage directly with the same options, alternating.
#include "bench_util.hpp"
#include "isoprofile.h"

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int files = argc > 1 ? std::atoi(argv[1]) : 4096, rounds = 4;
    const size_t file_size = 256 * 1024;
    bench::mount_volume("HD_a2", 3ull * files * file_size / 1024 + 1024 * 1024);
    const std::string src = "/mnt/HD/HD_a2/source";
    mkdir(src.c_str(), 0755);
    std::vector<char> data(file_size);
    for (int f = 0; f < files; ++f) {
        if (f % 64 == 0) mkdir((src + "/dir" + std::to_string(f / 64)).c_str(), 0755);
        for (size_t i = 0; i < file_size; i += 4096)
            std::memcpy(&data[i], &f, sizeof f);
        std::string path = src + "/dir" + std::to_string(f / 64) + "/file" + std::to_string(f);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            return 1;
        close(fd);
    }
    mkdir("/mnt/HD/HD_a2/out", 0755);
    IsoImgConf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.lmtSize = 1;
    std::strcpy(conf.rockRidge, "-r");
    std::strcpy(conf.link, "-f");
    std::strcpy(conf.udf, "-udf");
    std::strcpy(conf.jolietLong, "-joliet-long");
    std::strcpy(conf.allowLimitedSize, "-allow-limited-size");
    std::strcpy(conf.jolietCharset, "-jcharset UTF-8");
    std::strcpy(conf.isoImgName, "bench");
    conf.pIsoImgFilePath = strdup("/mnt/HD/HD_a2/out");
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    std::memset(&info, 0, sizeof info);
    if (LIB_Save_Add_Iso_Image_Config(&pc, &info) != 0) return 1;
    free(conf.pIsoImgFilePath);
    const std::string staging = std::string(info.profilePath) + "/bench";
    if (LIB_Creat_ISO_Virtual_Path(src.c_str(), staging.c_str(), 0) != 0) return 1;
    chdir("/");
    LIB_Save_Iso_Image_Vpath(&info);

    std::vector<double> lib, job, direct;
    const std::string log = staging + ".tmp/imgpercentage";
    auto through_library = [&] {
        LIB_Save_Mdify_Iso_Image_Config(&info); // the job removed the staging tree
        auto wall0 = std::chrono::system_clock::now();
        lib.push_back(bench::timed([&] {
            if (LIB_Create_ISO_Image(&info) != 0) std::exit(1);
            int pct = 0;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                LIB_Get_Iso_Image_Percentage(&info, &pct);
                if (pct == 100 || pct == -1) break;
            }
            if (pct != 100) std::exit(1);
        }));
        // When the job wrote its final status line: the build without the wait
        // for the next poll.
        struct stat st;
        stat(log.c_str(), &st);
        auto end = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        job.push_back(std::chrono::duration<double>(end - wall0).count());
        bench::run("rm -f /mnt/HD/HD_a2/out/bench.iso");
    };
    auto directly = [&] {
        LIB_Save_Mdify_Iso_Image_Config(&info);
        direct.push_back(bench::timed([&] {
            bench::run("genisoimage -r -f -udf -joliet-long -allow-limited-size -jcharset UTF-8 "
                       "-o /mnt/HD/HD_a2/out/direct.iso " +
                       staging + " >/dev/null 2>&1");
        }));
        bench::run("rm -f /mnt/HD/HD_a2/out/direct.iso");
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            directly();
            through_library();
        } else {
            through_library();
            directly();
        }
    }
    std::printf("launch to final status line: %.2f s (%.2f of genisoimage alone)\n",
                bench::median(job), bench::median(job) / bench::median(direct));
    std::printf("build: isoprofile %.2f s, genisoimage %.2f s, ratio %.2f\n", bench::median(lib),
                bench::median(direct), bench::median(lib) / bench::median(direct));
    return 0;
}
