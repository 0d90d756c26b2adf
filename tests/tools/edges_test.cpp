// SPDX-License-Identifier: MIT
// What the tool says at the edges of its work, tried from outside: the views an
// image will really have, what a stopped build or a killed check leaves, Ctrl-C
// before and after the launch, a full volume, a machine without libisofs.
#include "cli_fixture.hpp"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// genisoimage, first on PATH: the build writes 1 MiB of its image, then waits for
// /tmp/fakebin/go; a probe waits while /tmp/fakebin/hold-probe exists, its pid in
// /tmp/fakebin/probe.pid. Everything else is the real one.
void slow_genisoimage(const std::string &path) {
    unlink("/tmp/fakebin/go");
    fake_command("genisoimage",
                 "out=; prev=\n"
                 "for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                 "case \"$out\" in\n"
                 "*.tmp/*.iso) head -c 1048576 /dev/zero >\"$out\"\n"
                 "  while [ ! -e /tmp/fakebin/go ]; do sleep 0.05; done;;\n"
                 "probe.iso) [ -e /tmp/fakebin/hold-probe ] && echo $$ >/tmp/fakebin/probe.pid\n"
                 "  while [ -e /tmp/fakebin/hold-probe ]; do sleep 0.05; done;;\n"
                 "esac\n"
                 "exec /usr/bin/genisoimage \"$@\"\n",
                 path);
}

// The processes whose descriptor 3 is the work directory: a job's, which all hold
// its lock there.
std::vector<pid_t> job_processes(const std::string &work_dir) {
    std::vector<pid_t> found;
    char *real = realpath(work_dir.c_str(), nullptr);
    if (!real) return found;
    const std::string want = real;
    free(real);
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char target[PATH_MAX];
        const ssize_t n =
            readlink(("/proc/" + std::string(e->d_name) + "/fd/3").c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == want)
            found.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    if (proc) closedir(proc);
    return found;
}

// The tool in the background, its output in /tmp/out and /tmp/err, its exit status
// (128 + the signal that ended it) in /tmp/rc; the tool's own process id.
pid_t tool_in_background(const std::string &args) {
    for (const char *f : {"/tmp/rc", "/tmp/pid", "/tmp/out", "/tmp/err"})
        unlink(f);
    sh("(" + std::string(ISOPROFILE_CLI) + " " + args +
       " >/tmp/out 2>/tmp/err & echo $! >/tmp/pid.part; mv /tmp/pid.part /tmp/pid; wait $!; "
       "echo $? >/tmp/rc) >/dev/null 2>&1 &");
    if (!wait_until([] { return exists("/tmp/pid"); })) return -1;
    return static_cast<pid_t>(std::stol(read_file("/tmp/pid")));
}

std::string background_status() {
    wait_until([] { return exists("/tmp/rc") && !read_file("/tmp/rc").empty(); });
    return exists("/tmp/rc") ? read_file("/tmp/rc") : "";
}

} // namespace

// genisoimage writes UDF whenever files of 4 GiB or more are allowed: --no-udf
// alone cannot leave it out. create, set and check say so; show names the views
// the image will have, and the built image has exactly those.
TEST_F(Cli, TheOptionsSayWhatTheImageWillBe) {
    struct Case {
        const char *name, *flags;
        bool warned, udf;
    } cases[] = {
        {"NoUdf", "--no-udf", true, true},
        {"NoUdfNoLarge", "--no-udf --no-allow-limited-size", false, false},
        {"Defaults", "", false, true},
    };
    const char *warning = "--no-udf does not leave UDF out while files of 4 GiB or more are "
                          "allowed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = tool(std::string("create ") + c.name + " --dest " + quote(vol + "/out dir") +
                         " --size cd " + c.flags);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.warned, r.err.find(warning) != std::string::npos) << r.err;
        ASSERT_EQ(0, tool(std::string("add ") + c.name + " " + quote(vol + "/Photos")).status);
        r = tool(std::string("show ") + c.name);
        const size_t views = r.out.find("\nviews: ISO 9660, Joliet");
        ASSERT_NE(std::string::npos, views) << r.out;
        EXPECT_EQ(c.udf, r.out.substr(views, r.out.find('\n', views + 1) - views).find("UDF") !=
                             std::string::npos)
            << r.out;
        EXPECT_EQ(c.warned, r.out.find(warning) != std::string::npos) << r.out;
        r = tool(std::string("check ") + c.name);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(c.warned, r.out.find("warning: " + std::string(warning)) != std::string::npos)
            << r.out;
        ASSERT_EQ(0, tool(std::string("build ") + c.name + " --wait -q").status);
        // A UDF volume begins with its NSR02 descriptor.
        EXPECT_EQ(c.udf, read_file(vol + "/out dir/" + c.name + ".iso").find("NSR02") !=
                             std::string::npos);
    }
    // set says it too, where its change leaves UDF out but allows such files.
    ToolRun r = tool("set NoUdfNoLarge --allow-limited-size");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find(warning)) << r.err;
    r = tool("set NoUdfNoLarge --udf");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// stop takes the unfinished image with the job; an image a killed job left goes
// with the refresh or the next operation on the profile, never while a job runs.
TEST_F(Cli, NoUnfinishedImageIsLeftBehind) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const FakeCommands fakes;
    slow_genisoimage(fakes.path());
    const isoprofile::files::ProfileFiles f{profile_dir(), "Img"};
    const std::string partial = f.work_image();
    auto build_until_partial = [&] {
        ASSERT_EQ(0, tool("build Img -q").status);
        ASSERT_TRUE(wait_until([&] { return exists(partial); }));
    };
    ASSERT_NO_FATAL_FAILURE(build_until_partial());
    // A refresh while the job runs leaves its image alone.
    EXPECT_EQ(0, tool("refresh -q").status);
    EXPECT_TRUE(exists(partial));
    ToolRun r = tool("stop Img");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(partial));
    EXPECT_NE(std::string::npos, tool("status Img").out.find("stopped")) << r.out;

    for (const char *next : {"refresh", "save Img", "check Img"}) {
        SCOPED_TRACE(next);
        ASSERT_NO_FATAL_FAILURE(build_until_partial());
        // The job killed as a restart or the OOM killer would: nothing of it runs.
        for (pid_t p : job_processes(f.work_dir()))
            kill(p, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return job_processes(f.work_dir()).empty(); }));
        ASSERT_TRUE(exists(partial));
        r = tool(next);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_FALSE(exists(partial));
    }
}

// A check killed while genisoimage writes its probe leaves the probe's folder; the
// next check sweeps it at once, since its maker is gone.
TEST_F(Cli, AKilledChecksFolderGoesWithTheNextCheck) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const FakeCommands fakes;
    slow_genisoimage(fakes.path());
    write_file("/tmp/fakebin/hold-probe", "");
    const pid_t check = tool_in_background("check Img");
    ASSERT_TRUE(wait_until([] { return exists("/tmp/fakebin/probe.pid"); }));
    auto probe_folders = [&] {
        std::vector<std::string> out;
        for (const std::string &e : list_dir(profile_dir()))
            if (e.rfind(".probe.", 0) == 0) out.push_back(e);
        return out;
    };
    const std::vector<std::string> left = probe_folders();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(".probe." + std::to_string(check) + ".", left[0].substr(0, left[0].rfind('.') + 1));
    kill(check, SIGKILL);
    EXPECT_EQ(std::to_string(128 + SIGKILL) + "\n", background_status());
    // Its genisoimage ends on its own, writing into the folder left behind.
    const pid_t orphan = static_cast<pid_t>(std::stol(read_file("/tmp/fakebin/probe.pid")));
    unlink("/tmp/fakebin/hold-probe");
    ASSERT_TRUE(wait_until([&] { return kill(orphan, 0) != 0; }));
    EXPECT_EQ(left, probe_folders());
    ToolRun r = tool("check Img");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::vector<std::string>{}, probe_folders());
}

// Ctrl-C says whether a build was started: before the launch (a slow save of
// the selection) nothing is launched and the status stays; once the build's job
// runs (its checksums, its genisoimage) the build goes on.
TEST_F(Cli, CtrlCSaysWhetherABuildWasStarted) {
    // Hashing 3 GiB of a sparse file takes seconds: time for the interrupt.
    make_dirs(vol + "/Big");
    write_file(vol + "/Big/disk.img", "");
    ASSERT_EQ(0, truncate((vol + "/Big/disk.img").c_str(), 3ll << 30));
    ASSERT_EQ(0, tool("create Big --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add Big " + quote(vol + "/Big")).status);
    ASSERT_EQ(0, tool("save Big").status);
    // A change, so that the build saves first; tar writes the archive once let go.
    ASSERT_EQ(0, tool("add Big " + quote(vol + "/Photos")).status);
    const FakeCommands fakes;
    slow_genisoimage(fakes.path());
    unlink("/tmp/fakebin/tar-go");
    fake_command("tar", "case \"$*\" in *.tar.part*) : >/tmp/fakebin/tar-waiting\n"
                        "  while [ ! -e /tmp/fakebin/tar-go ]; do sleep 0.05; done;; esac\n"
                        "exec /usr/bin/tar \"$@\"\n");
    struct Case {
        const char *phase, *args, *file, *marker, *says, *status_after;
    } cases[] = {
        {"the save, before the launch", "build Big --wait", "/tmp/fakebin/tar-waiting", "",
         "interrupted before the launch: no build was started; Big(", "new"},
        {"the job's checksums", "build Big --wait --checksums", "/tmp/err", "checksums",
         "goes on in the background", "building"},
        {"the job's genisoimage", "build Big --wait", "/tmp/out", "%", "goes on in the background",
         "building"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        const pid_t build = tool_in_background(c.args);
        ASSERT_TRUE(wait_until([&] {
            return exists(c.file) && read_file(c.file).find(c.marker) != std::string::npos;
        })) << read_file("/tmp/err");
        kill(build, SIGINT);
        write_file("/tmp/fakebin/tar-go", ""); // the save, which no terminal interrupted, ends
        EXPECT_EQ("130\n", background_status()) << read_file("/tmp/err");
        EXPECT_NE(std::string::npos, read_file("/tmp/err").find(c.says)) << read_file("/tmp/err");
        ToolRun r = tool("status Big");
        EXPECT_NE(std::string::npos, r.out.find("\t" + std::string(c.status_after) + "\t"))
            << r.out;
        if (std::string(c.status_after) == "building") {
            EXPECT_EQ(0, tool("stop Big").status);
        }
    }
}

// Ctrl-C while split makes its parts (here, as genisoimage sizes the first)
// removes every part made so far.
TEST_F(Cli, CtrlCWhileSplitMakesItsPartsKeepsNone) {
    for (const char *f : {"A/film.mkv", "B/film.mkv"}) {
        make_dirs(vol + "/Set/" + std::string(f).substr(0, 1));
        write_file(vol + "/Set/" + f, "");
        ASSERT_EQ(0, truncate((vol + "/Set/" + f).c_str(), 400ll << 20));
    }
    ASSERT_EQ(0, tool("create Set --dest " + quote(vol + "/out dir") + " --size cd -q").status);
    ASSERT_EQ(0, tool("add Set " + vol + "/Set/A " + vol + "/Set/B").status);
    const std::vector<std::string> before = list_dir(vol + "/.systemfile/isodata");
    const FakeCommands fakes;
    unlink("/tmp/fakebin/go");
    fake_command("genisoimage",
                 "case \"$*\" in *\" of 2\"*) : >/tmp/fakebin/sizing\n"
                 "  while [ ! -e /tmp/fakebin/go ]; do sleep 0.05; done;; esac\n"
                 "exec /usr/bin/genisoimage \"$@\"\n",
                 fakes.path());
    const pid_t split = tool_in_background("split Set");
    ASSERT_TRUE(wait_until([] { return exists("/tmp/fakebin/sizing"); })) << read_file("/tmp/err");
    kill(split, SIGINT);
    write_file("/tmp/fakebin/go", "");
    EXPECT_EQ("130\n", background_status()) << read_file("/tmp/err");
    EXPECT_NE(std::string::npos, read_file("/tmp/err").find("split stopped: no part was kept"))
        << read_file("/tmp/err");
    EXPECT_EQ(before, list_dir(vol + "/.systemfile/isodata"));
}

// No room is no room: a full volume is said as such by check and save alike (exit
// status 5), not blamed on the names or left as a failure of no kind.
TEST_F(Cli, NoRoomIsNoRoom) {
    Volume *on = nullptr;
    ASSERT_NO_FATAL_FAILURE(saved_profile_on_small_volume(on));
    Volume &small = *on;
    make_dirs(vol + "/More");
    write_file(vol + "/More/m.txt", "more");
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/More")).status);
    // The volume made small, then filled.
    ASSERT_EQ(0, mount(nullptr, small.path().c_str(), nullptr, MS_REMOUNT, "size=1m"));
    sh("dd if=/dev/zero of=" + quote(small / "fill") + " bs=4k 2>/dev/null; true");
    for (const char *args : {"check Img", "save Img"}) {
        SCOPED_TRACE(args);
        ToolRun r = tool(args);
        EXPECT_EQ(5, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("/mnt/HD/HD_b2")) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("names checked by rule only")) << r.out;
    }
}

// Where libisofs cannot be loaded, verify names it, not a damaged image; check
// goes on without Rock Ridge.
TEST_F(Cli, AMissingLibisofsIsNamed) {
    if (!ISOPROFILE_CLI_READS_LIBISOFS) GTEST_SKIP() << "this tool was built without libisofs";
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    ASSERT_EQ(0, tool("build Img --wait --checksums -q").status);
    const std::string missing = "ISOPROFILE_TEST_LIBISOFS=libisofs.so.999";
    for (const std::string &args :
         {std::string("verify Img"), "verify --image " + quote(vol + "/out dir/Img.iso")}) {
        SCOPED_TRACE(args);
        ToolRun r = tool(args, missing);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("libisofs cannot be loaded (libisofs.so.999"))
            << r.err;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("cut or damaged")) << r.out << r.err;
        EXPECT_EQ(0, tool(args).status) << "with libisofs";
    }
    ToolRun r = tool("check Img", missing);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("could not be read")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("warning: Rock Ridge names were not read back: "
                                            "libisofs cannot be loaded"))
        << r.out;
}
