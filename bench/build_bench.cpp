// SPDX-License-Identifier: MIT
// The tool's "build --wait", from the command to its exit, beside genisoimage run
// directly with the same options on the same staging tree, alternating: 1 GiB in
// 4,096 files and 4 GiB in 16,384 files. Then the launch's peak memory (the tool
// and the children it waits for, by /usr/bin/time -v) on 100,000 small files.
//   build_bench [files per GiB]      (default 4096)
#include "bench_util.hpp"
#include "isoprofile.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

std::string tool_path() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) std::exit(1);
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/isoprofile";
}

// A saved profile on the volume whose selection is the folder src.
IsoImgInfo profile_of(const std::string &vol, const std::string &src, const std::string &name) {
    IsoImgConf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.lmtSize = 1;
    std::strcpy(conf.rockRidge, "-r");
    std::strcpy(conf.link, "-f");
    std::strcpy(conf.udf, "-udf");
    std::strcpy(conf.jolietLong, "-joliet-long");
    std::strcpy(conf.allowLimitedSize, "-allow-limited-size");
    std::strcpy(conf.jolietCharset, "-jcharset UTF-8");
    std::strcpy(conf.isoImgName, name.c_str());
    const std::string out = vol + "/out";
    mkdir(out.c_str(), 0755);
    conf.pIsoImgFilePath = strdup(out.c_str());
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    std::memset(&info, 0, sizeof info);
    if (LIB_Save_Add_Iso_Image_Config(&pc, &info) != 0) std::exit(1);
    free(conf.pIsoImgFilePath);
    const std::string staging = std::string(info.profilePath) + "/" + name;
    if (LIB_Creat_ISO_Virtual_Path(src.c_str(), staging.c_str(), 0) != 0) std::exit(1);
    if (chdir("/") != 0) std::exit(1);
    LIB_Save_Iso_Image_Vpath(&info);
    return info;
}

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

void compare(const std::string &vol, int files, size_t file_size, int rounds) {
    const std::string src = vol + "/source";
    make_files(src, files, file_size);
    IsoImgInfo info = profile_of(vol, src, "bench");
    const std::string staging = std::string(info.profilePath) + "/bench";
    const std::string build =
        tool_path() + " build " + std::to_string(info.profileId) + " --wait >/dev/null 2>&1";
    std::vector<double> tool, direct;
    // The first image written to a fresh volume takes twice as long whoever writes
    // it (tmpfs allocates its pages): one build, not measured, first.
    LIB_Save_Mdify_Iso_Image_Config(&info);
    bench::run("genisoimage -r -f -udf -joliet-long -allow-limited-size -jcharset UTF-8 -o " + vol +
               "/out/warm.iso '" + staging + "' >/dev/null 2>&1; rm -f " + vol + "/out/warm.iso");
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            LIB_Save_Mdify_Iso_Image_Config(&info); // the job removed the staging tree
            if ((turn + r) % 2 == 0) {
                tool.push_back(bench::timed([&] {
                    if (bench::run(build) != 0) std::exit(1);
                }));
                bench::run("rm -f " + vol + "/out/bench.iso");
            } else {
                direct.push_back(bench::timed([&] {
                    bench::run("genisoimage -r -f -udf -joliet-long -allow-limited-size "
                               "-jcharset UTF-8 -o " +
                               vol + "/out/direct.iso '" + staging + "' >/dev/null 2>&1");
                }));
                bench::run("rm -f " + vol + "/out/direct.iso");
            }
        }
    }
    const double gib = static_cast<double>(files) * file_size / (1 << 30);
    std::printf("%.0f GiB in %d files: build --wait %.2f s, genisoimage %.2f s, ratio %.3f "
                "(target 1.05; %d pairs, spread %.2f-%.2f s / %.2f-%.2f s)\n",
                gib, files, bench::median(tool), bench::median(direct),
                bench::median(tool) / bench::median(direct), rounds,
                *std::min_element(tool.begin(), tool.end()),
                *std::max_element(tool.begin(), tool.end()),
                *std::min_element(direct.begin(), direct.end()),
                *std::max_element(direct.begin(), direct.end()));
    bench::run("rm -rf " + vol + "/source " + vol + "/.systemfile");
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const int per_gib = argc > 1 ? std::atoi(argv[1]) : 4096;
    const size_t file_size = (size_t(1) << 30) / static_cast<size_t>(per_gib);
    bench::mount_volume("HD_a2", 3ull * 1024 * 1024 + 512 * 1024);
    compare("/mnt/HD/HD_a2", per_gib, file_size, 5);
    bench::mount_volume("HD_b2", 9ull * 1024 * 1024 + 512 * 1024);
    compare("/mnt/HD/HD_b2", 4 * per_gib, file_size, 5);

    // Peak memory of the launch: the tool and the children it waits for (the
    // detached job is not one of them) on 100,000 small files.
    bench::mount_volume("HD_c2", 2ull * 1024 * 1024);
    make_files("/mnt/HD/HD_c2/source", 100000, 100);
    IsoImgInfo many = profile_of("/mnt/HD/HD_c2", "/mnt/HD/HD_c2/source", "many");
    bench::run("/usr/bin/time -v " + tool_path() + " build " + std::to_string(many.profileId) +
               " --wait 2>/tmp/time.txt >/dev/null");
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
