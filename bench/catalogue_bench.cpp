// SPDX-License-Identifier: MIT
// Scans 1,000 profiles spread over four volumes, beside cat reading the same
// configuration files in one process; then refreshes 200 saved, finished profiles
// and reports the time and the processes started per profile.
#include "bench_util.hpp"
#include "isoprofile.h"

#include <cstring>
#include <fstream>

namespace {

long last_pid() {
    std::ifstream f("/proc/sys/kernel/ns_last_pid");
    long pid = 0;
    f >> pid;
    return pid;
}

IsoImgInfo make_profile(const std::string &vol, const std::string &name, bool finished) {
    IsoImgConf conf;
    std::memset(&conf, 0, sizeof conf);
    conf.lmtSize = 1;
    std::strcpy(conf.isoImgName, name.c_str());
    conf.pIsoImgFilePath = strdup(vol.c_str());
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    std::memset(&info, 0, sizeof info);
    if (LIB_Save_Add_Iso_Image_Config(&pc, &info) != 0) std::exit(1);
    free(conf.pIsoImgFilePath);
    LIB_Save_Iso_Image_Vpath(&info);
    if (finished) {
        std::string work = std::string(info.profilePath) + "/" + name + ".tmp";
        bench::run("mkdir '" + work + "' && echo 'Create iso image last status : 0' > '" + work +
                   "/imgpercentage'");
    }
    return info;
}

} // namespace

int main() {
    bench::require_sandbox();
    const char *vols[] = {"HD_a2", "HD_b2", "HD_c2", "HD_d2"};
    for (const char *v : vols)
        bench::mount_volume(v, 1024 * 1024);
    // Profile directories are named after the second they are made in: 1,000 of
    // them take stamps spread over the next seconds, as creation chooses them.
    std::vector<std::string> files;
    for (int i = 0; i < 1000; ++i) {
        IsoImgInfo info =
            make_profile(std::string("/mnt/HD/") + vols[i % 4], "p" + std::to_string(i), true);
        files.push_back(std::string(info.profilePath) + "/isoimgconf.xml");
    }
    std::string cat = "cat";
    for (const std::string &f : files)
        cat += " " + f;
    cat += " >/dev/null";
    std::vector<double> scan, reads;
    for (int r = 0; r < 5; ++r) {
        IsoImgInfo **list = nullptr;
        int count = 0;
        scan.push_back(bench::timed([&] { count = LIB_Scan_Iso_Image_Profile_List(&list); }));
        if (count != 1000) {
            std::fprintf(stderr, "scan found %d\n", count);
            return 1;
        }
        LIB_Free_IsoImgInfo(&list, &count);
        reads.push_back(bench::timed([&] { bench::run(cat); }));
    }
    // Refresh: keep 200 profiles.
    bench::run(
        "for v in /mnt/HD/HD_b2 /mnt/HD/HD_c2 /mnt/HD/HD_d2; do rm -rf $v/.systemfile; done");
    bench::run("cd /mnt/HD/HD_a2/.systemfile/isodata && ls | tail -n +201 | xargs rm -rf");
    IsoImgInfo **list = nullptr;
    int count = LIB_Scan_Iso_Image_Profile_List(&list);
    long pid0 = last_pid();
    double refresh = bench::timed([&] { LIB_Process_Forget_To_Save_Conf(&list, &count); });
    long started = last_pid() - pid0;
    int built = 0;
    for (int i = 0; i < count; ++i)
        built += list[i]->status == 3;
    LIB_Free_IsoImgInfo(&list, &count);
    std::printf("refresh: %d profiles (%d settled built), %.2f ms per profile, %.1f processes per "
                "profile\n",
                200, built, refresh * 1000 / 200, started / 200.0);
    std::printf("scan: isoprofile %.3f s, cat %.3f s, ratio %.2f\n", bench::median(scan),
                bench::median(reads), bench::median(scan) / bench::median(reads));
    return 0;
}
