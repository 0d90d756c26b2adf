// SPDX-License-Identifier: MIT
// The isoprofile tool end to end, run as a program in the sandbox.
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;

namespace {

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
        ToolRun r;
        r.out = sh(env + " " + ISOPROFILE_CLI + " " + args + " 2>/tmp/stderr", &r.status);
        r.err = read_file("/tmp/stderr");
        return r;
    }
    std::string profile_dir() {
        std::vector<std::string> d = list_dir(vol + "/.systemfile/isodata");
        return d.size() == 1 ? vol + "/.systemfile/isodata/" + d[0] : "";
    }
    const std::string vol = "/mnt/HD/HD_a2";
};

TEST_F(Cli, AProfileFromCreationToVerifiedImage) {
    ToolRun r = tool("create Holiday --dest " + quote(vol + "/out dir") + " --size cd --no-udf");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Holiday(")) << r.out;
    const std::string dir = profile_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(0, tool("add Holiday " + quote(vol + "/Photos")).status);
    EXPECT_EQ("Photos/sub/caf\xc3\xa9.txt -> " + vol + "/Photos/sub/caf\xc3\xa9.txt",
              tree(dir + "/Holiday").back());
    EXPECT_EQ(0, tool("save Holiday").status);
    EXPECT_TRUE(exists(dir + "/Holiday.tar"));
    r = tool("check Holiday");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("nothing to report\n", r.out);
    r = tool("estimate Holiday");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(" kB), free ")) << r.out;
    r = tool("build Holiday --wait");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("100%", r.out.substr(r.out.size() - 5, 4)) << r.out;
    EXPECT_TRUE(exists(vol + "/out dir/Holiday.iso"));
    r = tool("verify Holiday");
    EXPECT_EQ(0, r.status) << r.out;
    r = tool("status Holiday");
    EXPECT_NE(std::string::npos, r.out.find("\tbuilt\t100%")) << r.out;
    r = tool("list");
    EXPECT_EQ(0u, r.out.find("NAME ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("built   cd    /mnt/HD/HD_a2/out dir")) << r.out;
    r = tool("list --json");
    EXPECT_NE(std::string::npos, r.out.find("\"sizeClass\": \"cd\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"destination\": \"/mnt/HD/HD_a2/out dir\"")) << r.out;
    EXPECT_EQ(0, tool("revert Holiday").status);
    EXPECT_TRUE(exists(dir + "/Holiday/Photos/a b.jpg"));
    EXPECT_EQ(0, tool("clean Holiday").status);
    EXPECT_FALSE(exists(dir + "/Holiday.tmp"));
    r = tool("copy Holiday Trip --dest " + quote(vol + "/out dir"));
    EXPECT_EQ(0, r.status) << r.err;
    r = tool("refresh");
    EXPECT_EQ("0 unsaved profile(s) removed, 2 kept\n", r.out);
    EXPECT_EQ(0, tool("delete Trip").status);
    EXPECT_EQ(1u, list_dir(vol + "/.systemfile/isodata").size());
    EXPECT_EQ(0, tool("delete --all").status);
    EXPECT_TRUE(list_dir(vol + "/.systemfile/isodata").empty());
    EXPECT_TRUE(exists(vol + "/out dir/Holiday.iso")); // images stay
}

TEST_F(Cli, CountAndSize) {
    ToolRun r = tool("count " + quote(vol + "/Photos"));
    EXPECT_EQ("4\n", r.out);
    write_file("/tmp/f", std::string(4096, 'x'));
    EXPECT_EQ("4\n", tool("size /tmp/f").out);
    EXPECT_EQ(8, tool("size /tmp/none").status);
}

TEST_F(Cli, FailuresSayWhatWentWrong) {
    struct Case {
        std::string args, message;
        int status;
    } cases[] = {
        {"save Nobody", "no profile named \"Nobody\"", 3},
        {"create X --dest /mnt/HD/HD_a2/none",
         "destination folder /mnt/HD/HD_a2/none does not exist", 4},
        {"create X --dest /mnt/HD/HD_a2 --size dvd-dl",
         "not enough free space on /mnt/HD/HD_a2: ", 5},
        {"create a/b --dest /mnt/HD/HD_a2", "cannot create a profile named \"a/b\"", 4},
        {"build", "", 2},
        {"create X --dest /mnt/HD/HD_a2 --charset '-jcharset -log-file'",
         "not a character set genisoimage knows", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = tool(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    EXPECT_NE(
        std::string::npos,
        tool("create X --dest /mnt/HD/HD_a2 --size dvd-dl").err.find("GB free, 8.5 GB needed"));
    // A build already running, then a failed build.
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir")).status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    std::string conf = profile_dir() + "/isoimgconf.xml";
    sh("sed -i 's|<creatIsoImgstatus>0<|<creatIsoImgstatus>1<|' " + quote(conf));
    sh("sh -c 'sleep 600; :' genisoimage-" + quote(profile_dir() + "/Img.tmp/Img.iso") +
       " >/dev/null 2>&1 &");
    ASSERT_TRUE(wait_until(
        [&] { return LIB_Check_ISO_Process_Exist((profile_dir() + "/").c_str()) == 1; }));
    ToolRun r = tool("build Img");
    EXPECT_EQ(6, r.status);
    EXPECT_NE(std::string::npos, r.err.find("is already running")) << r.err;
    sh("pkill -f 'sleep 600'; true");
    ASSERT_TRUE(wait_until(
        [&] { return LIB_Check_ISO_Process_Exist((profile_dir() + "/").c_str()) == 0; }));
    // An option genisoimage refuses at run time.
    sh("sed -i 's|<creatIsoImgstatus>1<|<creatIsoImgstatus>0<|' " + quote(conf));
    fake_command("genisoimage",
                 "case \"$*\" in *-print-size*) echo 10;; *) echo no >&2; exit 3;; esac\n");
    r = tool("build Img --wait", "PATH=/tmp/fakebin:$PATH");
    EXPECT_EQ(7, r.status);
    EXPECT_NE(std::string::npos, r.err.find("build failed: Create iso image last status : 3"))
        << r.err;
    // Options no field may hold: refused before anything runs.
    sh("sed -i 's|<udf>-udf<|<udf>-o /x<|' " + quote(conf));
    r = tool("build Img --wait");
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("options")) << r.err;
    sh("sed -i 's|<udf>-o /x<|<udf>-udf<|' " + quote(conf));
    r = tool("build Img");
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("has no staging tree")) << r.err;
}

TEST_F(Cli, CheckFindsWhatGenisoimageWouldLose) {
    ASSERT_EQ(
        0,
        tool("create Img --dest " + quote(vol + "/out dir") + " --no-allow-limited-size").status);
    const std::string staging = profile_dir() + "/Img";
    write_file(vol + "/gone", "x");
    ASSERT_EQ(0, symlink((vol + "/gone").c_str(), (staging + "/gone").c_str()));
    unlink((vol + "/gone").c_str());
    int fd = open((vol + "/huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(0, ftruncate(fd, 4LL << 30));
    close(fd);
    ASSERT_EQ(0, symlink((vol + "/huge").c_str(), (staging + "/huge").c_str()));
    const std::string long_a = std::string(110, 'n') + "a", long_b = std::string(110, 'n') + "b";
    write_file(staging + "/" + long_a, "");
    write_file(staging + "/" + long_b, "");
    write_file(staging + "/bad\xff.txt", "");
    ToolRun r = tool("check Img");
    EXPECT_EQ(9, r.status);
    for (const char *want :
         {"error: gone: source /mnt/HD/HD_a2/gone is gone",
          "error: huge: 4 GiB or more; genisoimage refuses it",
          "warning: bad\xff.txt: name is not valid UTF-8", "characters Joliet keeps; it is cut",
          "error: names collide once cut to 103"})
        EXPECT_NE(std::string::npos, r.out.find(want)) << want << "\n" << r.out;
}

TEST_F(Cli, ASourceGoneBeforeTheBuildIsRefusedAndVerifyFindsAChangedSelection) {
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir")).status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ASSERT_EQ(0, tool("save Img").status);
    // genisoimage would skip it and exit 0: the launch refuses instead.
    const std::string gone = vol + "/Photos/a b.jpg", content = read_file(gone);
    unlink(gone.c_str());
    ToolRun r = tool("build Img --wait");
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("run: isoprofile check")) << r.err;
    write_file(gone, content);
    ASSERT_EQ(0, tool("revert Img").status);
    ASSERT_EQ(0, tool("build Img --wait").status);
    EXPECT_EQ(0, tool("verify Img").status);
    // The saved selection grows after the build: the image lacks the new file.
    write_file(vol + "/Photos/new.jpg", "new");
    ASSERT_EQ(0, tool("revert Img").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ASSERT_EQ(0, tool("save Img").status);
    r = tool("verify Img");
    EXPECT_EQ(10, r.status);
    EXPECT_NE(std::string::npos, r.out.find("/Photos/new.jpg: missing from the image")) << r.out;
}

// A selection that could not be mirrored whole is said to be incomplete.
TEST_F(Cli, AddOnAFullVolumeFails) {
    Volume &small = volume("HD_b2", 1024);
    umount2(small.path().c_str(), MNT_DETACH);
    // Room for a CD by size, but for 40 entries only.
    ASSERT_EQ(0, mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=700m,nr_inodes=40"));
    make_dirs(small / "out");
    ToolRun created = tool("create Img --dest " + quote(small / "out") + " --size cd");
    ASSERT_EQ(0, created.status) << created.err;
    make_dirs(vol + "/many");
    for (int i = 0; i < 100; ++i)
        write_file(vol + "/many/f" + std::to_string(i), "x");
    ToolRun r = tool("add Img " + quote(vol + "/many"));
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the selection is incomplete")) << r.err;
    r = tool("add Img /etc");
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("only folders and files on the data volumes")) << r.err;
}

TEST_F(Cli, HelpOnEverySubcommand) {
    for (const char *sub :
         {"create", "add", "save", "revert", "copy", "estimate", "build", "status", "clean", "list",
          "refresh", "delete", "count", "size", "check", "verify"}) {
        SCOPED_TRACE(sub);
        ToolRun r = tool(std::string(sub) + " --help");
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find("Usage")) << r.out;
    }
}

} // namespace
