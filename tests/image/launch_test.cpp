// SPDX-License-Identifier: MIT
#include "build_support.hpp"
#include "isoplatform.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class Launch : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2", 256 * 1024);
        old_path = getenv("PATH");
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        SandboxTest::TearDown();
    }
    // A profile whose staging tree links to files made on the volume.
    IsoImgInfo profile(const std::string &name, const std::string &dest,
                       const std::vector<std::pair<std::string, std::string>> &files,
                       const std::string &stamp = "20240131235959") {
        make_dirs(dest);
        IsoImgInfo info = make_profile("/mnt/HD/HD_a2", stamp, name, dest);
        std::string src = "/mnt/HD/HD_a2/src-" + stamp;
        for (const auto &f : files) {
            std::string path = src + "/" + f.first;
            make_dirs(path.substr(0, path.rfind('/')));
            write_file(path, f.second);
            std::string link = std::string(info.profilePath) + "/" + name + "/" + f.first;
            make_dirs(link.substr(0, link.rfind('/')));
            EXPECT_EQ(0, symlink(path.c_str(), link.c_str())) << link;
        }
        return info;
    }
    void gated_genisoimage() { testsupport::gated_genisoimage(old_path); }
    std::string old_path;
};

// Rock Ridge names and sizes of the files in an image.
std::set<std::string> image_files(const std::string &iso) {
    std::string out = sh("isoinfo -R -f -i " + quote(iso));
    std::set<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) names.insert(out.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

TEST_F(Launch, BuildsTheImageIntoTheDestination) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"top.txt", "top"},
        {"dir one/it's \"quoted\".txt", "quotes"},
        {"dir one/back\\slash", "bs"},
        {"dir one/deeper/caf\xc3\xa9 \xe2\x82\xac.txt", "utf8"},
    };
    IsoImgInfo info = profile("My 'Photos' \\ 2024", "/mnt/HD/HD_a2/Bob's files", files);
    int rc = LIB_Create_ISO_Image(&info);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string(info.profilePath) + "\n", read_file("/tmp/upisorootpath"));
    PollResult r = wait_for_build(info);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(100, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, r.status);
    const std::string iso = "/mnt/HD/HD_a2/Bob's files/My 'Photos' \\ 2024.iso";
    ASSERT_TRUE(exists(iso)) << sh("ls -la /mnt/HD/HD_a2/Bob*")
                             << read_file(isoprofile::files::files_of(info).progress_log());
    // Exactly the staging tree's entries.
    EXPECT_EQ((std::set<std::string>{"/top.txt", "/dir one", "/dir one/it's \"quoted\".txt",
                                     "/dir one/back\\slash", "/dir one/deeper",
                                     "/dir one/deeper/caf\xc3\xa9 \xe2\x82\xac.txt"}),
              image_files(iso));
    EXPECT_EQ("utf8", sh("isoinfo -R -i " + quote(iso) + " -x " +
                         quote("/dir one/deeper/caf\xc3\xa9 \xe2\x82\xac.txt")));
    // Left behind: the work directory with its log and script, and the staging tree,
    // which is the profile's selection and outlives the build.
    EXPECT_TRUE(is_dir(isoprofile::files::files_of(info).staging_tree()));
    EXPECT_EQ((std::vector<std::string>{"ctimg.sh", "imgpercentage"}), list_dir(work_dir(info)));
    EXPECT_EQ("Create iso image last status : 0", last_log_line(info));
}

TEST_F(Launch, BackslashNamesArriveUnchanged) {
    // dash's echo would turn these into other paths ("a\c" removing "../ac").
    for (const char *name : {"a\\c", "b\\0x", "t\\tq", "n\\\\m"}) {
        SCOPED_TRACE(name);
        std::string dest = std::string("/mnt/HD/HD_a2/dest ") + name;
        IsoImgInfo info = profile(name, dest, {{"f.txt", "data"}});
        // Entries a rewritten name would hit instead.
        for (const char *decoy : {"ac", "a", "b", "bx", "t\tq", "n\\m"})
            make_dirs(std::string(info.profilePath) + "/" + decoy);
        ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
        PollResult r = wait_for_build(info);
        EXPECT_EQ(ISOPROFILE_STATUS_BUILT, r.status)
            << read_file(isoprofile::files::files_of(info).progress_log());
        EXPECT_TRUE(exists(dest + "/" + name + ".iso")) << sh("ls -la " + quote(dest));
        EXPECT_TRUE(is_dir(std::string(info.profilePath) + "/" + name));
        for (const char *decoy : {"ac", "a", "b", "bx", "t\tq", "n\\m"})
            EXPECT_TRUE(is_dir(std::string(info.profilePath) + "/" + decoy)) << decoy;
        sh("rm -rf " + quote(info.profilePath));
    }
}

TEST_F(Launch, RefusalsAndTheirStatus) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    // A build in progress whose job runs.
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
    fake_build_process(process_text(info) + "img.tmp/img.iso");
    ASSERT_TRUE(
        wait_until([&] { return LIB_Check_ISO_Process_Exist(process_text(info).c_str()); }));
    EXPECT_EQ(ISOPROFILE_ERR_BUILD_RUNNING, LIB_Create_ISO_Image(&info));
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, LIB_Get_Create_ISO_Img_Status(&info));
    EXPECT_FALSE(exists(work_dir(info)));
    sh("pkill -f 'sleep 600'; true");
    ASSERT_TRUE(
        wait_until([&] { return !LIB_Check_ISO_Process_Exist(process_text(info).c_str()); }));

    // No status to read: nothing tells a running build from none.
    const std::string conf = isoprofile::files::files_of(info).config();
    const std::string saved = read_file(conf);
    // Everything else is there: only the status is missing.
    sh("sed -i '/<creatIsoImgstatus>/d' " + quote(conf));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Create_ISO_Image(&info));
    EXPECT_FALSE(exists(work_dir(info)));
    write_file(conf, saved);

    // A refusal leaves the outcome of the build before it: "built" stays "built".
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT);
    sh("rm -rf " + quote(std::string(info.profilePath) + "/img"));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Create_ISO_Image(&info)); // no staging tree
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, LIB_Get_Create_ISO_Img_Status(&info));
    EXPECT_FALSE(exists(work_dir(info)));

    // Names that are not one path component, and a profile without destination.
    for (const char *bad : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(bad);
        IsoImgInfo h = info;
        strcpy(h.isoImgName, bad);
        LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NEW);
        EXPECT_LT(LIB_Create_ISO_Image(&h), 0);
        EXPECT_EQ(ISOPROFILE_STATUS_NEW, LIB_Get_Create_ISO_Img_Status(&info));
    }
    make_dirs(std::string(info.profilePath) + "/img");
    LIB_Set_Xml_One_Node_Str_Value(conf.c_str(), "/isoimginfo/isoimgiteminfo/item/pIsoImgFilePath",
                                   "");
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NO_IMAGE);
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Create_ISO_Image(&info));
    EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, LIB_Get_Create_ISO_Img_Status(&info));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Create_ISO_Image(nullptr));
}

// The image is labelled with its name (cut to the 32 bytes ISO 9660 holds, what
// the Joliet label cannot hold as "_"), and a tree deeper than eight levels shows
// no relocation folder that was never selected.
TEST_F(Launch, TheImageIsLabelledAndHoldsOnlyTheSelection) {
    std::string deep;
    for (int i = 0; i < 10; ++i)
        deep += "level" + std::to_string(i) + "/";
    const std::string name = "Holiday \xc3\xa9t\xc3\xa9 \xf0\x9f\x92\xbf 2024 with a long name";
    IsoImgInfo info = profile(name, "/mnt/HD/HD_a2/out", {{deep + "f", "x"}, {"top", "t"}});
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status) << last_log_line(info);
    const std::string iso = "/mnt/HD/HD_a2/out/" + name + ".iso";
    const std::string label = "Holiday \xc3\xa9t\xc3\xa9 _ 2024 with a lon";
    EXPECT_NE(std::string::npos, sh("isoinfo -d -i " + quote(iso)).find("Volume id: " + label))
        << sh("isoinfo -d -i " + quote(iso));
    // Rock Ridge readers see the relocation folder, if at all, as the hidden
    // ".rr_moved"; Joliet readers do not see it, and see the deep file in place.
    for (const std::string &f : image_files(iso))
        EXPECT_EQ(std::string::npos, f.find("/rr_moved")) << f;
    const std::string joliet = sh("isoinfo -J -f -i " + quote(iso));
    EXPECT_EQ(std::string::npos, joliet.find("rr_moved")) << joliet;
    EXPECT_NE(std::string::npos, joliet.find("/" + deep + "f")) << joliet;
}

TEST_F(Launch, NotEnoughSpaceForTheEstimate) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    fake_command("genisoimage", "echo 999999999\n", old_path);
    // 256 KiB left: the upper bound does not settle it, the dry run is asked.
    sh("cat /dev/zero > /mnt/HD/HD_a2/filler 2>/dev/null; truncate -s -256K /mnt/HD/HD_a2/filler");
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT);
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Create_ISO_Image(&info));
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, LIB_Get_Create_ISO_Img_Status(&info));
    EXPECT_FALSE(exists(work_dir(info)));
}

// The launch runs the dry run only when its upper bound of the image does not fit:
// on a roomy volume genisoimage runs once, for the build; on a volume the bound
// does not fit but the image does, the dry run decides and the build goes on.
TEST_F(Launch, TheDryRunOnlyWhenTheBoundDoesNotSettleIt) {
    // The build's genisoimage, confined, may write only in its work folder.
    const std::string logged =
        "case \"$*\" in *-print-size*) echo dry >> /mnt/HD/HD_a2/calls;; *) echo "
        "build >> calls;; esac\nexec /usr/bin/genisoimage \"$@\"\n";
    IsoImgInfo roomy = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    fake_command("genisoimage", logged, old_path);
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&roomy));
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(roomy).status);
    EXPECT_EQ("", read_file("/mnt/HD/HD_a2/calls"));
    EXPECT_EQ("build\n", read_file(work_dir(roomy) + "/calls"));

    // 1 MiB: the bound (above 2 MB for any tree) does not fit, a tiny image does.
    volume("HD_b2", 1024);
    unlink("/mnt/HD/HD_a2/calls");
    make_dirs("/mnt/HD/HD_b2/out");
    IsoImgInfo tight =
        make_profile("/mnt/HD/HD_b2", "20240101000000", "small", "/mnt/HD/HD_b2/out");
    write_file("/mnt/HD/HD_b2/f", "x");
    const std::string link = isoprofile::files::files_of(tight).staging_tree() + "/f";
    ASSERT_EQ(0, symlink("/mnt/HD/HD_b2/f", link.c_str()));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&tight));
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(tight).status) << last_log_line(tight);
    EXPECT_EQ("dry\n", read_file("/mnt/HD/HD_a2/calls"));
    EXPECT_EQ("build\n", read_file(work_dir(tight) + "/calls"));
}

TEST_F(Launch, AStaleProfileRunsNothingInTheCallersDirectory) {
    make_dirs("/tmp/cwd/img.tmp");
    make_dirs("/tmp/cwd/img");
    ASSERT_EQ(0, chdir("/tmp/cwd"));
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    sh("rm -rf " + quote(info.profilePath));
    EXPECT_LT(LIB_Create_ISO_Image(&info), 0);
    EXPECT_TRUE(is_dir("/tmp/cwd/img.tmp"));
    EXPECT_TRUE(is_dir("/tmp/cwd/img"));
    EXPECT_FALSE(exists("/tmp/cwd/img.tmp/ctimg.sh"));
}

TEST_F(Launch, AFailedMoveIsAFailedBuild) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
    } cases[] = {
        {"destination removed", [](const std::string &d) { sh("rm -rf " + quote(d)); }},
        {"destination read-only",
         [](const std::string &d) {
             ASSERT_EQ(0, mount(d.c_str(), d.c_str(), "none", MS_BIND, nullptr));
             ASSERT_EQ(0,
                       mount("none", d.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
         }},
    };
    gated_genisoimage();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/tmp/fakebin/go");
        std::string dest = "/mnt/HD/HD_a2/dest" + std::to_string(n);
        IsoImgInfo info = profile("img", dest, {{"f", "x"}}, "2024013123595" + std::to_string(n++));
        ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
        c.spoil(dest);
        write_file("/tmp/fakebin/go", "");
        PollResult r = wait_for_build(info);
        EXPECT_EQ(-1, r.percentage);
        EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, r.status);
        EXPECT_NE("Create iso image last status : 0", last_log_line(info));
        EXPECT_FALSE(exists(work_dir(info) + "/img.iso"));
        EXPECT_FALSE(exists(dest + "/img.iso"));
        umount2(dest.c_str(), MNT_DETACH);
    }
}

TEST_F(Launch, ARelaunchStartsFromAFreshWorkDirectory) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    make_dirs(work_dir(info));
    write_file(work_dir(info) + "/stale", "old");
    write_file(isoprofile::files::files_of(info).progress_log(),
               "Create iso image last status : 1\n");
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NO_IMAGE);
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    EXPECT_FALSE(exists(work_dir(info) + "/stale"));
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
}

// From the moment a launch holds the profile's lock, other processes see the
// build as starting, never the outcome of the build before it.
TEST_F(Launch, ABuildReadsStartingWhileItsLaunchPrepares) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT);
    fake_command("save_mtd", "touch /tmp/preparing\nwhile [ ! -e /tmp/go ]; do sleep 0.01; done\n",
                 old_path);
    const pid_t launcher = fork();
    if (launcher == 0) _exit(LIB_Create_ISO_Image(&info) == ISOPROFILE_OK ? 0 : 1);
    ASSERT_TRUE(wait_until([] { return exists("/tmp/preparing"); }));
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, LIB_Get_Create_ISO_Img_Status(&info));
    PollResult r = poll(info, 0);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(0, r.percentage);
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, r.status);
    write_file("/tmp/go", "");
    int status = -1;
    ASSERT_EQ(launcher, waitpid(launcher, &status, 0));
    EXPECT_EQ(0, status);
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
}

// genisoimage that is not listed for a while after its start and for a while
// after the real one has ended: the two windows a poll must not take for failure.
void delayed_genisoimage(const std::string &path) {
    fake_command("genisoimage",
                 "case \"$*\" in *-print-size*) exec /usr/bin/genisoimage \"$@\";; esac\n"
                 "GI=/usr/bin/geni; GI=${GI}soimage\n"
                 "exec env GI=\"$GI\" sh -c 'sleep 0.3; \"$GI\" \"$@\"; s=$?; sleep 0.3; exit $s' "
                 "delayed \"$@\"\n",
                 path);
}

// Polls as fast as it can through many small builds: a build that ends with
// status 0 is never reported failed on the way, in the launch window or the
// window before the final status line.
TEST_F(Launch, PollsNeverReportASucceedingBuildAsFailed) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    const std::string dir = std::string(info.profilePath);
    sh("cd " + quote(dir) + " && cp -a img img.keep");
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed ? "delayed genisoimage" : "real genisoimage");
        if (delayed) delayed_genisoimage(old_path);
        int failures_seen = 0, polls = 0;
        for (int i = 0; i < (delayed ? 5 : 25); ++i) {
            sh("cd " + quote(dir) + " && rm -rf img && cp -a img.keep img");
            ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
            PollResult r{};
            do {
                r = poll(info, r.percentage);
                ++polls;
                if (r.percentage == -1 || r.status == ISOPROFILE_STATUS_NO_IMAGE) ++failures_seen;
            } while (r.status == ISOPROFILE_STATUS_CREATING);
            EXPECT_EQ(ISOPROFILE_STATUS_BUILT, r.status)
                << read_file(isoprofile::files::files_of(info).progress_log());
        }
        EXPECT_EQ(0, failures_seen) << "in " << polls << " polls";
    }
}

// The background job keeps none of the caller's files open (a management
// process's sockets and pipes would otherwise stay open until the build ends).
TEST_F(Launch, TheJobHoldsNoneOfTheCallersFiles) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    gated_genisoimage();
    int fds[2];
    ASSERT_EQ(0, pipe(fds)); // inheritable, as a caller's descriptors may be
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_TRUE(
        wait_until([&] { return LIB_Check_ISO_Process_Exist(process_text(info).c_str()) == 1; }));
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)); // end of file: no other writer is left
    char c;
    EXPECT_EQ(0, read(fds[0], &c, 1));
    close(fds[0]);
    write_file("/tmp/fakebin/go", "");
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
}

// Several processes launch one profile at the same moment: one job starts.
TEST_F(Launch, ConcurrentLaunchesStartOneJob) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    gated_genisoimage();
    int gate[2], results[2];
    ASSERT_EQ(0, pipe(gate));
    ASSERT_EQ(0, pipe(results));
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            close(results[0]);
            char c;
            if (read(gate[0], &c, 1) < 0) _exit(1);
            int rc = LIB_Create_ISO_Image(&info);
            // Through a pipe: a checker such as valgrind may change an exit status.
            if (write(results[1], &rc, sizeof rc) != sizeof rc) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]); // all start at once
    close(results[1]);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    int started = 0, refused = 0, rc;
    std::string others;
    while (read(results[0], &rc, sizeof rc) == sizeof rc) {
        started += rc == 0;
        refused += rc == -5;
        if (rc != 0 && rc != -5) others += " " + std::to_string(rc);
    }
    close(results[0]);
    EXPECT_EQ("", others);
    EXPECT_EQ(1, started);
    EXPECT_EQ(7, refused);
    write_file("/tmp/fakebin/go", "");
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
    EXPECT_EQ("1\n", sh("ls /mnt/HD/HD_a2/out | wc -l | tr -d ' '"));
}

} // namespace

namespace {

// save_mtd that takes its time, as the appliance's flash write does.
void slow_save_mtd() {
    fake_command("save_mtd", "sleep 0.05\n[ -e \"$1\" ]\n");
}

// Processes of the gated genisoimage building the profile. The fewest of three
// looks: the waiting script's sleep is, between its fork and its exec, a second
// process with the script's command line.
int gated_jobs(const IsoImgInfo &info) {
    int fewest = INT_MAX;
    for (int look = 0; look < 3; ++look) {
        // "[f]" keeps the pattern from matching the shell that runs pgrep.
        const std::string pattern =
            "[f]akebin/genisoimage .*" + std::string(info.profilePath) + "/";
        fewest =
            std::min(fewest, std::stoi("0" + sh("pgrep -c -f " + quote(pattern) + " || true")));
        usleep(5000);
    }
    return fewest;
}

TEST_F(Launch, APollDuringARelaunchNeverReportsThePreviousOutcome) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    const std::string dir = info.profilePath;
    sh("cd " + quote(dir) + " && cp -a img img.keep");
    gated_genisoimage();
    slow_save_mtd();
    write_file("/tmp/fakebin/go", "");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);

    int results[2];
    ASSERT_EQ(0, pipe(results));
    pid_t poller = fork();
    if (poller == 0) {
        // Polls as fast as it can; while a launch has returned and its job is held
        // at the gate, no poll may report an end.
        close(results[0]);
        int violations = 0, polls = 0, percentage = 0;
        auto held = [] { return exists("/tmp/launched") && !exists("/tmp/fakebin/go"); };
        while (!exists("/tmp/stop")) {
            bool before = held();
            int rc = LIB_Get_Iso_Image_Percentage(&info, &percentage);
            int status = LIB_Get_Create_ISO_Img_Status(&info);
            if (before && held() &&
                (rc != 0 || percentage == 100 || percentage == -1 ||
                 status != ISOPROFILE_STATUS_CREATING))
                ++violations;
            ++polls;
        }
        int out[2] = {violations, polls};
        if (write(results[1], out, sizeof out) != sizeof out) _exit(1);
        _exit(0);
    }
    close(results[1]);
    const int relaunches =
        getenv("ISOPROFILE_RELAUNCHES") ? atoi(getenv("ISOPROFILE_RELAUNCHES")) : 100;
    int not_creating = 0, second_accepted = 0, extra_jobs = 0;
    for (int i = 0; i < relaunches; ++i) {
        sh("cd " + quote(dir) + " && rm -rf img && cp -a img.keep img");
        unlink("/tmp/fakebin/go");
        ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info)) << i;
        write_file("/tmp/launched", "");
        not_creating += LIB_Get_Create_ISO_Img_Status(&info) != ISOPROFILE_STATUS_CREATING;
        second_accepted += LIB_Create_ISO_Image(&info) != -5;
        usleep(20000);
        extra_jobs += gated_jobs(info) > 1;
        not_creating += LIB_Get_Create_ISO_Img_Status(&info) != ISOPROFILE_STATUS_CREATING;
        unlink("/tmp/launched");
        write_file("/tmp/fakebin/go", "");
        PollResult r = wait_for_build(info);
        ASSERT_EQ(ISOPROFILE_STATUS_BUILT, r.status)
            << i << ": " << read_file(isoprofile::files::files_of(info).progress_log());
    }
    write_file("/tmp/stop", "");
    int got[2] = {-1, -1};
    ASSERT_EQ(static_cast<ssize_t>(sizeof got), read(results[0], got, sizeof got));
    waitpid(poller, nullptr, 0);
    close(results[0]);
    EXPECT_EQ(0, not_creating);
    EXPECT_EQ(0, second_accepted);
    EXPECT_EQ(0, extra_jobs);
    EXPECT_EQ(0, got[0]) << "violations in " << got[1] << " polls";
    EXPECT_GT(got[1], relaunches);
}

// The caller's terminal closing (SIGHUP), Ctrl-C and Ctrl-Z reach the caller's
// whole process group; the build is not part of it.
TEST_F(Launch, ABuildOutlivesItsCallersProcessGroup) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    gated_genisoimage();
    int results[2];
    ASSERT_EQ(0, pipe(results));
    pid_t caller = fork();
    if (caller == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        close(results[0]);
        int rc = LIB_Create_ISO_Image(&info);
        if (write(results[1], &rc, sizeof rc) != sizeof rc) _exit(1);
        for (;;)
            pause();
    }
    close(results[1]);
    int rc = -99;
    ASSERT_EQ(static_cast<ssize_t>(sizeof rc), read(results[0], &rc, sizeof rc));
    close(results[0]);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(wait_until([&] { return gated_jobs(info) == 1; }));
    for (int sig : {SIGTSTP, SIGINT, SIGHUP})
        kill(-caller, sig);
    kill(-caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    ASSERT_EQ(0, rc);
    usleep(100000);
    write_file("/tmp/fakebin/go", "");
    PollResult r = wait_for_build(info);
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, r.status)
        << read_file(isoprofile::files::files_of(info).progress_log());
    EXPECT_TRUE(exists("/mnt/HD/HD_a2/out/img.iso"));
}

// The machine restarted during a build: the job is gone, /tmp is empty, and the
// configuration still says "build in progress".
TEST_F(Launch, AfterARestartALaunchSettlesTheLostBuildAndStarts) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"f", "x"}});
    const std::string dir = info.profilePath;
    sh("cd " + quote(dir) + " && cp -a img img.keep");
    gated_genisoimage();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_TRUE(wait_until([&] { return gated_jobs(info) == 1; }));
    sh("pkill -KILL -f [c]timg.sh; pkill -KILL -f [g]enisoimage; true");
    ASSERT_TRUE(wait_until([&] { return gated_jobs(info) == 0; }));
    // The job is gone once its last process is: the gated script's last sleep
    // holds the job lock for a moment longer.
    ASSERT_TRUE(wait_until(
        [&] { return !isoprofile::job_lock_held(isoprofile::files::files_of(info).work_dir()); }));
    clean_tmp("fakebin");
    EXPECT_EQ(ISOPROFILE_STATUS_CREATING, LIB_Get_Create_ISO_Img_Status(&info));
    sh("cd " + quote(dir) + " && rm -rf img && cp -a img.keep img");
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
    EXPECT_TRUE(exists("/mnt/HD/HD_a2/out/img.iso"));
}

// A destination on another, small volume that holds an earlier image.
TEST_F(Launch, AFailedMoveToAnotherVolumeKeepsThePreviousImage) {
    volume("HD_b2", 4 * 1024);
    const std::string dest = "/mnt/HD/HD_b2/out", old_image = dest + "/img.iso";
    IsoImgInfo info = profile("img", dest, {{"big", std::string(1536 * 1024, 'x')}});
    write_file(old_image, "the earlier image");

    // Not room for the image beside the earlier one: refused before anything starts.
    sh("fallocate -l 3M /mnt/HD/HD_b2/filler");
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Create_ISO_Image(&info));
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, LIB_Get_Create_ISO_Img_Status(&info));
    unlink("/mnt/HD/HD_b2/filler");

    // The volume fills while the image is made: the copy fails.
    gated_genisoimage();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    sh("fallocate -l 3M /mnt/HD/HD_b2/filler");
    write_file("/tmp/fakebin/go", "");
    PollResult r = wait_for_build(info);
    EXPECT_EQ(ISOPROFILE_STATUS_NO_IMAGE, r.status);
    EXPECT_EQ("the earlier image", read_file(old_image));
    EXPECT_EQ((std::vector<std::string>{"img.iso"}), list_dir(dest)); // no part left
    EXPECT_FALSE(exists(work_dir(info) + "/img.iso"));
}

} // namespace

namespace {

// A source swapped for a link after it was mirrored would be followed by the
// build (-f) and put into the image what its user could not read.
TEST_F(Launch, AStagingTreeThatLeadsAnywhereElseIsNotBuilt) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"a.txt", "mine"}, {"d/b.txt", "b"}});
    const std::string src = "/mnt/HD/HD_a2/src-20240131235959", dir = info.profilePath;
    make_dirs("/mnt/HD/HD_a2/private");
    write_file("/mnt/HD/HD_a2/private/secret", "root only");
    chmod("/mnt/HD/HD_a2/private/secret", 0600);
    sh("cd " + quote(dir) + " && cp -a img img.keep && cp -a " + quote(src) + " /tmp/src.keep");
    struct Case {
        const char *name;
        std::string spoil;
    } cases[] = {
        {"a source swapped for a link to a mode-600 file",
         "rm " + quote(src + "/a.txt") + " && ln -s /mnt/HD/HD_a2/private/secret " +
             quote(src + "/a.txt")},
        {"a source swapped for a link to a folder", "rm " + quote(src + "/a.txt") +
                                                        " && ln -s /mnt/HD/HD_a2/private " +
                                                        quote(src + "/a.txt")},
        {"a folder on the way swapped for a link",
         "mv " + quote(src + "/d") + " /mnt/HD/HD_a2/moved && ln -s /mnt/HD/HD_a2/moved " +
             quote(src + "/d")},
        {"a staging link off the volumes", "ln -s /etc/passwd " + quote(dir + "/img/passwd")},
        {"a staging link with ..",
         "ln -s " + quote(src + "/../private/secret") + " " + quote(dir + "/img/dots")},
        {"a source that is gone", "rm " + quote(src + "/a.txt")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sh("rm -rf /mnt/HD/HD_a2/moved " + quote(src) + " && cp -a /tmp/src.keep " + quote(src) +
           " && cd " + quote(dir) + " && rm -rf img && cp -a img.keep img");
        LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_BUILT);
        sh(c.spoil);
        EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Create_ISO_Image(&info));
        EXPECT_EQ(ISOPROFILE_STATUS_BUILT, LIB_Get_Create_ISO_Img_Status(&info));
        EXPECT_FALSE(exists(work_dir(info)));
    }
    sh("rm -rf /mnt/HD/HD_a2/moved " + quote(src) + " && cp -a /tmp/src.keep " + quote(src) +
       " && cd " + quote(dir) + " && rm -rf img && cp -a img.keep img");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
}

} // namespace

namespace {

// The image lands only in the folder the profile names, on the volume it names, as
// a regular file: a destination or a name in it swapped while genisoimage is held,
// or the destination's volume unmounted, is a failed build with its reason, the
// earlier image kept and nothing written off the volume.
TEST_F(Launch, TheImageLandsOnlyInTheDestinationFolder) {
    volume("HD_b2", 64 * 1024);
    const std::string out = "/mnt/HD/HD_a2/out", deep = "/mnt/HD/HD_a2/share/out",
                      top = "/mnt/HD/HD_b2", off = "/tmp/elsewhere";
    struct Case {
        const char *name;
        std::string dest;
        std::string spoil; // run while genisoimage is held
        bool built;        // the image arrives as a regular file in dest
        const char *reason;
    } cases[] = {
        {"the destination swapped for a link off the volumes", out,
         "mv " + out + " " + out + ".moved && ln -s " + off + " " + out, false, "is not a folder"},
        {"a folder on the way swapped for a link off the volumes", deep,
         "mkdir " + off + "/out && mv /mnt/HD/HD_a2/share /mnt/HD/HD_a2/share.moved && ln -s " +
             off + " /mnt/HD/HD_a2/share",
         false, "is not a folder"},
        {"a link named as the image", out,
         "rm " + out + "/img.iso && ln -s " + off + " " + out + "/img.iso", true, ""},
        {"a link named as the part file", out, "ln -s " + off + " " + out + "/.img.iso.part", true,
         ""},
        {"a folder named as the image", out,
         "rm " + out + "/img.iso && mkdir " + out + "/img.iso && echo mine > " + out +
             "/img.iso/kept",
         false, "a folder named img.iso"},
        {"a folder named as the part file", out, "mkdir " + out + "/.img.iso.part", false,
         "cannot remove"},
        {"the destination gone", out, "mv " + out + " " + out + ".moved", false, "is gone"},
        // Detached (an image written straight onto it keeps it busy).
        {"the destination's volume unmounted", top, "umount -l " + top, false,
         "not on a mounted volume"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sh("rm -rf " + off + " /mnt/HD/HD_a2/share /mnt/HD/HD_a2/share.moved " + out + " " + out +
           ".moved && mkdir -p " + off);
        IsoImgInfo info = profile("img", c.dest, {{"a.txt", "mine"}});
        write_file(c.dest + "/img.iso", "the earlier image");
        gated_genisoimage();
        ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
        ASSERT_TRUE(wait_until(
            [&] { return LIB_Check_ISO_Process_Exist(process_text(info).c_str()) == 1; }));
        sh(c.spoil);
        write_file("/tmp/fakebin/go", "");
        const PollResult r = wait_for_build(info);
        const std::string log = read_file(isoprofile::files::files_of(info).progress_log());
        EXPECT_EQ(c.built ? 3 : 4, r.status) << log;
        EXPECT_EQ("", sh("find " + off + " ! -type d")) << log;
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_FALSE(exists(work_dir(info) + "/img.iso"));
        struct stat st;
        const bool regular = lstat((c.dest + "/img.iso").c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (c.built) {
            EXPECT_TRUE(regular);
            EXPECT_GT(st.st_size, 32 * 1024);
        } else if (regular) {
            EXPECT_EQ("the earlier image", read_file(c.dest + "/img.iso"));
        }
        if (is_dir(out + "/img.iso")) {
            EXPECT_EQ("mine\n", read_file(out + "/img.iso/kept"));
        }
        EXPECT_FALSE(exists(c.dest + "/.img.iso.part") && !is_dir(c.dest + "/.img.iso.part"));
        if (c.dest == top) {
            EXPECT_EQ(std::vector<std::string>{}, list_dir(top)); // the bare mount point
            sh("mount -t tmpfs -o size=64m HD_b2 " + top);
        }
        sh("rm -rf " + quote(info.profilePath));
        setenv("PATH", old_path.c_str(), 1);
    }
}

// A destination that is not a real folder on a mounted volume when the build is
// asked for: nothing starts.
TEST_F(Launch, ADestinationOffTheVolumesIsRefusedAtTheLaunch) {
    make_dirs("/tmp/elsewhere");
    make_dirs("/mnt/HD/HD_a2/real");
    ASSERT_EQ(0, symlink("/tmp/elsewhere", "/mnt/HD/HD_a2/link"));
    ASSERT_EQ(0, symlink("/mnt/HD/HD_a2/real", "/mnt/HD/HD_a2/link2"));
    struct Case {
        const char *name, *dest;
    } cases[] = {
        {"a link off the volumes", "/mnt/HD/HD_a2/link"},
        {"a link to a folder on the volume", "/mnt/HD/HD_a2/link2"},
        {"a folder off the volumes", "/tmp/elsewhere"},
        {"a folder that is gone", "/mnt/HD/HD_a2/gone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IsoImgInfo info = profile("img", c.dest, {{"a.txt", "mine"}});
        rmdir("/mnt/HD/HD_a2/gone");
        EXPECT_EQ(ISOPROFILE_ERR_DESTINATION, LIB_Create_ISO_Image(&info));
        EXPECT_EQ(ISOPROFILE_STATUS_NEW,
                  LIB_Get_Create_ISO_Img_Status(&info)); // the outcome it had
        EXPECT_FALSE(exists(work_dir(info)));
        sh("rm -rf " + quote(info.profilePath));
    }
    EXPECT_TRUE(list_dir("/tmp/elsewhere").empty());
}

} // namespace

namespace {

// genisoimage itself cannot reach off the volumes: a selected folder swapped for a
// link to a folder off the volumes (a root-only file in it) after the launch's
// staging walk, while genisoimage is held, puts nothing of that folder into the
// image.
TEST_F(Launch, ALinkSwappedInDuringTheBuildLeadsNowhere) {
    IsoImgInfo info = profile("img", "/mnt/HD/HD_a2/out", {{"d/a.txt", "on the volume"}});
    const std::string src = "/mnt/HD/HD_a2/src-20240131235959";
    make_dirs("/tmp/secret");
    write_file("/tmp/secret/a.txt", "OFF-VOLUME-SECRET");
    chmod("/tmp/secret/a.txt", 0600);
    gated_genisoimage();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_TRUE(
        wait_until([&] { return LIB_Check_ISO_Process_Exist(process_text(info).c_str()) == 1; }));
    sh("mv " + src + "/d " + src + "/d.moved && ln -s /tmp/secret " + src + "/d");
    write_file("/tmp/fakebin/go", "");
    wait_for_build(info);
    const std::string image = read_file("/mnt/HD/HD_a2/out/img.iso");
    EXPECT_EQ(std::string::npos, image.find("OFF-VOLUME-SECRET"));
}

} // namespace

namespace {

// A job killed while it copied its image to another volume leaves its part file;
// the poll that finds the job gone removes it, and keeps the earlier image.
TEST_F(Launch, ThePollRemovesAKilledJobsPartFile) {
    volume("HD_b2", 16 * 1024);
    IsoImgInfo info = profile("img", "/mnt/HD/HD_b2/out", {{"a.txt", "mine"}});
    write_file("/mnt/HD/HD_b2/out/img.iso", "the earlier image");
    gated_genisoimage();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_TRUE(
        wait_until([&] { return LIB_Check_ISO_Process_Exist(process_text(info).c_str()) == 1; }));
    // The job's genisoimage itself started (the process check also sees the job's
    // helper, whose command line names genisoimage before it runs it).
    ASSERT_TRUE(wait_until([] { return sh("pgrep -f [f]akebin/genisoimage") != ""; }));
    // What the killed move left: a part file, and no final status line.
    write_file("/mnt/HD/HD_b2/out/.img.iso.part", std::string(64 * 1024, 'x'));
    sh("pkill -KILL -f [c]timg.sh; pkill -KILL -f [f]akebin/genisoimage; true");
    ASSERT_TRUE(wait_until([&] { return !isoprofile::job_seen(info); }));
    EXPECT_EQ(4, poll(info).status);
    EXPECT_EQ(std::vector<std::string>{"img.iso"}, list_dir("/mnt/HD/HD_b2/out"));
    EXPECT_EQ("the earlier image", read_file("/mnt/HD/HD_b2/out/img.iso"));
}

} // namespace
