// SPDX-License-Identifier: MIT
// The catalogue where users wait for it: a refresh of 1,000 profiles on four
// volumes (most built, some never built, some cleaned up, one building) beside
// cat reading their configuration files, with the processes started per profile;
// the refresh at 100, 1,000 and 5,000 profiles; and a poll of the running build
// beside reading its log's last line in the process. Runs alternate; medians.
#include "bench_util.hpp"
#include "isoprofile.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char *const kVolumes[] = {"HD_a2", "HD_b2", "HD_c2", "HD_d2"};

long last_pid() {
    std::ifstream f("/proc/sys/kernel/ns_last_pid");
    long pid = 0;
    f >> pid;
    return pid;
}

struct Catalogue {
    std::vector<std::string> configs;
    std::string building; // profile directory of the one building
};

// count profiles spread over the volumes: a tenth never built, a tenth built and
// cleaned up, the rest built; copies of one real profile per volume and kind.
Catalogue make_catalogue(int count) {
    bench::run("rm -rf /mnt/HD/*/.systemfile");
    Catalogue cat;
    int serial = 0;
    for (const char *v : kVolumes) {
        const std::string vol = std::string("/mnt/HD/") + v;
        const IsoImgInfo tpl = bench::one_file_profile(vol, "p");
        const std::string dir = tpl.profilePath;
        const std::string parent = dir.substr(0, dir.rfind('/') + 1);
        const std::string mac = dir.substr(dir.rfind('/') + 1, 12);
        for (int i = 0; i < count / 4; ++i, ++serial) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2020%010d", serial);
            const std::string copy = parent + mac + "_" + stamp;
            fs::copy(dir, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            IsoImgInfo info = tpl;
            std::snprintf(info.profilePath, sizeof info.profilePath, "%s", copy.c_str());
            const int kind = serial % 10;
            if (kind != 0) LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT);
            if (kind >= 2) {
                fs::create_directory(copy + "/p.tmp");
                std::ofstream(copy + "/p.tmp/imgpercentage")
                    << "start\n 50.00% done, estimate finish x\nCreate iso image last status : 0\n";
            }
            cat.configs.push_back(copy + "/isoimgconf.xml");
        }
        fs::remove_all(dir);
    }
    // One building: a real launch whose genisoimage waits.
    IsoImgInfo first;
    std::memset(&first, 0, sizeof first);
    std::snprintf(first.profilePath, sizeof first.profilePath, "%s",
                  cat.configs[1].substr(0, cat.configs[1].rfind('/')).c_str());
    std::strcpy(first.isoImgName, "p");
    if (LIB_Create_ISO_Image(&first) != 0) std::exit(1);
    cat.building = first.profilePath;
    return cat;
}

struct Refresh {
    double seconds;
    double processes_per_profile;
};

Refresh refresh_once(int expected) {
    IsoImgInfo **list = nullptr;
    int count = LIB_Scan_Iso_Image_Profile_List(&list);
    if (count != expected) {
        std::fprintf(stderr, "scan found %d of %d\n", count, expected);
        std::exit(1);
    }
    const long pid0 = last_pid();
    const double t = bench::timed([&] { LIB_Process_Forget_To_Save_Conf(&list, &count); });
    const long started = last_pid() - pid0;
    LIB_Free_IsoImgInfo(&list, &count);
    return {t, static_cast<double>(started) / expected};
}

std::string cat_command(const Catalogue &cat) {
    std::string cmd = "cat";
    for (const std::string &f : cat.configs)
        cmd += " '" + f + "'";
    return cmd + " >/dev/null";
}

} // namespace

int main() {
    bench::require_sandbox();
    for (const char *v : kVolumes)
        bench::mount_volume(v, 1024 * 1024);
    // The build that stays running: a genisoimage that answers the dry run and
    // then waits.
    fs::create_directories("/tmp/benchbin");
    std::ofstream("/tmp/benchbin/genisoimage")
        << "#!/bin/sh\ncase \"$*\" in *-print-size*) echo 10; exit 0;; esac\nexec sleep 100000\n";
    fs::permissions("/tmp/benchbin/genisoimage", fs::perms::owner_all);
    setenv("PATH", ("/tmp/benchbin:" + std::string(getenv("PATH"))).c_str(), 1);

    Catalogue cat = make_catalogue(1000);
    refresh_once(1000); // settles the never-built and cleaned-up profiles once
    const std::string cat_cmd = cat_command(cat);
    std::vector<double> refresh, reads, procs;
    for (int r = 0; r < 7; ++r) {
        const Refresh one = refresh_once(1000);
        refresh.push_back(one.seconds);
        procs.push_back(one.processes_per_profile);
        reads.push_back(bench::timed([&] { bench::run(cat_cmd); }));
    }
    std::vector<double> scans;
    for (int r = 0; r < 7; ++r) {
        IsoImgInfo **list = nullptr;
        int count = 0;
        scans.push_back(bench::timed([&] { count = LIB_Scan_Iso_Image_Profile_List(&list); }));
        LIB_Free_IsoImgInfo(&list, &count);
    }
    std::printf("refresh of 1000 profiles (800 built, 100 never built, 100 cleaned up, 1 "
                "building): %.1f ms, cat %.1f ms, ratio %.2f (target 3); %.3f processes per "
                "profile (target 0); scan alone %.2f x cat\n",
                bench::median(refresh) * 1000, bench::median(reads) * 1000,
                bench::median(refresh) / bench::median(reads), bench::median(procs),
                bench::median(scans) / bench::median(reads));

    // A poll of the running build beside reading its log's last line in the process.
    IsoImgInfo building;
    std::memset(&building, 0, sizeof building);
    std::snprintf(building.profilePath, sizeof building.profilePath, "%s", cat.building.c_str());
    std::strcpy(building.isoImgName, "p");
    const std::string log = cat.building + "/p.tmp/imgpercentage";
    const int polls = 2000;
    std::vector<double> poll_t, read_t;
    long poll_procs = 0;
    for (int r = 0; r < 5; ++r) {
        const long pid0 = last_pid();
        poll_t.push_back(bench::timed([&] {
            for (int i = 0; i < polls; ++i) {
                int pct = 0;
                if (LIB_Get_Iso_Image_Percentage(&building, &pct) != 0 || pct < 0) std::exit(1);
            }
        }));
        poll_procs += last_pid() - pid0;
        read_t.push_back(bench::timed([&] {
            for (int i = 0; i < polls; ++i) {
                char line[256];
                int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st;
                if (fd < 0 || fstat(fd, &st) != 0) std::exit(1);
                const off_t from = st.st_size > 255 ? st.st_size - 255 : 0;
                if (pread(fd, line, 255, from) < 0) std::exit(1);
                close(fd);
            }
        }));
    }
    std::printf("poll of a running build: %.1f us, reading the log's last line %.1f us, ratio "
                "%.2f (target 5); %.3f processes per poll\n",
                bench::median(poll_t) * 1e6 / polls, bench::median(read_t) * 1e6 / polls,
                bench::median(poll_t) / bench::median(read_t),
                static_cast<double>(poll_procs) / (5.0 * polls));

    // How the refresh grows.
    bench::run("pkill -f '[s]leep 100000'; true");
    for (int n : {100, 1000, 5000}) {
        Catalogue c = make_catalogue(n);
        refresh_once(n);
        std::vector<double> t;
        for (int r = 0; r < 3; ++r)
            t.push_back(refresh_once(n).seconds);
        std::printf("refresh of %5d profiles: %8.1f ms, %.3f ms per profile\n", n,
                    bench::median(t) * 1000, bench::median(t) * 1000 / n);
        bench::run("pkill -f '[s]leep 100000'; true");
    }
    return 0;
}
