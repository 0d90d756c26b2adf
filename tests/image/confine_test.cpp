// SPDX-License-Identifier: MIT
// The job helper's confinement, seen from inside by a probe program run in place
// of genisoimage, and a share user's build where no user namespace may be made.
#include "build_support.hpp"

#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr uid_t kShareUser = 1234;

struct HelperRun {
    int status = -1;
    std::string out, err;
    bool has(const std::string &line) const {
        return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
    std::vector<std::string> lines_of(const std::string &kind) const {
        std::vector<std::string> found;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            if (line.rfind(kind + " ", 0) == 0) found.push_back(line.substr(kind.size() + 1));
            at = end + 1;
        }
        return found;
    }
};

// fd as descriptor 3, kept open across exec (dup2 onto itself would keep
// close-on-exec set).
void as_descriptor_3(int fd) {
    if (fd == 3)
        fcntl(3, F_SETFD, 0);
    else
        dup2(fd, 3);
}

// The helper run as the job runs it, in dir, with an extra descriptor 7 and a
// secret in the environment; lock_fd becomes descriptor 3 when not -1. before
// runs in the child first (a change of user, of capabilities).
HelperRun helper(const std::vector<std::string> &args, const std::string &dir, int lock_fd = -1,
                 const std::function<bool()> &before = nullptr) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int seven = open("/dev/null", O_RDONLY);
        if (seven >= 0) dup2(seven, 7);
        if (lock_fd >= 0) as_descriptor_3(lock_fd);
        setenv("SECRET_TOKEN", "s3cr3t", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        if (chdir(dir.c_str()) != 0 || (before && !before())) _exit(98);
        std::vector<char *> argv{const_cast<char *>(ISOPROFILE_JOB_HELPER),
                                 const_cast<char *>("confine")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(99);
    }
    close(out[1]);
    close(err[1]);
    HelperRun r;
    r.out = read_all(out[0]);
    r.err = read_all(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool write_text(const std::string &file, const std::string &text) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0) close(fd);
    return ok;
}

// Runs body in a child in a user namespace of its own, every id mapped as it is,
// where no further user namespace may be made: what a system that refuses them
// by policy gives. Returns body's result; -1 when the namespace could not be had
// (the suite not run as root).
int without_user_namespaces(const std::function<int()> &body) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        char c;
        close(ready[0]);
        close(go[1]);
        if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], "u", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(120);
        if (!write_text("/proc/sys/user/max_user_namespaces", "0\n")) _exit(121);
        _exit(body());
    }
    close(ready[1]);
    close(go[0]);
    char c;
    const std::string proc = "/proc/" + std::to_string(pid);
    const bool mapped = read(ready[0], &c, 1) == 1 &&
                        write_text(proc + "/uid_map", "0 0 65536\n") &&
                        write_text(proc + "/gid_map", "0 0 65536\n");
    if (mapped && write(go[1], "g", 1) != 1) return -1;
    close(go[1]);
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!mapped) return -1;
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return rc == 120 ? -1 : rc;
}

bool become_share_user() {
    return setgroups(0, nullptr) == 0 && setgid(kShareUser) == 0 && setuid(kShareUser) == 0;
}

class Confine : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2");
        volume("HD_b2");
        make_dirs(src + "/inner");
        make_dirs(work);
        make_dirs("/mnt/HD/HD_b2/private");
        write_file(src + "/real.txt", "selected");
        write_file(src + "/inner/deep.txt", "selected too");
        write_file("/mnt/HD/HD_b2/private/secret.txt", "SECRET");
        write_file("/tmp/outside-marker", "outside");
        // A selected file swapped for a link after the launch's check.
        ASSERT_EQ(0, symlink((src + "/real.txt").c_str(), (src + "/swapped.txt").c_str()));
    }
    const std::string src = "/mnt/HD/HD_a2/src", work = "/mnt/HD/HD_a2/work";
};

// What every confined program must show, whichever form of the helper ran it.
void expect_stripped(const HelperRun &r) {
    EXPECT_EQ(0, r.status) << r.err;
    for (const char *set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
        EXPECT_TRUE(r.has(std::string("status ") + set + " 0000000000000000")) << set << r.out;
    EXPECT_TRUE(r.has("status NoNewPrivs 1")) << r.out;
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), r.lines_of("fd")) << r.out;
    for (const std::string &v : r.lines_of("env")) {
        const std::string name = v.substr(0, v.find('='));
        EXPECT_TRUE(name == "PATH" || name == "LANG" || name == "TZ" || name.rfind("LC_", 0) == 0)
            << v;
    }
    EXPECT_TRUE(r.has("env LC_ALL=C.UTF-8")) << r.out;
    EXPECT_TRUE(r.has("limit core 0")) << r.out;
    EXPECT_TRUE(r.has("limit nofile 1024")) << r.out;
    EXPECT_TRUE(r.has("chroot refused EPERM")) << r.out;
}

TEST_F(Confine, TheProgramSeesOnlyItsSourcesWithoutPowersDescriptorsOrSecrets) {
    const HelperRun r = helper({"--ro",    src,
                                "--rw",    work,
                                "--",      ISOPROFILE_CONFINE_PROBE,
                                "read",    src + "/real.txt",
                                "read",    src + "/inner/deep.txt",
                                "read",    src + "/swapped.txt",
                                "read",    "/mnt/HD/HD_b2/private/secret.txt",
                                "read",    "/tmp/outside-marker",
                                "write",   src,
                                "write",   work,
                                "write",   "/mnt/HD/HD_a2",
                                "outside", "/tmp/outside-marker"},
                               work);
    expect_stripped(r);
    EXPECT_TRUE(r.has("status CapBnd 0000000000000000")) << r.out;
    EXPECT_TRUE(r.has("read " + src + "/real.txt ok")) << r.out;
    EXPECT_TRUE(r.has("read " + src + "/inner/deep.txt ok")) << r.out;
    // nosymfollow: the link is not followed, although its target is visible.
    EXPECT_TRUE(r.has("read " + src + "/swapped.txt ELOOP")) << r.out;
    EXPECT_TRUE(r.has("read /mnt/HD/HD_b2/private/secret.txt ENOENT")) << r.out;
    EXPECT_TRUE(r.has("read /tmp/outside-marker ENOENT")) << r.out;
    EXPECT_TRUE(r.has("write " + src + " EROFS")) << r.out;
    EXPECT_TRUE(r.has("write " + work + " ok")) << r.out;
    EXPECT_TRUE(r.has("write /mnt/HD/HD_a2 EROFS")) << r.out;
    EXPECT_EQ("", r.err);
}

// A file system mounted inside a source folder comes with it, as restricted as
// the folder: read-only, no link followed; and one inside the work folder stays
// writable.
TEST_F(Confine, MountsBelowAFolderGetItsRestrictions) {
    make_dirs(src + "/inner/mounted");
    make_dirs(work + "/mounted");
    ASSERT_EQ(0, mount("tmpfs", (src + "/inner/mounted").c_str(), "tmpfs", 0, "size=1m"));
    ASSERT_EQ(0, mount("tmpfs", (work + "/mounted").c_str(), "tmpfs", 0, "size=1m"));
    write_file(src + "/inner/mounted/there.txt", "below");
    ASSERT_EQ(0, symlink((src + "/real.txt").c_str(), (src + "/inner/mounted/link.txt").c_str()));
    const HelperRun r =
        helper({"--ro", src, "--rw", work, "--", ISOPROFILE_CONFINE_PROBE, "read",
                src + "/inner/mounted/there.txt", "read", src + "/inner/mounted/link.txt", "write",
                src + "/inner/mounted", "write", work + "/mounted"},
               work);
    umount2((src + "/inner/mounted").c_str(), MNT_DETACH);
    umount2((work + "/mounted").c_str(), MNT_DETACH);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.has("read " + src + "/inner/mounted/there.txt ok")) << r.out;
    EXPECT_TRUE(r.has("read " + src + "/inner/mounted/link.txt ELOOP")) << r.out;
    EXPECT_TRUE(r.has("write " + src + "/inner/mounted EROFS")) << r.out;
    EXPECT_TRUE(r.has("write " + work + "/mounted ok")) << r.out;
}

TEST_F(Confine, WithoutSourcesEveryVolumeIsReadOnlyAndTheWorkingDirectoryWritable) {
    const HelperRun r =
        helper({ISOPROFILE_CONFINE_PROBE, "read", "/mnt/HD/HD_b2/private/secret.txt", "read",
                src + "/swapped.txt", "write", "/mnt/HD/HD_b2", "write", work, "outside",
                "/tmp/outside-marker"},
               work);
    expect_stripped(r);
    EXPECT_TRUE(r.has("read /mnt/HD/HD_b2/private/secret.txt ok")) << r.out;
    EXPECT_TRUE(r.has("read " + src + "/swapped.txt ok")) << r.out; // the staging tree's links
    EXPECT_TRUE(r.has("write /mnt/HD/HD_b2 EROFS")) << r.out;
    EXPECT_TRUE(r.has("write " + work + " ok")) << r.out;
}

TEST_F(Confine, RefusedPathsAreNamed) {
    ASSERT_EQ(0, symlink(src.c_str(), "/mnt/HD/HD_a2/link-to-src"));
    make_dirs("/tmp/off");
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--ro", "/mnt/HD/HD_a2/link-to-src", "--", "true"}, "is reached through a link"},
        {{"--ro", "/tmp/off", "--", "true"}, "is not on a mounted volume"},
        {{"--ro", src + "/../src", "--", "true"}, "not an absolute path without . or .."},
        {{"--ro", src + "/swapped.txt", "--", "true"}, "is reached through a link"},
        {{"--rw", src + "/real.txt", "--", "true"}, "is not a folder"},
        {{"--ro", src}, "no program"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        const HelperRun r = helper(c.args, work);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.said)) << r.err;
    }
}

// The job lock stays with the helper while the program runs and is let go when it
// ends; killing the helper ends the program too.
TEST_F(Confine, TheJobLockIsHeldExactlyWhileTheProgramRuns) {
    const int lock = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(0, flock(lock, LOCK_EX));
    write_file(work + "/hold", "");
    const auto lock_free = [&] {
        const int fd = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    };
    const pid_t job = fork();
    if (job == 0) {
        as_descriptor_3(lock);
        if (chdir(work.c_str()) != 0) _exit(98);
        execl(ISOPROFILE_JOB_HELPER, "isoprofile-job", "confine", "--rw", work.c_str(), "--", "sh",
              "-c", "while [ -e hold ]; do sleep 0.01; done # confined-lock-test",
              static_cast<char *>(nullptr));
        _exit(99);
    }
    close(lock);
    ASSERT_TRUE(wait_until([&] { return !sh("pgrep -f confined-lock-tes[t]").empty(); }));
    EXPECT_FALSE(lock_free());
    ASSERT_EQ(0, unlink((work + "/hold").c_str()));
    int status = 0;
    waitpid(job, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(lock_free());

    write_file(work + "/hold", "");
    const pid_t again = fork();
    if (again == 0) {
        if (chdir(work.c_str()) != 0) _exit(98);
        execl(ISOPROFILE_JOB_HELPER, "isoprofile-job", "confine", "sh", "-c",
              "while [ -e hold ]; do sleep 0.01; done # confined-lock-test",
              static_cast<char *>(nullptr));
        _exit(99);
    }
    ASSERT_TRUE(wait_until([&] { return !sh("pgrep -f confined-lock-tes[t]").empty(); }));
    kill(again, SIGKILL);
    waitpid(again, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return sh("pgrep -f confined-lock-tes[t]").empty(); },
                           std::chrono::seconds(10)));
}

// Where no user namespace may be made: an ordinary user's program runs with that
// user's own rights, stripped as in the confinement; root is refused.
TEST_F(Confine, WithoutUserNamespacesAUserRunsStrippedAndRootIsRefused) {
    sh("chown -R 1234:1234 " + work);
    std::string out_file = "/mnt/HD/HD_a2/work/run.txt";
    const int user = without_user_namespaces([&] {
        const HelperRun r = helper({"--ro", src, "--rw", work, "--", ISOPROFILE_CONFINE_PROBE,
                                    "read", src + "/real.txt", "write", work},
                                   work, -1, become_share_user);
        write_file(out_file, std::to_string(r.status) + "\n" + r.err + "\n" + r.out);
        return 0;
    });
    if (user == -1) GTEST_SKIP() << "needs the suite run as root";
    HelperRun r;
    const std::string text = read_file(out_file);
    r.out = text.substr(text.find("\nfd ") + 1);
    r.status = atoi(text.c_str());
    expect_stripped(r);
    EXPECT_NE(std::string::npos,
              text.find("no private mount namespace (user namespaces are not allowed): " +
                        std::string(ISOPROFILE_CONFINE_PROBE) +
                        " runs with the rights of user 1234 only"))
        << text;
    EXPECT_TRUE(r.has("write " + work + " ok")) << r.out;

    const int root = without_user_namespaces([&] {
        // Root that may not make a mount namespace.
        const HelperRun refused =
            helper({"--rw", work, "--", ISOPROFILE_CONFINE_PROBE}, work, -1,
                   [] { return prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == 0; });
        write_file(out_file, std::to_string(refused.status) + "\n" + refused.err + refused.out);
        return 0;
    });
    ASSERT_EQ(0, root);
    EXPECT_EQ("1\nisoprofile-job: the build cannot be confined to the volumes (no private mount "
              "namespace)\n",
              read_file(out_file));
}

// A share user's whole build, where no user namespace may be made: the image is
// built with the user's rights and holds the selection.
TEST_F(Confine, AShareUsersBuildWorksWithoutUserNamespaces) {
    make_dirs("/mnt/HD/HD_a2/out");
    IsoImgInfo info = make_profile("/mnt/HD/HD_a2", "20240101000000", "Img", "/mnt/HD/HD_a2/out");
    const std::string tree = isoprofile::files::files_of(info).staging_tree();
    ASSERT_EQ(0, symlink((src + "/real.txt").c_str(), (tree + "/real.txt").c_str()));
    sh("chown -R 1234:1234 /mnt/HD/HD_a2/.systemfile/isodata /mnt/HD/HD_a2/out");
    const int status = without_user_namespaces([&] {
        if (!become_share_user() || LIB_Create_ISO_Image(&info) != ISOPROFILE_OK) return 1;
        return wait_for_build(info).status;
    });
    if (status == -1) GTEST_SKIP() << "needs the suite run as root";
    const std::string log = read_file(isoprofile::files::files_of(info).progress_log());
    ASSERT_EQ(ISOPROFILE_STATUS_BUILT, status) << log;
    EXPECT_NE(std::string::npos, log.find("runs with the rights of user 1234 only")) << log;
    struct stat st;
    ASSERT_EQ(0, stat("/mnt/HD/HD_a2/out/Img.iso", &st));
    EXPECT_EQ(kShareUser, st.st_uid);
    EXPECT_NE(std::string::npos, read_file("/mnt/HD/HD_a2/out/Img.iso").find("selected"));
}

} // namespace
