// SPDX-License-Identifier: MIT
// Shared by the benchmarks: timing, medians, shell commands, tmpfs volumes.
#pragma once

#include "isoprofile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// A saved profile on the volume whose selection is the folder src, with the
// options a user gets by default (Rock Ridge, Joliet, UDF) and destination vol/out.
inline IsoImgInfo saved_profile(const std::string &vol, const std::string &src,
                                const std::string &name, int size_class) {
    auto fail = [&](const char *what) {
        std::fprintf(stderr, "bench: cannot %s on %s\n", what, vol.c_str());
        std::exit(1);
    };
    IsoImgConf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.lmtSize = size_class;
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
    if (LIB_Save_Add_Iso_Image_Config(&pc, &info) != 0) fail("create a profile");
    free(conf.pIsoImgFilePath);
    const std::string staging = std::string(info.profilePath) + "/" + name;
    if (LIB_Creat_ISO_Virtual_Path(src.c_str(), staging.c_str(), 0) != 0) fail("mirror the source");
    if (chdir("/") != 0) fail("change to /");
    LIB_Save_Iso_Image_Vpath(&info);
    return info;
}

// A program of the build tree, beside the folder of the benchmarks ("isoprofile").
inline std::string beside_bench(const std::string &name) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) std::exit(1);
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}

inline std::string tool_path() {
    return beside_bench("isoprofile");
}

// One run of args as a process of its own, its streams on /dev/null: its wait
// status, or -1 when it could not be started or waited for.
inline int run_quiet(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

inline bool ran_well(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A saved CD profile on the volume (destination the volume) whose selection is
// one file, vol/file.txt.
inline IsoImgInfo one_file_profile(const std::string &vol, const std::string &name) {
    IsoImgConf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.lmtSize = 1;
    std::strcpy(conf.rockRidge, "-r");
    std::strcpy(conf.link, "-f");
    std::strcpy(conf.isoImgName, name.c_str());
    conf.pIsoImgFilePath = strdup(vol.c_str());
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    std::memset(&info, 0, sizeof info);
    if (LIB_Save_Add_Iso_Image_Config(&pc, &info) != 0) std::exit(1);
    free(conf.pIsoImgFilePath);
    const std::string file = vol + "/file.txt";
    FILE *f = std::fopen(file.c_str(), "w");
    if (!f || std::fputs("content\n", f) < 0 || std::fclose(f) != 0) std::exit(1);
    const std::string tree = std::string(info.profilePath) + "/" + name;
    if (LIB_Creat_ISO_Virtual_Path(file.c_str(), tree.c_str(), 0) != 0 ||
        LIB_Save_Iso_Image_Vpath(&info) != 0)
        std::exit(1);
    if (chdir("/") != 0) std::exit(1);
    return info;
}

} // namespace bench
