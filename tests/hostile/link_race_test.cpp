// SPDX-License-Identifier: MIT
// A share user swaps a selected folder, the folder above it or one inside it for a
// link to a folder off the volumes, every few milliseconds, while builds and adds
// run for ISOPROFILE_RACE_SECONDS (20 by default): no image and no staging tree
// ever holds anything of the off-volume folder.
#include "../image/build_support.hpp"
#include "isoplatform.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class LinkRace : public SandboxTest {};

// Swaps each of the folders for a link to its off-volume twin and back, until
// killed.
[[noreturn]] void swap_forever(const std::vector<std::pair<std::string, std::string>> &swaps) {
    for (unsigned i = 0;; ++i) {
        const auto &s = swaps[i % swaps.size()];
        const std::string away = s.first + ".away";
        if (rename(s.first.c_str(), away.c_str()) == 0) {
            if (symlink(s.second.c_str(), s.first.c_str()) == 0) {
                usleep(1500);
                unlink(s.first.c_str());
            }
            rename(away.c_str(), s.first.c_str());
        }
        usleep(1500);
    }
}

TEST_F(LinkRace, NoImageAndNoStagingTreeEverHoldsAnOffVolumeFile) {
    volume("HD_a2", 256 * 1024);
    const std::string share = "/mnt/HD/HD_a2/share", photos = share + "/Photos";
    // The selection on the volume, and an off-volume twin of every folder of it
    // with root-only files and names of its own.
    for (const std::string &dir : {photos + "/sub", std::string("/tmp/off/Photos/sub")})
        make_dirs(dir);
    write_file(photos + "/a.txt", "on the volume");
    write_file(photos + "/sub/b.txt", "on the volume too");
    for (const char *f : {"/tmp/off/Photos/a.txt", "/tmp/off/Photos/sub/b.txt",
                          "/tmp/off/Photos/off-only.txt", "/tmp/off/Photos/sub/off-only.txt"}) {
        write_file(f, "OFF-VOLUME-SECRET");
        chmod(f, 0600);
    }
    make_dirs("/mnt/HD/HD_a2/out");
    IsoImgInfo built = make_profile("/mnt/HD/HD_a2", "20240101000000", "Img", "/mnt/HD/HD_a2/out");
    IsoImgInfo added = make_profile("/mnt/HD/HD_a2", "20240101000001", "Add", "/mnt/HD/HD_a2/out");
    const std::string built_tree = isoprofile::files::files_of(built).staging_tree();
    const std::string added_tree = isoprofile::files::files_of(added).staging_tree();
    ASSERT_EQ(0, LIB_Creat_ISO_Virtual_Path(photos.c_str(), built_tree.c_str(), 0));

    const pid_t swapper = fork();
    if (swapper == 0)
        swap_forever({{photos, "/tmp/off/Photos"},
                      {share, "/tmp/off"},
                      {photos + "/sub", "/tmp/off/Photos/sub"}});
    const char *env = getenv("ISOPROFILE_RACE_SECONDS");
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(env ? atoi(env) : 20);
    int builds = 0, images = 0, adds = 0, mirrored = 0;
    while (std::chrono::steady_clock::now() < until) {
        // An add into an empty staging tree.
        sh("rm -rf " + quote(added_tree) + " && mkdir " + quote(added_tree));
        ++adds;
        mirrored += LIB_Creat_ISO_Virtual_Path(photos.c_str(), added_tree.c_str(), 0) == 0;
        if (chdir("/") != 0) break; // the add works in the staging tree, removed next time
        const std::string names = sh("find " + quote(added_tree));
        EXPECT_EQ(std::string::npos, names.find("off-only")) << names;
        // A build.
        unlink("/mnt/HD/HD_a2/out/Img.iso");
        if (LIB_Create_ISO_Image(&built) != ISOPROFILE_OK) continue; // refused by its walk
        ++builds;
        if (wait_for_build(built).status != ISOPROFILE_STATUS_BUILT) continue;
        ++images;
        const std::string image = read_file("/mnt/HD/HD_a2/out/Img.iso");
        EXPECT_EQ(std::string::npos, image.find("OFF-VOLUME-SECRET")) << "build " << builds;
        EXPECT_EQ(std::string::npos, image.find("off-only")) << "build " << builds;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    printf("%d adds (%d whole), %d builds started, %d images\n", adds, mirrored, builds, images);
    EXPECT_GT(images, 0);
    EXPECT_GT(mirrored, 0);
}

} // namespace
