// SPDX-License-Identifier: MIT
// A process killed with SIGKILL, together with the commands it runs, at many
// points of a save, a creation, an archive save or a refresh: every
// configuration stays a whole document, every listed profile can be read, and
// no saved profile or saved selection is lost.
#include "isoplatform.h"
#include "support/sandbox.hpp"

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using namespace testsupport;

namespace {

class Crash : public SandboxTest {
  protected:
    // Runs body over and over in a process group of its own and kills the group
    // after a random delay; returns the number of kill points tried.
    int kill_repeatedly(int points, const std::function<void(int)> &body,
                        const std::function<void(int)> &check) {
        std::mt19937 rng(std::random_device{}());
        for (int k = 0; k < points; ++k) {
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                for (int i = 0;; ++i)
                    body(i);
            }
            setpgid(pid, pid);
            std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // Commands of the group may still be dying.
            wait_until([&] { return kill(-pid, 0) != 0; }, std::chrono::seconds(5));
            check(k);
            if (HasFatalFailure() || HasNonfatalFailure()) return k + 1;
        }
        return points;
    }
    static IsoImgConf conf_for(const std::string &name, const std::string &dest) {
        IsoImgConf c;
        memset(&c, 0, sizeof c);
        c.lmtSize = 1;
        strcpy(c.rockRidge, "-r");
        snprintf(c.isoImgName, sizeof c.isoImgName, "%s", name.c_str());
        c.pIsoImgFilePath = strdup(dest.c_str());
        return c;
    }
};

TEST_F(Crash, ConfigurationSaves) {
    volume("HD_a2");
    IsoImgInfo info = make_profile("/mnt/HD/HD_a2", "20240101000000", "img", "/mnt/HD/HD_a2");
    // The library's writes of an existing configuration are status writes; the
    // support library's own save (which a caller may use directly) is a plain one.
    int points = kill_repeatedly(
        150, [&](int i) { LIB_Set_Create_ISO_Img_Status(&info, i % 2 ? 3 : 4); },
        [&](int k) {
            IsoImgConf c;
            memset(&c, 0, sizeof c);
            IsoImgConf *pc = &c;
            ASSERT_GE(LIB_Get_Iso_image_Conf(&pc, &info), 0) << "kill point " << k;
            EXPECT_STREQ("img", c.isoImgName);
            std::string dest = c.pIsoImgFilePath ? c.pIsoImgFilePath : "";
            EXPECT_TRUE(dest == "/mnt/HD/HD_a2" || dest == "/mnt/HD/HD_a2/a" ||
                        dest == "/mnt/HD/HD_a2/b")
                << dest;
            free(c.pIsoImgFilePath);
            int s = LIB_Get_Create_ISO_Img_Status(&info);
            EXPECT_TRUE(s == 0 || s == 3 || s == 4) << s;
        });
    std::cout << points << " kill points during configuration saves\n";
}

TEST_F(Crash, CreationsAndRefreshes) {
    volume("HD_a2");
    // Saved profiles that must survive everything below.
    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        IsoImgInfo p = make_profile("/mnt/HD/HD_a2", "2024010100000" + std::to_string(i), "kept",
                                    "/mnt/HD/HD_a2");
        ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&p));
        saved.push_back(p.profilePath);
    }
    auto check = [&](int k) {
        IsoImgInfo **list = nullptr;
        int count = LIB_Scan_Iso_Image_Profile_List(&list);
        for (int i = 0; i < count; ++i) {
            IsoImgConf c;
            memset(&c, 0, sizeof c);
            IsoImgConf *pc = &c;
            EXPECT_GE(LIB_Get_Iso_image_Conf(&pc, list[i]), 0)
                << list[i]->profilePath << " at " << k;
            free(c.pIsoImgFilePath);
        }
        LIB_Free_IsoImgInfo(&list, &count);
        for (const std::string &p : saved)
            EXPECT_TRUE(exists(p + "/kept.tar")) << p << " at " << k;
    };
    int created = kill_repeatedly(
        60,
        [&](int) {
            IsoImgConf c = conf_for("new", "/mnt/HD/HD_a2");
            IsoImgConf *pc = &c;
            IsoImgInfo info;
            memset(&info, 0, sizeof info);
            LIB_Save_Add_Iso_Image_Config(&pc, &info);
            free(c.pIsoImgFilePath);
        },
        check);
    // Make the unsaved ones old enough for the refresh to remove them.
    sh("touch -d '2 hours ago' /mnt/HD/HD_a2/.systemfile/isodata/* "
       "/mnt/HD/HD_a2/.systemfile/isodata/*/*");
    int refreshed = kill_repeatedly(
        60,
        [&](int) {
            IsoImgInfo **list = nullptr;
            int count = LIB_Scan_Iso_Image_Profile_List(&list);
            LIB_Process_Forget_To_Save_Conf(&list, &count);
            LIB_Free_IsoImgInfo(&list, &count);
        },
        check);
    std::cout << created << " kill points during creations, " << refreshed << " during refreshes\n";
}

TEST_F(Crash, ArchiveSaves) {
    volume("HD_a2");
    IsoImgInfo info = make_profile("/mnt/HD/HD_a2", "20240101000000", "img", "/mnt/HD/HD_a2");
    const std::string staging = std::string(info.profilePath) + "/img";
    for (int i = 0; i < 300; ++i)
        make_dirs(staging + "/d" + std::to_string(i));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    const std::string archive = std::string(info.profilePath) + "/img.tar";
    int points = kill_repeatedly(
        100, [&](int) { LIB_Save_Iso_Image_Vpath(&info); },
        [&](int k) {
            int status = -1;
            std::string listing = sh("tar -tf " + quote(archive) + " 2>&1 | wc -l", &status);
            EXPECT_EQ("301\n", listing) << "kill point " << k;
        });
    std::cout << points << " kill points during archive saves\n";
}

} // namespace
