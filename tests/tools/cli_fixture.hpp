// SPDX-License-Identifier: MIT
// The isoprofile tool run as a program in the sandbox: a volume with a folder of
// photos and a destination folder, and the tool's exit status and output.
#pragma once

#include "../image/build_support.hpp"
#include "support/sandbox.hpp"

#include <string>
#include <sys/mount.h>
#include <vector>

namespace testsupport {

struct ToolRun {
    int status;
    std::string out, err;
};

class Cli : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2", 5 * 1000 * 1000);
        make_dirs(vol + "/out dir");
        make_dirs(vol + "/Photos/sub");
        write_file(vol + "/Photos/a b.jpg", "aaaa");
        write_file(vol + "/Photos/sub/caf\xc3\xa9.txt", "cc");
    }
    // env: variable assignments put before the command.
    ToolRun tool(const std::string &args, const std::string &env = "") {
        return run(ISOPROFILE_CLI, args, env);
    }
    ToolRun run(const std::string &program, const std::string &args, const std::string &env = "") {
        ToolRun r;
        r.out = sh(env + " " + program + " " + args + " 2>/tmp/stderr", &r.status);
        r.err = read_file("/tmp/stderr");
        return r;
    }
    std::string profile_dir() {
        std::vector<std::string> d = list_dir(vol + "/.systemfile/isodata");
        return d.size() == 1 ? vol + "/.systemfile/isodata/" + d[0] : "";
    }
    // The directory of the profile whose image is named name.
    std::string profile_dir_of(const std::string &name) {
        for (const std::string &d : list_dir(vol + "/.systemfile/isodata"))
            if (is_dir(vol + "/.systemfile/isodata/" + d + "/" + name))
                return vol + "/.systemfile/isodata/" + d;
        return "";
    }
    // A saved profile of the Photos folder: where most scenarios start.
    void saved_profile(const std::string &name) {
        ASSERT_EQ(0, tool("create " + name + " --dest " + quote(vol + "/out dir") + " -q").status);
        ASSERT_EQ(0, tool("add " + name + " " + quote(vol + "/Photos")).status);
        ASSERT_EQ(0, tool("save " + name).status);
    }
    // HD_b2 remounted as a tmpfs with room for a CD by size (mount options extra,
    // e.g. "nr_inodes=60"), and the CD profile Img on it, saved over Photos.
    void saved_profile_on_small_volume(Volume *&out, const std::string &extra = "") {
        Volume &small = volume("HD_b2", 1024);
        out = &small;
        umount2(small.path().c_str(), MNT_DETACH);
        const std::string opts = "size=700m" + (extra.empty() ? "" : "," + extra);
        ASSERT_EQ(0, mount("tmpfs", small.path().c_str(), "tmpfs", 0, opts.c_str()));
        make_dirs(small / "out");
        ASSERT_EQ(0, tool("create Img --dest " + quote(small / "out") + " --size cd -q").status);
        ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
        ASSERT_EQ(0, tool("save Img").status);
    }
    // The volume read-only, or writable again, as a remount does it.
    void remount(const std::string &volume_path, bool read_only) {
        ASSERT_EQ(0, mount(nullptr, volume_path.c_str(), nullptr,
                           MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr))
            << volume_path;
    }
    const std::string vol = "/mnt/HD/HD_a2";
    // The tool run as a user who may read the profiles but not change them.
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
};

} // namespace testsupport
