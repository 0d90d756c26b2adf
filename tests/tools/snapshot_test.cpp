// SPDX-License-Identifier: MIT
// A build is made from one snapshot of the selection, taken at its launch: edits
// during the build go to the next one, a source swapped or written during it
// fails it (naming the source, never reaching the image), and the checksum pass
// reads only the files the snapshot lists.
#include "cli_fixture.hpp"
#include "shared/build_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class Snapshot : public Cli {
  protected:
    // A build of name started in the background, its genisoimage held until
    // release(); returns once the launch has taken its snapshot.
    void start_held_build(const std::string &name, const std::string &options = "") {
        gated_genisoimage(getenv("PATH"));
        unlink("/tmp/build.rc");
        sh("(PATH=/tmp/fakebin:$PATH " + std::string(ISOPROFILE_CLI) + " build " + name + " " +
           options +
           " --wait -q 2>/tmp/build.err; echo $? >/tmp/rc; mv /tmp/rc /tmp/build.rc)"
           " </dev/null >/dev/null 2>&1 &");
        const std::string list = profile_dir_of(name) + "/" + name + ".tmp/build.list";
        ASSERT_TRUE(wait_until([&] {
            return exists(list) && tool("status " + name).out.find("building") != std::string::npos;
        })) << "the build took its snapshot";
    }
    // The held build goes on; its exit status.
    std::string release() {
        write_file("/tmp/fakebin/go", "");
        EXPECT_TRUE(wait_until([] { return exists("/tmp/build.rc"); }));
        return read_file("/tmp/build.rc");
    }
    std::string listing(const std::string &image) {
        return sh("isoinfo -R -f -i " + quote(image) + " 2>/dev/null");
    }
    const std::string image = vol + "/out dir/Img.iso";
};

TEST_F(Snapshot, EditsDuringABuildGoToTheNextBuild) {
    saved_profile("Img");
    make_dirs(vol + "/New");
    write_file(vol + "/New/n.txt", "new");
    start_held_build("Img");
    // Every edit of the selection is taken, and saved; the settings stay as the
    // build took them up.
    EXPECT_EQ(0, tool("add Img " + quote(vol + "/New")).status);
    EXPECT_EQ(0, tool("remove Img " + quote("Photos/a b.jpg")).status);
    EXPECT_EQ(0, tool("rename Img Photos/sub renamed").status);
    EXPECT_EQ(0, tool("save Img").status);
    EXPECT_EQ(6, tool("set Img --size cd").status);
    EXPECT_EQ("0\n", release()) << read_file("/tmp/build.err");

    // The image holds the selection as the launch took it, and verify says so.
    EXPECT_NE(std::string::npos, tool("status Img").out.find("built"));
    std::string files = listing(image);
    EXPECT_NE(std::string::npos, files.find("/Photos/a b.jpg")) << files;
    EXPECT_NE(std::string::npos, files.find("/Photos/sub/caf\xc3\xa9.txt")) << files;
    EXPECT_EQ(std::string::npos, files.find("/New")) << files;
    ToolRun v = tool("verify Img --content");
    EXPECT_EQ(0, v.status) << v.out << v.err;

    // The next build holds the edits.
    ASSERT_EQ(0, tool("build Img --wait -q").status);
    files = listing(image);
    EXPECT_NE(std::string::npos, files.find("/New/n.txt")) << files;
    EXPECT_NE(std::string::npos, files.find("/Photos/renamed/caf\xc3\xa9.txt")) << files;
    EXPECT_EQ(std::string::npos, files.find("a b.jpg")) << files;
    EXPECT_EQ(0, tool("verify Img --content").status);
}

// A share user owns a selected folder and swaps a selected file for a link to a
// root-only file of another volume right after the launch; the same swap made by
// root, and a file written in place.
TEST_F(Snapshot, ASourceChangedDuringTheBuildFailsItAndNeverReachesTheImage) {
    volume("HD_b2", 64 * 1024);
    make_dirs("/mnt/HD/HD_b2/private");
    const std::string secret = "/mnt/HD/HD_b2/private/secret.txt";
    write_file(secret, "TOP-SECRET-" + std::string(20000, 's'));
    chmod("/mnt/HD/HD_b2/private", 0700);
    chmod(secret.c_str(), 0600);
    struct Case {
        const char *what, *as, *change, *why;
    } cases[] = {
        {"a share user's link swap", "setpriv --reuid=1234 --regid=1234 --clear-groups",
         "ln -s /mnt/HD/HD_b2/private/secret.txt z.new && mv -f z.new z.txt",
         "was replaced by something that is not a file"},
        {"root's link swap", "",
         "ln -s /mnt/HD/HD_b2/private/secret.txt z.new && mv -f z.new z.txt",
         "was replaced by something that is not a file"},
        {"another file in its place", "", "echo other > z.new && mv -f z.new z.txt",
         "was replaced by another file"},
        {"the file written to", "", "echo more >> z.txt", "was written to"},
    };
    const std::string share = vol + "/share";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf " + quote(share) + " " + quote(vol + "/.systemfile") + " " +
           quote(vol + "/out dir") + " && mkdir -p " + quote(vol + "/out dir"));
        make_dirs(share);
        write_file(share + "/z.txt", std::string(8192, 'p'));
        write_file(share + "/other.txt", "other");
        sh("chown -R 1234:1234 " + quote(share));
        ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
        ASSERT_EQ(0, tool("add Img " + quote(share)).status);
        ASSERT_EQ(0, tool("save Img").status);
        start_held_build("Img");
        sh("cd " + quote(share) + " && " + c.as + " sh -c " + quote(c.change));
        EXPECT_EQ("7\n", release());
        const std::string err = read_file("/tmp/build.err");
        EXPECT_NE(std::string::npos,
                  err.find("share/z.txt: its source " + share + "/z.txt " + c.why))
            << err;
        EXPECT_FALSE(exists(image));
        EXPECT_EQ("", sh("grep -rl TOP-SECRET " + quote(vol) + " 2>/dev/null"));
        EXPECT_NE(std::string::npos, tool("status Img").out.find("no image"));
    }
}

// The job's checksum pass reads a listed file only as the file the list names:
// a fifo, a device or a link put in its place is refused at once (never read,
// never waited on), as is a file replaced or written since the launch.
TEST_F(Snapshot, TheChecksumPassReadsOnlyTheListedFiles) {
    const std::string dir = vol + "/src", tree = "/tmp/tree", list = "/tmp/build.list";
    struct Case {
        const char *what, *change, *why;
    } cases[] = {
        {"a fifo", "rm f && mkfifo f", "was replaced by something that is not a file"},
        {"a link to /dev/zero", "rm f && ln -s /dev/zero f", "is gone or was replaced by a link"},
        {"a device", "rm f && mknod f c 1 5", "was replaced by something that is not a file"},
        {"another file", "echo x > g && mv g f", "was replaced by another file"},
        {"written to", "echo x >> f", "was written to"},
        {"nothing changed", "true", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -rf " + quote(dir) + " " + tree + " && mkdir -p " + tree);
        make_dirs(dir);
        write_file(dir + "/f", "file");
        struct stat st;
        ASSERT_EQ(0, lstat((dir + "/f").c_str(), &st));
        write_file(
            list, isoprofile::build_list_line(isoprofile::build_list_entry("a/f", dir + "/f", st)));
        sh("cd " + quote(dir) + " && " + c.change);
        int status = 0;
        const std::string out = sh("timeout 10 " + std::string(ISOPROFILE_JOB_HELPER) + " sums " +
                                       list + " " + tree + " 2>&1",
                                   &status);
        if (!*c.why) {
            EXPECT_EQ(0, status) << out;
            // sha256sum's digest, and its line.
            EXPECT_EQ(sh("cd " + quote(dir) + " && sha256sum f | cut -c1-64"),
                      read_file(tree + "/SHA256SUMS").substr(0, 64) + "\n");
            EXPECT_EQ("  a/f\n", read_file(tree + "/SHA256SUMS").substr(64));
            continue;
        }
        EXPECT_EQ(1, status) << out;
        EXPECT_NE(std::string::npos, out.find("a/f: its source " + dir + "/f " + c.why)) << out;
        EXPECT_FALSE(exists(tree + "/SHA256SUMS"));
    }
}

// The check after genisoimage over a wide list (looked at in slices at once):
// every changed source is counted, the first ten said in the list's order.
TEST_F(Snapshot, TheCheckAfterTheBuildSaysChangedSourcesInTheListsOrder) {
    const std::string dir = vol + "/many", list = "/tmp/build.list";
    make_dirs(dir);
    std::string lines;
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        names.push_back(dir + "/f" + std::to_string(i));
        write_file(names.back(), "x");
        struct stat st;
        ASSERT_EQ(0, lstat(names.back().c_str(), &st));
        lines += isoprofile::build_list_line(
            isoprofile::build_list_entry("f" + std::to_string(i), names.back(), st));
    }
    write_file(list, lines);
    const std::string helper = std::string(ISOPROFILE_JOB_HELPER) + " recheck " + list + " 2>&1";
    int status = -1;
    EXPECT_EQ("", sh(helper, &status));
    EXPECT_EQ(0, status);
    // Every 100th source, last first: the report still follows the list.
    for (int i = 1400; i >= 0; i -= 100)
        i % 200 ? sh("rm " + quote(names[i])) : sh("echo more >> " + quote(names[i]));
    const std::string out = sh(helper, &status);
    EXPECT_EQ(1, status);
    std::string want;
    for (int i = 0; i < 1000; i += 100)
        want += "isoprofile-job: f" + std::to_string(i) + ": its source " + names[i] + " " +
                (i % 200 ? "is gone or was replaced by a link" : "was written to") +
                " after the build started\n";
    EXPECT_EQ(want + "isoprofile-job: and 5 more sources changed\n", out);
}

// The list goes into the image through the build, not the selection: check
// judges the user's sources only, build after build.
TEST_F(Snapshot, TheChecksumListIsNotPartOfTheSelection) {
    saved_profile("Img");
    ASSERT_EQ(0, tool("set Img --checksums").status);
    for (int build = 1; build <= 2; ++build) {
        SCOPED_TRACE(build);
        ASSERT_EQ(0, tool("build Img --wait -q").status);
        const ToolRun c = tool("check Img");
        EXPECT_EQ(0, c.status) << c.out << c.err;
        EXPECT_EQ(std::string::npos, (c.out + c.err).find("SHA256SUMS")) << c.out << c.err;
        EXPECT_FALSE(exists(profile_dir() + "/Img/SHA256SUMS")) << "nothing in the staging tree";
        EXPECT_NE(std::string::npos, listing(image).find("/SHA256SUMS"));
        EXPECT_EQ(0, tool("verify Img").status);
    }
}

// genisoimage sees, of the volumes, only the folders its snapshot's files are in
// (and its work folder): a sibling folder of a source is not there at all.
TEST_F(Snapshot, GenisoimageSeesOnlyTheFoldersOfItsSources) {
    make_dirs(vol + "/private");
    write_file(vol + "/private/secret.txt", "secret");
    saved_profile("Img");
    fake_command("genisoimage",
                 "case \"$*\" in *-print-size*) ;; *) ls -a /mnt/HD/HD_a2 >&2;; esac\n"
                 "exec /usr/bin/genisoimage \"$@\"\n",
                 getenv("PATH"));
    ASSERT_EQ(0, tool("build Img --wait -q", "PATH=/tmp/fakebin:$PATH").status);
    const std::string log = read_file(profile_dir() + "/Img.tmp/imgpercentage");
    EXPECT_NE(std::string::npos, log.find("Photos\n")) << log;
    EXPECT_NE(std::string::npos, log.find(".systemfile\n")) << log; // the work folder's way
    EXPECT_EQ(std::string::npos, log.find("private")) << log;
    EXPECT_EQ(std::string::npos, log.find("out dir")) << log;
}

// An image for another volume is written once, straight into its destination:
// the profile's volume needs no room for it, and nothing is left beside it.
TEST_F(Snapshot, ABuildIntoAnotherVolumeNeedsRoomThereOnly) {
    volume("HD_b2", 5 * 1000 * 1000); // room for a DVD, as set --dest asks
    make_dirs("/mnt/HD/HD_b2/out");
    write_file(vol + "/Photos/big.bin", std::string(12 << 20, 'b'));
    saved_profile("Img");
    ASSERT_EQ(0, tool("set Img --dest /mnt/HD/HD_b2/out").status);
    // The profile's volume keeps about 2 MiB free, far less than the image.
    const long used_kib = std::stol(sh("df -k --output=used " + vol + " | tail -n 1"));
    sh("mount -o remount,size=" + std::to_string(used_kib + 2048) + "k " + vol);
    const ToolRun b = tool("build Img --wait");
    EXPECT_EQ(0, b.status) << b.out << b.err;
    struct stat st;
    ASSERT_EQ(0, stat("/mnt/HD/HD_b2/out/Img.iso", &st));
    EXPECT_GT(st.st_size, 12 << 20);
    EXPECT_EQ(std::vector<std::string>{"Img.iso"}, list_dir("/mnt/HD/HD_b2/out"));
    EXPECT_EQ(0, tool("verify Img --content").status);
}

} // namespace
