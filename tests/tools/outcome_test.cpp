// SPDX-License-Identifier: MIT
// What the tool reports is what happened: a wait that ends with its build, an
// outcome settled before its evidence goes, one profile per id, a saved profile
// kept whatever its name, and failures that name their true cause.
#include "cli_fixture.hpp"
#include "shared/job_lock.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;

namespace {

using isoprofile::files::files_of;

// The first profile of the catalogue, as the tool finds it.
IsoImgInfo only_profile() {
    IsoImgInfo **list = nullptr;
    const int n = LIB_Scan_Iso_Image_Profile_List(&list);
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    if (n > 0) info = *list[0];
    int count = n;
    LIB_Free_IsoImgInfo(&list, &count);
    return info;
}

// A command in the background, its exit status written to rc_file; its process id.
pid_t in_background(const std::string &cmd, const std::string &rc_file) {
    unlink(rc_file.c_str());
    const std::string pid =
        sh("(" + cmd + "; echo $? >" + quote(rc_file) + ") >/dev/null 2>&1 & echo $!");
    return static_cast<pid_t>(std::stol(pid));
}

std::string exit_status_in(const std::string &rc_file) {
    return exists(rc_file) ? read_file(rc_file) : "";
}

// A build whose status cannot be stored (another user follows it, or its volume
// became read-only after its job died): the wait ends when the build ends, with
// the outcome the job's lock and the log's final line give.
TEST_F(Cli, AWaitEndsWithItsBuildWhereTheStatusCannotBeStored) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const IsoImgInfo info = only_profile();
    const isoprofile::files::ProfileFiles f = files_of(info);
    struct Case {
        const char *what;
        bool as_nobody;
        std::string final_line;
        const char *exit_status;
    } cases[] = {
        {"another user follows a build that succeeds", true, "Create iso image last status : 0\n",
         "0\n"},
        {"the job died, the volume read-only", false, "", "7\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf " + quote(f.work_dir()));
        ASSERT_EQ(0, mkdir(f.work_dir().c_str(), 0755));
        write_file(f.progress_log(), "start\n");
        LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
        JobLockHolder job(info);
        ASSERT_TRUE(job.held());
        if (!c.as_nobody) {
            job.release();
            remount(vol, true);
        }
        const pid_t waiter = in_background((c.as_nobody ? nobody + " " : "") + ISOPROFILE_CLI +
                                               " status Img --wait 2>/tmp/err",
                                           "/tmp/rc");
        if (c.as_nobody) {
            ASSERT_TRUE(wait_until([&] { return exists("/tmp/err"); }));
            write_file(f.progress_log(), "start\n" + c.final_line);
            job.release();
        }
        const bool ended = wait_until([] { return !exit_status_in("/tmp/rc").empty(); });
        if (!ended) kill(waiter, SIGKILL);
        EXPECT_TRUE(ended);
        EXPECT_EQ(c.exit_status, exit_status_in("/tmp/rc")) << read_file("/tmp/err");
        EXPECT_NE(std::string::npos, read_file("/tmp/err").find("the profile still reads"))
            << read_file("/tmp/err");
        EXPECT_EQ(std::string::npos, read_file("/tmp/err").find("goes on in the background"));
        if (!c.as_nobody) remount(vol, false);
    }
}

// clean after a build nobody followed settles its outcome first, and keeps the
// work directory of a build still at work.
TEST_F(Cli, CleanSettlesTheOutcomeFirst) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const FakeCommands fakes;
    gated_genisoimage(fakes.path());
    ASSERT_EQ(0, tool("build Img -q").status);
    const IsoImgInfo info = only_profile();
    ToolRun r = tool("clean Img");
    EXPECT_EQ(6, r.status);
    EXPECT_NE(std::string::npos, r.err.find("is still running")) << r.err;
    EXPECT_TRUE(exists(files_of(info).work_dir()));
    write_file("/tmp/fakebin/go", "");
    ASSERT_TRUE(wait_until([&] {
        return last_log_line(info).find("last status :") != std::string::npos &&
               !isoprofile::job_lock_held(files_of(info).work_dir());
    }));
    EXPECT_NE(std::string::npos, read_file(files_of(info).config()).find("<creatIsoImgstatus>1<"));
    r = tool("clean Img");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(files_of(info).work_dir()));
    r = tool("status Img");
    EXPECT_NE(std::string::npos, r.out.find("\tbuilt\t100%")) << r.out;
}

// A profile's id is the second it was made in: one made while another volume
// holds profiles of the coming seconds takes a second none of them has.
TEST_F(Cli, AnIdNamesOneProfileAcrossTheVolumes) {
    Volume &other = volume("HD_b2");
    make_dirs(other / "out");
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + 4; ++t) {
        char stamp[32];
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
        make_profile(other.path(), stamp, "Other", other / "out");
    }
    ToolRun r = tool("create Img --dest " + quote(vol + "/out dir") + " -q");
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<std::string> made = list_dir(vol + "/.systemfile/isodata");
    ASSERT_EQ(1u, made.size());
    for (const std::string &e : list_dir(other / ".systemfile/isodata"))
        EXPECT_NE(made[0], e);
    const std::string id = made[0].substr(made[0].find('_') + 1);
    r = tool("status " + id);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Img(")) << r.out;
}

// Profiles that share an id (made by an older version, or brought on a volume from
// elsewhere): the tool names one by its directory, and that command works.
TEST_F(Cli, AnIdOfTwoProfilesIsNotGivenAsTheWayToFollowOne) {
    Volume &other = volume("HD_b2");
    make_dirs(other / "out");
    make_profile(other.path(), "20261224120000", "Other", other / "out");
    make_profile(vol, "20261224120000", "Img", vol + "/out dir");
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ToolRun r = tool("build Img");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string hint = "follow it with: isoprofile status ";
    const size_t at = r.out.find(hint);
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string ref =
        r.out.substr(at + hint.size(), r.out.find(' ', at + hint.size()) - at - hint.size());
    EXPECT_EQ(profile_dir(), ref);
    r = tool("status " + ref + " --wait -q");
    EXPECT_EQ(0, r.status) << r.err;
}

// The refresh keeps a saved profile whose image name is hidden (".Hidden.tar").
TEST_F(Cli, ARefreshKeepsASavedProfileOfAHiddenName) {
    ASSERT_NO_FATAL_FAILURE(saved_profile(".Hidden"));
    const std::string dir = profile_dir();
    ASSERT_TRUE(exists(dir + "/.Hidden.tar"));
    sh("touch -d '-1 hour' " + quote(dir) + " " + quote(dir + "/.Hidden"));
    ToolRun r = tool("refresh");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0 abandoned profile(s) removed")) << r.out;
    EXPECT_TRUE(exists(dir + "/.Hidden.tar"));
}

// A failure says its true cause: a read-only volume, which volume has no room,
// a destination folder that is gone.
TEST_F(Cli, FailuresNameTheirTrueCause) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const std::string conf = profile_dir() + "/isoimgconf.xml";
    remount(vol, true);
    struct Case {
        std::string args, cause;
    } read_only[] = {
        {"revert Img", "the volume /mnt/HD/HD_a2 is read-only"},
        {"save Img", "the volume /mnt/HD/HD_a2 is read-only"},
        {"add Img " + quote(vol + "/Photos"), "the volume /mnt/HD/HD_a2 that holds Img("},
        {"build Img", "the volume /mnt/HD/HD_a2 is read-only"},
        {"delete Img", "the volume /mnt/HD/HD_a2 is read-only"},
    };
    for (const Case &c : read_only) {
        SCOPED_TRACE(c.args);
        ToolRun r = tool(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.cause)) << r.err;
    }
    remount(vol, false);
    // The destination on a volume without room for the image: that volume is named.
    Volume &small = volume("HD_b2", 1024);
    make_dirs(small / "out");
    write_file(vol + "/Photos/big", std::string(3 << 20, 'b'));
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    sh("sed -i 's|" + vol + "/out dir<|" + small.path() + "/out<|' " + quote(conf));
    ToolRun r = tool("build Img");
    EXPECT_EQ(5, r.status);
    EXPECT_NE(std::string::npos, r.err.find("not enough free space on /mnt/HD/HD_b2: ")) << r.err;
    // A destination folder removed before the launch: refused before genisoimage runs.
    sh("rmdir " + quote(small / "out"));
    r = tool("build Img --wait");
    EXPECT_EQ(4, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("the destination folder " + small.path() + "/out of Img("))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(it is gone")) << r.err;
    EXPECT_FALSE(exists(files_of(only_profile()).work_dir()));
}

// A restore needs room for a second copy of the selection: a whole archive that
// cannot be restored says so, and which volume lacks the room.
TEST_F(Cli, ARestoreWithoutRoomSaysSo) {
    Volume *on = nullptr;
    ASSERT_NO_FATAL_FAILURE(saved_profile_on_small_volume(on, "nr_inodes=60"));
    Volume &small = *on;
    // The volume's remaining entries taken.
    sh("cd " + quote(small.path()) + " && for i in $(seq 1 100); do : >f$i; done 2>/dev/null");
    ToolRun r = tool("revert Img");
    EXPECT_EQ(5, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot be restored: no space left on /mnt/HD/HD_b2"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("cannot be read whole")) << r.err;
}

// An add whose profile is deleted while the sources are mirrored fails, and says so.
TEST_F(Cli, AnAddThatRacesADeletionFails) {
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    const std::string staging = profile_dir() + "/Img";
    make_dirs(vol + "/many");
    sh("cd " + quote(vol + "/many") + " && seq 1 60000 | xargs touch");
    // The tool's own process id, for stopping it.
    in_background("sh -c " + quote("echo $$ >/tmp/add.pid; exec " + std::string(ISOPROFILE_CLI) +
                                   " add Img " + quote(vol + "/many") + " 2>/tmp/add.err"),
                  "/tmp/add.rc");
    ASSERT_TRUE(wait_until([&] { return !list_dir(staging).empty(); }));
    const std::string add =
        read_file("/tmp/add.pid").substr(0, read_file("/tmp/add.pid").find('\n'));
    // Stopped once it has begun to mirror.
    sh("kill -STOP " + add);
    ASSERT_TRUE(exit_status_in("/tmp/add.rc").empty()) << "the add ended before it was stopped";
    ToolRun r = tool("delete Img");
    sh("kill -CONT " + add);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(wait_until([] { return !exit_status_in("/tmp/add.rc").empty(); }));
    EXPECT_EQ("8\n", exit_status_in("/tmp/add.rc")) << read_file("/tmp/add.err");
    EXPECT_NE(std::string::npos,
              read_file("/tmp/add.err").find("was deleted while it was being added to"))
        << read_file("/tmp/add.err");
}

} // namespace
