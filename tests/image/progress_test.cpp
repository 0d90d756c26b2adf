// SPDX-License-Identifier: MIT
#include "build_support.hpp"
#include "image/job_state.hpp"
#include "isoplatform.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class Progress : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2", 8 * 1024);
        info = make_profile("/mnt/HD/HD_a2", "20240131235959", "Holiday", "/mnt/HD/HD_a2/out");
        make_dirs(work_dir(info));
        pattern = process_text(info);
    }
    void TearDown() override {
        sh("pkill -f 'sleep 600' ; true");
        SandboxTest::TearDown();
    }
    void log(const std::string &content) {
        write_file(isoprofile::files::files_of(info).progress_log(), content);
    }
    IsoImgInfo info;
    std::string pattern;
};

// The one decision of a poll, from the evidence it gathered.
TEST(PollDecision, FromTheEvidence) {
    using isoprofile::BuildState;
    // The figure is cut to a whole number, so this line yields 42 wherever a case expects progress
    // to be read.
    const char *progress = " 42.10% done, estimate finish Tue Dec 22\n";
    const char *success = "Create iso image last status : 0\n";
    const char *failure = "Create iso image last status : 1\n";
    // The evidence's columns by name: who else holds the profile, whether the log
    // can be read, which of the job's processes are listed.
    enum Launch { kNoLaunch, kLaunchUnderWay };
    enum Log { kLogUnreadable, kLogReadable };
    // The decision receives only whether some process of the job is listed; the separate values
    // name the situations that must come out alike.
    enum Listed { kNothingListed, kGenisoimageListed, kShellListed, kBothListed };
    struct Case {
        const char *name;
        Launch launch;
        Log log;
        Listed listed;
        const char *line;
        BuildState state;
        int percentage;
    } cases[] = {
        {"a launch under way settles nothing, whatever the log says", kLaunchUnderWay, kLogReadable,
         kNothingListed, success, BuildState::Running, 17},
        {"a launch under way, old failure line", kLaunchUnderWay, kLogReadable, kNothingListed,
         failure, BuildState::Running, 17},
        {"final success, nothing runs", kNoLaunch, kLogReadable, kNothingListed, success,
         BuildState::Succeeded, 17},
        {"final success while the job's shell ends", kNoLaunch, kLogReadable, kShellListed, success,
         BuildState::Succeeded, 17},
        {"final failure while genisoimage is listed", kNoLaunch, kLogReadable, kGenisoimageListed,
         failure, BuildState::Failed, 17},
        {"progress, genisoimage listed", kNoLaunch, kLogReadable, kGenisoimageListed, progress,
         BuildState::Running, 42},
        {"progress, only the job's shell", kNoLaunch, kLogReadable, kShellListed, progress,
         BuildState::Running, 42},
        {"progress, no job", kNoLaunch, kLogReadable, kNothingListed, progress, BuildState::Failed,
         42},
        {"no line, job's shell before genisoimage", kNoLaunch, kLogReadable, kShellListed, nullptr,
         BuildState::Running, 17},
        {"no line, no job", kNoLaunch, kLogReadable, kNothingListed, nullptr, BuildState::Failed,
         17},
        {"the log cannot be asked for", kNoLaunch, kLogUnreadable, kBothListed, nullptr,
         BuildState::Failed, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        isoprofile::JobEvidence e;
        e.writer_at_work = c.launch == kLaunchUnderWay;
        e.log_readable = c.log == kLogReadable;
        e.job_seen = c.listed != kNothingListed;
        e.last_line = c.line;
        // 17 is the caller's previous percentage. It comes back when the last line gives no
        // progress or when a launch under way makes the log irrelevant.
        isoprofile::PollDecision d = isoprofile::decide(e, 17);
        EXPECT_EQ(c.state, d.state);
        // The percentage is compared for a running build only, so the figures in the succeeded and
        // failed rows are not checked.
        if (d.state == BuildState::Running) {
            EXPECT_EQ(c.percentage, d.percentage);
        }
    }
}

TEST_F(Progress, OutcomesOfAPoll) {
    // The caller's value goes in and the poll's value comes out. A running build stays within 0 to
    // 99, so 150 becomes 99 and even a 100.00% line gives 99; 100 is kept for a finished image and
    // -1 for none. The final line must match in full, newline included: status 10, a trailing
    // blank or a missing newline is not success. Only the very last line counts, so a blank line
    // after the final one hides it.
    struct Case {
        const char *name;
        bool listed;
        const char *log; // null: no log at all
        int in, out, status, result;
    } cases[] = {
        {"listed, empty log: caller's value clamped", true, "", 150, 99, ISOPROFILE_STATUS_CREATING,
         0},
        {"listed, progress line", true, "  7.25% done, estimate finish Tue Dec 22\n", -5, 7,
         ISOPROFILE_STATUS_CREATING, 0},
        {"listed, 100% progress line stays 99", true, "100.00% done, estimate finish x\n", 0, 99,
         ISOPROFILE_STATUS_CREATING, 0},
        {"listed, other line", true, "start\n", 42, 42, ISOPROFILE_STATUS_CREATING, 0},
        {"final status 0 without a process", false, "x\nCreate iso image last status : 0\n", 5, 100,
         ISOPROFILE_STATUS_BUILT, 0},
        {"final status 1", true, "Create iso image last status : 1\n", 5, -1,
         ISOPROFILE_STATUS_NO_IMAGE, 0},
        {"final status 10", false, "Create iso image last status : 10\n", 5, -1,
         ISOPROFILE_STATUS_NO_IMAGE, 0},
        {"final status 0 with trailing text", false, "Create iso image last status : 0 \n", 5, -1,
         ISOPROFILE_STATUS_NO_IMAGE, 0},
        {"no process, progress line", false, " 50.00% done, estimate finish x\n", 5, -1,
         ISOPROFILE_STATUS_NO_IMAGE, 0},
        {"no process, no log", false, nullptr, 5, -1, ISOPROFILE_STATUS_NO_IMAGE, 0},
        {"final status 0 without its newline", false, "Create iso image last status : 0", 5, -1,
         ISOPROFILE_STATUS_NO_IMAGE, 0},
        {"listed, a blank line after the final one", true, "Create iso image last status : 0\n\n",
         5, 5, ISOPROFILE_STATUS_CREATING, 0},
        {"listed, a last line without a newline", true, "x\n 33.00% done, estimate finish x", 5, 33,
         ISOPROFILE_STATUS_CREATING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The preceding case may have settled the status as built or as no image, so each case
        // begins again as a build in progress.
        LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
        sh("pkill -f 'sleep 600'; true");
        // A killed process may be listed for a moment longer.
        ASSERT_TRUE(wait_until([&] { return LIB_Check_ISO_Process_Exist(pattern.c_str()) == 0; }));
        if (c.listed) {
            fake_build_process(pattern);
            // The process starts in the background; polling before it is listed would read the
            // case as a build whose job is gone.
            ASSERT_TRUE(
                wait_until([&] { return LIB_Check_ISO_Process_Exist(pattern.c_str()) == 1; }));
        }
        // A case with a null log needs the file to be absent, not left over from the case before.
        unlink((isoprofile::files::files_of(info).progress_log()).c_str());
        if (c.log) log(c.log);
        PollResult r = poll(info, c.in);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(c.out, r.percentage);
        EXPECT_EQ(c.status, r.status);
    }
}

// A job is seen by the lock it holds, with no process looked for: a process that
// holds the job lock keeps the build running; once it is gone, the poll settles.
TEST_F(Progress, TheJobLockKeepsABuildRunning) {
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
    log(" 12.00% done, estimate finish x\n");
    JobLockHolder job(info);
    ASSERT_TRUE(job.held());
    // No process is started in this test, so the held lock is the only evidence that the job is
    // alive; the percentage still comes from the log, not from the 5 passed in.
    PollResult r = poll(info, 5);
    EXPECT_EQ(12, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, r.status);
    job.release();
    // The log is unchanged, so losing the lock alone turns the same progress line from a running
    // build into a failed one.
    r = poll(info, 12);
    EXPECT_EQ(-1, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, r.status);
}

TEST_F(Progress, CurrentBuildFromTheMarker) {
    int pct = 7;
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Get_Iso_Image_Percentage(nullptr, &pct)); // no marker
    // The error also overwrites the caller's 7, so an old percentage can't be taken for a current
    // one.
    EXPECT_EQ(-1, pct);
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, LIB_Get_Create_ISO_Img_Status(&info)); // nothing written

    write_file("/tmp/upisorootpath", std::string(info.profilePath) + "\n");
    IsoImgInfo found;
    // Filling the record with a non-zero pattern shows that the call sets the fields checked below
    // itself, including the id and display name that come back empty.
    memset(&found, 0x55, sizeof found);
    EXPECT_GE(LIB_Get_Now_Struct_IsoImgInfo(&found), 0);
    EXPECT_STREQ(info.profilePath, found.profilePath);
    EXPECT_STREQ("Holiday", found.isoImgName);
    EXPECT_EQ(0u, found.profileId);
    EXPECT_STREQ("", found.displayName);
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, found.status);

    // An empty handle follows the marker; the caller's record is not changed.
    log("Create iso image last status : 0\n");
    IsoImgInfo empty;
    memset(&empty, 0, sizeof empty);
    pct = 0;
    EXPECT_EQ(ISOPROFILE_OK, LIB_Get_Iso_Image_Percentage(&empty, &pct));
    EXPECT_EQ(100, pct);
    // The poll made through the empty handle stored its outcome in the profile named by the
    // marker, so it is readable through that profile's own record.
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, LIB_Get_Create_ISO_Img_Status(&info));
    EXPECT_STREQ("", empty.profilePath);

    // A marker is of use only if it names an existing profile: an empty file and a path without a
    // profile are both reported as missing.
    struct Case {
        const char *marker;
    } bad[] = {{""}, {"/mnt/HD/HD_a2/none\n"}};
    for (const Case &c : bad) {
        write_file("/tmp/upisorootpath", c.marker);
        EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Get_Now_Struct_IsoImgInfo(&found));
    }
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Get_Now_Struct_IsoImgInfo(nullptr));
}

TEST_F(Progress, ProcessCheckSeesBuildsOfOtherSessions) {
    // Started in a session and process group of its own, without a terminal.
    sh("setsid sh -c 'sleep 600; :' genisoimage-" + quote(pattern) +
       " >/dev/null 2>&1 < /dev/null &");
    // The text after the sh -c script becomes the shell's $0 and so shows in its command line. The
    // trailing colon gives the shell a command to run after sleep, so it stays listed instead of
    // being replaced by sleep.
    EXPECT_TRUE(wait_until([&] { return LIB_Check_ISO_Process_Exist(pattern.c_str()) == 1; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(0, LIB_Check_ISO_Process_Exist("/nothing_like_it"));
    // A null text matches no process, rather than every one.
    EXPECT_EQ(0, LIB_Check_ISO_Process_Exist(nullptr));
}

TEST_F(Progress, CleanUpRemovesThisWorkDirectoryAndOnlyItsOwnMarker) {
    // Another profile's marker stays: that build is still followed through it.
    write_file("/tmp/upisorootpath", "/mnt/HD/HD_b1/other\n");
    log("x");
    EXPECT_EQ(ISOPROFILE_OK, LIB_Clean_Tmp_Status(&info));
    EXPECT_EQ("/mnt/HD/HD_b1/other\n", read_file("/tmp/upisorootpath"));
    EXPECT_FALSE(exists(work_dir(info)));
    // Only the work directory goes; the staging tree beside it holds the profile's content and
    // must survive a clean-up.
    EXPECT_TRUE(exists(std::string(info.profilePath) + "/Holiday"));
    PollResult r = poll(info, 30);
    EXPECT_EQ(-1, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, r.status);

    write_file("/tmp/upisorootpath", std::string(info.profilePath) + "\n");
    // The work directory is already gone by now, so this also shows that a repeated clean-up
    // succeeds and still removes the marker.
    EXPECT_EQ(ISOPROFILE_OK, LIB_Clean_Tmp_Status(&info));
    EXPECT_FALSE(exists("/tmp/upisorootpath"));

    IsoImgInfo relative = info;
    // A profile path that is not absolute is refused.
    strcpy(relative.profilePath, "rel");
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Clean_Tmp_Status(&relative));
}

// Profiles of one appliance made in the same second on two volumes share their
// directory name: the build of one is not taken for the other's.
TEST_F(Progress, ABuildOnAnotherVolumeWithTheSameStampIsNotThisOne) {
    volume("HD_b2", 8 * 1024);
    IsoImgInfo twin =
        make_profile("/mnt/HD/HD_b2", "20240131235959", "Holiday", "/mnt/HD/HD_b2/out");
    make_dirs(work_dir(twin));
    // Both profiles get the same status and the same log line, so the process check is all that
    // can tell the two builds apart.
    for (const IsoImgInfo *p : {&info, &twin}) {
        LIB_Set_Create_ISO_Img_Status(p, ISOPROFILE_STATUS_CREATING);
        write_file(isoprofile::files::files_of(*p).progress_log(),
                   " 12.50% done, estimate finish x\n");
    }
    // The process names a longer path than the text searched for, so a match on part of the
    // command line is enough. That text must include the volume, since the directory names are
    // equal.
    fake_build_process(process_text(twin) + "Holiday.tmp/Holiday.iso");
    ASSERT_TRUE(
        wait_until([&] { return LIB_Check_ISO_Process_Exist(process_text(twin).c_str()); }));
    EXPECT_EQ(0, LIB_Check_ISO_Process_Exist(process_text(info).c_str()));
    PollResult mine = poll(info, 5), theirs = poll(twin, 5);
    EXPECT_EQ(-1, mine.percentage); // its job is gone
    EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, mine.status);
    EXPECT_EQ(12, theirs.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, theirs.status);
}

// A profile made in the second of one deleted while it built takes its name: the
// deleted one's genisoimage, ending in the removed directory, is not this build.
TEST_F(Progress, TheJobOfADeletedProfileOfTheSameNameIsNotThisOne) {
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
    log(" 12.50% done, estimate finish x\n");
    // A genisoimage naming this profile's image, working in the folder.
    auto build_in = [&](const std::string &folder) {
        sh("cd " + quote(folder) + " && sh -c 'sleep 600; :' genisoimage-" +
           quote(process_text(info) + "work/Holiday.iso") + " >/dev/null 2>&1 &");
        // The process check has to find a match in both folders, which shows that the command line
        // can't separate the two cases. The different poll results below come from the working
        // directory.
        return wait_until([&] { return LIB_Check_ISO_Process_Exist(pattern.c_str()) == 1; });
    };
    const std::string removed = isoprofile::files::removed_path(info.profilePath) + "/work";
    make_dirs(removed);
    ASSERT_TRUE(build_in(removed));
    PollResult r = poll(info, 5);
    EXPECT_EQ(-1, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, r.status);
    // The same process working in the profile itself is its build.
    sh("pkill -f 'sleep 600'; true");
    // The earlier process must be off the list first, or the next check could be satisfied by it
    // before the new one has started.
    ASSERT_TRUE(wait_until([&] { return LIB_Check_ISO_Process_Exist(pattern.c_str()) == 0; }));
    // The first poll settled the build as having no image, so it has to be marked as creating
    // again before the second can find it running.
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
    ASSERT_TRUE(build_in(work_dir(info)));
    r = poll(info, 5);
    EXPECT_EQ(12, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, r.status);
}

} // namespace
