// SPDX-License-Identifier: MIT
// Shared by the benchmarks: timing, medians, shell commands, tmpfs volumes.
#pragma once

#include "isoprofile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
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

} // namespace bench
