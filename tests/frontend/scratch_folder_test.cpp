// SPDX-License-Identifier: MIT
// The scratch folders of check, the names probe and verify: what a new one
// sweeps first (a maker gone, an age with no maker seen, never a folder in use),
// and that one goes with everything in it, following no link.
#include "leftover_rule.hpp"
#include "scratch_folder.hpp"
#include "support/sandbox.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::exists;
using testsupport::make_dirs;

// A pid that no process has now.
pid_t gone_pid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

class ScratchFolders : public testsupport::SandboxTest {};

TEST_F(ScratchFolders, SweepFirstWhatKilledOnesLeftAndNothingInUse) {
    const std::string profile = "/tmp/profile";
    const std::string dead = std::to_string(gone_pid()), alive = std::to_string(getpid());
    const time_t aged = time(nullptr) - isoprofile::kLeftoverAgeSeconds - 60;
    const time_t young = time(nullptr) - isoprofile::kLeftoverAgeSeconds + 60;
    struct Case {
        std::string path;
        time_t mtime; // 0: now
        bool locked, swept;
    };
    const Case cases[] = {
        {profile + "/.probe." + dead + ".abcdef", 0, false, true},
        {profile + "/.check." + dead + ".abcdef", 0, false, true},
        {profile + "/.restore." + dead + ".abcdef", 0, false, true},
        {profile + "/.check." + dead + ".ghijkl", 0, true, false}, // in use: its lock
        {profile + "/.check." + alive + ".abcdef", 0, false, false},
        {profile + "/.check." + alive + ".ghijkl", aged, false, true}, // a pid taken since
        {profile + "/.probe.older", young, false, false},
        {profile + "/.probe.oldest", aged, false, true},
        {profile + "/other." + dead + ".abcdef", aged, false, false},
        {"/tmp/isoprofile-verify." + dead + ".abcdef", 0, false, true},
        {"/tmp/isoprofile-probe." + dead + ".abcdef", 0, false, true},
        {"/tmp/.check." + dead + ".abcdef", 0, false, true},
    };
    std::vector<int> locks;
    for (const Case &c : cases) {
        make_dirs(c.path + "/t/below");
        testsupport::write_file(c.path + "/t/below/f", "x");
        if (c.mtime) testsupport::set_mtime(c.path, c.mtime);
        if (c.locked) {
            locks.push_back(open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(0, flock(locks.back(), LOCK_EX));
        }
    }
    IsoImgInfo info = {};
    strcpy(info.profilePath, profile.c_str());
    {
        frontend::ScratchFolder check(info, frontend::ScratchUse::Check);
        frontend::ScratchFolder verify(info, frontend::ScratchUse::Verify);
        ASSERT_TRUE(check.made());
        ASSERT_TRUE(verify.made());
        EXPECT_EQ(0u, check.path().rfind(profile + "/.check." + alive + ".", 0)) << check.path();
        EXPECT_EQ(0u, verify.path().rfind("/tmp/isoprofile-verify." + alive + ".", 0));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(!c.swept, exists(c.path));
    }
    for (int fd : locks)
        close(fd);
}

TEST_F(ScratchFolders, GoWithEverythingInThemFollowingNoLink) {
    const std::string profile = "/tmp/profile", outside = "/tmp/outside";
    make_dirs(profile);
    make_dirs(outside + "/kept");
    testsupport::write_file(outside + "/kept/f", "x");
    IsoImgInfo info = {};
    strcpy(info.profilePath, profile.c_str());
    std::string made;
    {
        frontend::ScratchFolder folder(info, frontend::ScratchUse::Probe);
        ASSERT_TRUE(folder.made());
        made = folder.path();
        make_dirs(made + "/t/a/b/c");
        testsupport::write_file(made + "/t/a/b/c/f", "x");
        ASSERT_EQ(0, symlink((outside + "/kept").c_str(), (made + "/t/a/to-folder").c_str()));
        ASSERT_EQ(0, symlink((outside + "/kept/f").c_str(), (made + "/t/to-file").c_str()));
    }
    EXPECT_FALSE(exists(made));
    EXPECT_EQ("x", testsupport::read_file(outside + "/kept/f"));
}

// The probe works in /tmp only for a profile that stands but cannot be written:
// a profile gone has nothing to probe. The check's trial goes there for any
// reason.
TEST_F(ScratchFolders, OnlyTheTrialGoesToTmpForAProfileGone) {
    IsoImgInfo info = {};
    strcpy(info.profilePath, "/tmp/no-such-profile");
    EXPECT_FALSE(frontend::ScratchFolder(info, frontend::ScratchUse::Probe).made());
    frontend::ScratchFolder check(info, frontend::ScratchUse::Check);
    ASSERT_TRUE(check.made());
    EXPECT_EQ(0u, check.path().rfind("/tmp/.check.", 0)) << check.path();
}

} // namespace
