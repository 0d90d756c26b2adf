// SPDX-License-Identifier: MIT
// The isoprofile tool end to end, run as a program in the sandbox.
#include "cli_fixture.hpp"
#include "support/tree_gen.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;

namespace {

TEST_F(Cli, AProfileFromCreationToVerifiedImage) {
    ToolRun r = tool("create Holiday --dest " + quote(vol + "/out dir") +
                     " --size cd --no-udf --no-allow-limited-size");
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
    EXPECT_NE(std::string::npos, r.out.find(" KiB, free ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("; a cd holds 619.9 MiB")) << r.out;
    r = tool("build Holiday --wait");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("100%\n", r.out.substr(r.out.size() - 5)) << r.out;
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
    // The copy holds the selection, saved at once: kept without a word.
    EXPECT_EQ("0 abandoned profile(s) removed, 2 kept\n", r.out);
    EXPECT_EQ(0, tool("delete Trip").status);
    EXPECT_EQ(1u, list_dir(vol + "/.systemfile/isodata").size());
    EXPECT_EQ(0, tool("delete --all --yes").status);
    EXPECT_TRUE(list_dir(vol + "/.systemfile/isodata").empty());
    EXPECT_TRUE(exists(vol + "/out dir/Holiday.iso")); // images stay
}

TEST_F(Cli, CountAndSize) {
    ToolRun r = tool("count " + quote(vol + "/Photos"));
    EXPECT_EQ("4\n", r.out);
    write_file("/tmp/f", std::string(4096, 'x'));
    EXPECT_EQ("4 KiB\n", tool("size /tmp/f").out);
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
        {"create a/b --dest /mnt/HD/HD_a2", "\"a/b\" cannot name an image", 2},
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
        tool("create X --dest /mnt/HD/HD_a2 --size dvd-dl").err.find("GiB free, 7.9 GiB needed"));
    // A build already running, then a failed build.
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir")).status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ASSERT_EQ(0, tool("save Img").status);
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
    EXPECT_NE(std::string::npos, r.err.find("build failed: genisoimage said (status 3):\n  no\n"))
        << r.err;
    // A build that left out files is not a plain success: the files are named.
    fake_command("genisoimage",
                 "echo 'genisoimage: Permission denied. File /mnt/HD/HD_a2/Photos/x is not "
                 "readable - ignoring' >&2\nexec /usr/bin/genisoimage \"$@\"\n");
    ASSERT_EQ(0, tool("revert Img").status);
    r = tool("build Img --wait", "PATH=/tmp/fakebin:$PATH");
    EXPECT_EQ(12, r.status);
    EXPECT_NE(std::string::npos, r.err.find("was built without files genisoimage could not read"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("File /mnt/HD/HD_a2/Photos/x is not readable"))
        << r.err;
    // Options no field may hold: refused before anything runs.
    sh("sed -i 's|<udf>-udf<|<udf>-o /x<|' " + quote(conf));
    r = tool("build Img --wait");
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("options")) << r.err;
    sh("sed -i 's|<udf>-o /x<|<udf>-udf<|' " + quote(conf));
    // The destination swapped for a link off the volumes: refused, in the tool's words;
    // a folder named as the image: a failed build that says why.
    const std::string out = vol + "/out dir";
    sh("mkdir -p /tmp/elsewhere && mv " + quote(out) + " " + quote(out + ".real") +
       " && ln -s /tmp/elsewhere " + quote(out));
    r = tool("build Img --wait");
    EXPECT_EQ(4, r.status);
    EXPECT_NE(std::string::npos, r.err.find("is not a folder on a mounted volume")) << r.err;
    sh("rm " + quote(out) + " && mv " + quote(out + ".real") + " " + quote(out) + " && rm " +
       quote(out + "/Img.iso") + " && mkdir " + quote(out + "/Img.iso"));
    r = tool("build Img --wait");
    EXPECT_EQ(7, r.status);
    EXPECT_NE(std::string::npos, r.err.find("a folder named Img.iso is in the destination"))
        << r.err;
    EXPECT_TRUE(list_dir("/tmp/elsewhere").empty());
    rmdir((out + "/Img.iso").c_str());
    sh("rm -rf " + quote(profile_dir() + "/Img"));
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
    for (const char *want : {"error: gone: source /mnt/HD/HD_a2/gone is gone",
                             "error: huge: 4 GiB or more; genisoimage refuses it",
                             "error: bad\\xFF.txt: name is not valid UTF-8; genisoimage refuses it",
                             "characters Joliet keeps; Joliet and UDF readers see it cut",
                             "error: names collide as Joliet and UDF write them"})
        EXPECT_NE(std::string::npos, r.out.find(want)) << want << "\n" << r.out;
}

// What Joliet and UDF readers lose, a source changed since it was selected, a
// profile that would hold links only, an image larger than its disc: each named
// before the build, also as JSON.
TEST_F(Cli, CheckNamesWhatEachReaderWouldMiss) {
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    make_dirs(vol + "/odd");
    write_file(vol + "/odd/a*b", "1");
    write_file(vol + "/odd/a?b", "2");
    write_file(vol + "/odd/" + std::string(100, 'x') + ".jpeg", "3");
    write_file(vol + "/odd/\xf0\x9f\x98\x80", "4"); // genisoimage aborts on this one
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/odd")).status);
    write_file(vol + "/odd/a*b", "changed");
    set_mtime(vol + "/odd/a*b", time(nullptr) + 5); // later than the link made by add
    ToolRun r = tool("check Img");
    EXPECT_EQ(9, r.status);
    for (const char *want :
         {"error: Joliet and UDF readers see one name \"a_b\" for odd/a*b, odd/a?b",
          "error: odd/a*b: source /mnt/HD/HD_a2/odd/a*b changed since it was selected",
          "without its extension .jpeg",
          "error: odd/\xf0\x9f\x98\x80: genisoimage cannot write this name for Joliet readers",
          "mend it in the image: isoprofile rename "})
        EXPECT_NE(std::string::npos, r.out.find(want)) << want << "\n" << r.out;
    // The names' trial build leaves nothing behind in the profile.
    for (const std::string &e : list_dir(profile_dir())) {
        EXPECT_NE(0u, e.find(".check.")) << e;
        EXPECT_NE(0u, e.find(".probe.")) << e;
    }
    r = tool("check Img --json");
    EXPECT_EQ(9, r.status);
    EXPECT_NE(std::string::npos, r.out.find("\"severity\": \"error\"")) << r.out;
    // Links not followed; a 5 GiB file on a DVD profile.
    ASSERT_EQ(
        0, tool("create Links --dest " + quote(vol + "/out dir") + " --no-follow-links -q").status);
    ASSERT_EQ(0, tool("add Links " + quote(vol + "/Photos")).status);
    EXPECT_NE(std::string::npos,
              tool("check Links").out.find("error: the profile does not follow links"));
    std::string deep = vol + "/deep";
    for (int i = 0; i < 9; ++i)
        deep += "/d" + std::to_string(i);
    make_dirs(deep);
    write_file(deep + "/f", "f");
    ASSERT_EQ(0,
              tool("create Deep --dest " + quote(vol + "/out dir") + " --no-rock-ridge -q").status);
    ASSERT_EQ(0, tool("add Deep " + quote(vol + "/deep")).status);
    EXPECT_NE(std::string::npos, tool("check Deep")
                                     .out.find("warning: folders deeper than 8 levels, and no Rock "
                                               "Ridge"));
    ASSERT_EQ(0, tool("create Big --dest " + quote(vol + "/out dir") + " -q").status);
    int fd = open((vol + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(0, ftruncate(fd, 5LL << 30));
    close(fd);
    ASSERT_EQ(0, tool("add Big " + quote(vol + "/big")).status);
    r = tool("check Big");
    EXPECT_EQ(9, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("error: the image (5.0 GiB) is larger than the profile's disc size "
                         "class (dvd, 4.4 GiB)"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Rock Ridge readers see its size modulo 4 GiB"))
        << r.out;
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
    // The saved selection grows after the build: the image is still what its build
    // took, and the next build holds the new file.
    write_file(vol + "/Photos/new.jpg", "new");
    ASSERT_EQ(0, tool("revert Img").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ASSERT_EQ(0, tool("save Img").status);
    r = tool("verify Img");
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_EQ(0, tool("build Img --wait -q").status);
    EXPECT_NE(std::string::npos,
              sh("isoinfo -R -f -i " + quote(vol + "/out dir/Img.iso")).find("/Photos/new.jpg"));
    // An image whose build kept no record (an earlier version's) is compared with
    // the saved selection.
    sh("rm -rf " + quote(profile_dir() + "/Img.built") + " " +
       quote(profile_dir() + "/Img.built-list"));
    ASSERT_EQ(0, tool("remove Img Photos/new.jpg").status);
    ASSERT_EQ(0, tool("save Img").status);
    r = tool("verify Img");
    EXPECT_EQ(10, r.status);
    EXPECT_NE(std::string::npos, r.out.find("/Photos/new.jpg: in the image but not selected"))
        << r.out;
}

// A link restored from the archive keeps whole seconds only: a source written in
// the same second, before it was selected, has not changed since.
TEST_F(Cli, ARestoredSelectionIsNotTakenForAChangedOne) {
    saved_profile("Img");
    const std::string link = profile_dir() + "/Img/Photos/a b.jpg",
                      source = vol + "/Photos/a b.jpg";
    const struct timespec link_time[2] = {{1700000000, 600000000}, {1700000000, 600000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, link.c_str(), link_time, AT_SYMLINK_NOFOLLOW));
    const struct timespec source_time[2] = {{1700000000, 300000000}, {1700000000, 300000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, source.c_str(), source_time, 0));
    ASSERT_EQ(0, tool("save Img").status);
    ASSERT_EQ(0, tool("revert Img").status);
    ToolRun r = tool("check Img");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("changed since")) << r.out;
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
    EXPECT_NE(std::string::npos, r.err.find("only folders and files on the mounted data volumes"))
        << r.err;
}

TEST_F(Cli, HelpOnEverySubcommand) {
    for (const char *sub : {"create",  "add",    "show",     "remove", "rename", "set",   "save",
                            "revert",  "copy",   "estimate", "build",  "status", "clean", "list",
                            "refresh", "delete", "count",    "size",   "check",  "verify"}) {
        SCOPED_TRACE(sub);
        ToolRun r = tool(std::string(sub) + " --help");
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find("Usage")) << r.out;
    }
}

// The selection seen and shaped: show lists it with the names each view gives,
// remove and rename change the image only and stay unsaved until save, set
// checks as create does; the built image holds the renamed entry.
TEST_F(Cli, ShowRemoveRenameAndSet) {
    saved_profile("Img");
    write_file(vol + "/Photos/a:b.txt", "12345");
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ToolRun r = tool("show Img");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Photos/  11 B, 3 file(s)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  a:b.txt  5 B  [ISO 9660: \"A_B.TXT\"; Joliet: "
                                            "\"a_b.txt\"; UDF: \"a_b.txt\"]\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("total: 3 file(s), 2 folder(s), 11 B\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("image: ")) << r.out;
    r = tool("show Img Photos/sub --json");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"path\": \"Photos/sub/caf\xc3\xa9.txt\"")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("a b.jpg")) << r.out;
    EXPECT_EQ(8, tool("show Img Photos/none").status);

    EXPECT_EQ(0, tool("remove Img Photos/sub").status);
    EXPECT_TRUE(exists(vol + "/Photos/sub/caf\xc3\xa9.txt")); // the source stays
    EXPECT_EQ(0, tool("rename Img " + quote("Photos/a b.jpg") + " renamed.jpg").status);
    EXPECT_TRUE(exists(vol + "/Photos/a b.jpg"));
    r = tool("show Img");
    EXPECT_NE(std::string::npos, r.out.find("  renamed.jpg  4 B")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("sub/")) << r.out;
    EXPECT_EQ(8, tool("rename Img Photos/gone x").status);
    EXPECT_EQ(2, tool("rename Img Photos/renamed.jpg a/b").status);
    EXPECT_EQ(1, tool("rename Img Photos/renamed.jpg a:b.txt").status); // taken
    EXPECT_EQ(2, tool("remove Img ../x").status);
    // Unsaved until saved: revert brings the entries back.
    EXPECT_EQ(0, tool("revert Img").status);
    EXPECT_TRUE(tool("show Img").out.find("caf\xc3\xa9.txt") != std::string::npos);
    EXPECT_EQ(0, tool("rename Img " + quote("Photos/a b.jpg") + " renamed.jpg").status);

    r = tool("set Img --size cd --no-udf");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, tool("show Img").out.find(" of a cd ")) << tool("show Img").out;
    EXPECT_EQ(4, tool("set Img --dest /etc").status);
    EXPECT_EQ(2, tool("set Img --charset nonesuch").status);
    EXPECT_EQ(5, tool("set Img --size dvd-dl").status); // the volume cannot hold it
    EXPECT_NE(std::string::npos, tool("list").out.find(" cd ")) << tool("list").out;
    EXPECT_EQ(0, tool("save Img").status);
    r = tool("build Img --wait");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, tool("verify Img").status);
    const std::string listing = sh("isoinfo -R -l -i " + quote(vol + "/out dir/Img.iso"));
    EXPECT_NE(std::string::npos, listing.find("renamed.jpg")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("a b.jpg")) << listing;
}

// The long options a help text lists under "Options:", and the subcommands under
// "Subcommands:", in order.
std::vector<std::string> help_words(const std::string &help, const std::string &section) {
    std::vector<std::string> words;
    const size_t at = help.find(section + ":\n");
    if (at == std::string::npos) return words;
    std::istringstream lines(help.substr(at + section.size() + 2));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::istringstream first(line);
        std::string word;
        first >> word;
        if (section == "Subcommands") {
            words.push_back(word);
            continue;
        }
        const size_t dash = word.find("--");
        if (dash != std::string::npos) words.push_back(word.substr(dash));
    }
    std::sort(words.begin(), words.end());
    return words;
}

// What the bash completion offers after "isoprofile WORDS" with cur typed.
std::vector<std::string> completion(const std::string &words, const std::string &cur) {
    const std::string script = ". " + quote(ISOPROFILE_COMPLETION) + "; COMP_WORDS=(isoprofile " +
                               words + " " + quote(cur) +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _isoprofile;"
                               " printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::istringstream out(sh("bash -c " + quote(script)));
    std::vector<std::string> offered;
    for (std::string w; std::getline(out, w);)
        if (!w.empty() && (cur.empty() || w.rfind("--", 0) == 0)) offered.push_back(w);
    std::sort(offered.begin(), offered.end());
    return offered;
}

// The bash completion offers the subcommands and options the tool has, no more.
TEST_F(Cli, TheCompletionKnowsEveryCommandAndOption) {
    const std::string help = tool("--help").out;
    std::vector<std::string> commands = help_words(help, "Subcommands");
    ASSERT_FALSE(commands.empty()) << help;
    std::vector<std::string> top = commands;
    for (const std::string &o : help_words(help, "Options"))
        top.push_back(o);
    top.push_back("-q");
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, completion("", ""));
    for (const std::string &c : commands) {
        if (c == "help") continue; // completes subcommand names
        SCOPED_TRACE(c);
        EXPECT_EQ(help_words(tool(c + " --help").out, "Options"), completion(c, "--"));
    }
}

// Commands whose work did not happen exit non-zero and say why.
TEST_F(Cli, NothingDoneIsNeverSuccess) {
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    const std::string isodata = vol + "/.systemfile/isodata";
    ToolRun r = tool("delete Img --all");
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("a profile or --all, not both")) << r.err;
    r = tool("delete --all"); // no terminal to ask on
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("needs --yes")) << r.err;
    EXPECT_EQ(1u, list_dir(isodata).size());
    // A user who may read the profiles but not change them.
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    r = tool("add Img " + quote(vol + "/Photos"), nobody);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no permission to change Img(")) << r.err;
    r = tool("save Img", nobody);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the selection could not be saved")) << r.err;
    r = tool("delete Img", nobody);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("was not deleted: no permission")) << r.err;
    EXPECT_EQ(1u, list_dir(isodata).size());
    // A dry run that fails gives no estimate, and says what genisoimage said in
    // that one run (a second run would say otherwise).
    fake_command("genisoimage", "echo run >>/tmp/dry-runs\n"
                                "echo \"genisoimage: Invalid node - run $(wc -l </tmp/dry-runs)\" "
                                ">&2; exit 1\n");
    r = tool("estimate Img", "PATH=/tmp/fakebin:$PATH");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("cannot be estimated: genisoimage: Invalid node - run 1"))
        << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("run\n", read_file("/tmp/dry-runs"));
    // One that succeeds: its figure from the first line (sectors of 2048 bytes, in
    // kilobytes, truncated), whatever it says on its standard error.
    unlink("/tmp/dry-runs");
    fake_command("genisoimage", "echo run >>/tmp/dry-runs\n"
                                "echo 'genisoimage: Warning: a note' >&2; echo 1001\n");
    r = tool("estimate Img --json", "PATH=/tmp/fakebin:$PATH");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"imageBytes\": 2050000")) << r.out;
    EXPECT_EQ("run\n", read_file("/tmp/dry-runs"));
}

// status reads and reports; only a build in progress is polled.
TEST_F(Cli, StatusChangesNothing) {
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    const std::string conf = profile_dir() + "/isoimgconf.xml";
    ToolRun r = tool("status Img");
    EXPECT_NE(std::string::npos, r.out.find("\tnew\t-\n")) << r.out;
    EXPECT_NE(std::string::npos, read_file(conf).find("<creatIsoImgstatus>0<"));
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ASSERT_EQ(0, tool("save Img").status);
    ASSERT_EQ(0, tool("build Img --wait -q").status);
    ASSERT_EQ(0, tool("clean Img").status);
    r = tool("status Img");
    EXPECT_NE(std::string::npos, r.out.find("\tbuilt\t100%")) << r.out;
    r = tool("status Img --json");
    EXPECT_NE(std::string::npos, r.out.find("\"status\": \"built\"")) << r.out;
}

// Paths are taken from where the tool was started; a destination must be a
// folder on a data volume.
TEST_F(Cli, PathsAndDestinations) {
    make_dirs(vol + "/A");
    make_dirs(vol + "/B");
    write_file(vol + "/A/a", "a");
    write_file(vol + "/B/b", "b");
    const std::string here = "cd " + quote(vol) + " &&";
    ASSERT_EQ(0, tool("create Img --dest 'out dir' -q", here).status);
    EXPECT_EQ(0, tool("add Img A B", here).status);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), list_dir(profile_dir() + "/Img"));
    EXPECT_NE(std::string::npos,
              read_file(profile_dir() + "/isoimgconf.xml").find(vol + "/out dir<"));
    // The library's rules: a mounted volume, a text the configuration can hold.
    make_dirs("/mnt/HD/HD_b9");
    make_dirs(vol + "/a\001b");
    make_dirs(vol + "/over\300\257long");
    struct Case {
        std::string dest, message;
    } cases[] = {
        {"/tmp", "is not on a mounted data volume"},
        {quote(vol + "/A/a"), "is not a folder"},
        {"../../..", "is not on a mounted data volume"},
        {"none", "does not exist"},
        {"/mnt/HD/HD_b9", "is not on a mounted data volume"},
        {quote(vol + "/a\001b"), "holds control characters"},
        {quote(vol + "/over\300\257long"), "is not valid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dest);
        ToolRun r = tool("create X --dest " + c.dest, here);
        EXPECT_EQ(4, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    EXPECT_EQ(1u, list_dir(vol + "/.systemfile/isodata").size());
}

// Errors name the cause and the next command; no raw message of a command the
// library runs reaches the user.
TEST_F(Cli, MessagesSayWhatToDo) {
    struct Case {
        std::string args;
        int status;
        std::string out, err;
    } cases[] = {
        {"biuld X", 2, "", "isoprofile: no subcommand \"biuld\"; did you mean build?"},
        {"--version", 0, "isoprofile 1.0.0 (libisoprofile 1.0.0)\n", ""},
        {"help build", 0, "Usage: isoprofile build [OPTIONS] PROFILE", ""},
        {"help", 0, "Subcommands:\n  create ", ""},
        {"help nothing", 2, "", "no subcommand nothing"},
        {"", 2, "", "isoprofile: A subcommand is required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = tool(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // Two profiles of one name: both named, with their ids.
    // The second creation in the same second takes the next free one.
    ASSERT_EQ(0, tool("create Same --dest " + quote(vol + "/out dir") + " -q").status);
    ToolRun r = tool("create Same --dest " + quote(vol + "/out dir"));
    ASSERT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("also makes an image named Same.iso in the same folder"))
        << r.err;
    r = tool("status Same");
    EXPECT_EQ(11, r.status);
    for (const std::string &d : list_dir(vol + "/.systemfile/isodata"))
        EXPECT_NE(std::string::npos, r.err.find(d.substr(13))) << r.err;
    // A volume without profiles is no error, and says nothing.
    volume("HD_b2");
    r = tool("list");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // The refresh names what it removed and what it kept, and why.
    sh("touch -d '-1 hour' " + quote(vol) + "/.systemfile/isodata/*_* " + quote(vol) +
       "/.systemfile/isodata/*/Same");
    ASSERT_EQ(0, tool("create Young --dest " + quote(vol + "/out dir") + " -q").status);
    r = tool("refresh");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("removed Same(")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("kept Young(")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("changed in the last 10 minutes")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2 abandoned profile(s) removed, 1 kept")) << r.out;
    EXPECT_EQ("", r.err);
}

// JSON where it is asked for, nothing but errors with -q, a copy with its
// source's options, warnings before a build replaces an image.
TEST_F(Cli, JsonQuietCopyAndWarnings) {
    ToolRun r = tool("create Img --dest " + quote(vol + "/out dir") + " --size cd --no-udf --json");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"sizeClass\": \"cd\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"destination\": \"" + vol + "/out dir\""));
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/Photos")).status);
    ASSERT_EQ(0, tool("save Img").status);
    r = tool("estimate Img --json");
    EXPECT_NE(std::string::npos, r.out.find("\"imageBytes\": ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"sizeClassBytes\": 650000000")) << r.out;
    r = tool("-q build Img --wait");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    r = tool("copy Img Copy -q");
    ASSERT_EQ(0, r.status) << r.err;
    r = tool("list --json");
    EXPECT_EQ(std::string::npos, r.out.find("\"sizeClass\": \"dvd\"")) << r.out;
    EXPECT_EQ(std::string::npos,
              sh("cat " + quote(vol) + "/.systemfile/isodata/*/isoimgconf.xml").find("-udf"));
    ASSERT_EQ(0, tool("revert Img").status);
    r = tool("build Img");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("warning: the build replaces " + vol + "/out dir/Img.iso"))
        << r.err;
}

// A real terminal: the bar sized to it, Ctrl-C that stops following and says how
// to follow again, and status --wait that follows the build to its end.
TEST_F(Cli, ATerminalSession) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const FakeCommands fakes;
    gated_genisoimage(fakes.path());
    // Whatever way the test ends, the terminal goes with it (and the gated build
    // with the fakes).
    struct Cleanup {
        ~Cleanup() { sh("tmux -L cli kill-server 2>/dev/null; true"); }
    } cleanup;
    // -J joins the lines the terminal wrapped (a long command line under qemu).
    auto screen = [] { return sh("tmux -L cli capture-pane -p -J -t t"); };
    sh("tmux -L cli new-session -d -s t -x 90 -y 12 " +
       quote(std::string(ISOPROFILE_CLI) + " build Img --wait; echo EXIT=$?; exec sh"));
    ASSERT_TRUE(wait_until([&] { return screen().find("%  ") != std::string::npos; })) << screen();
    std::string bar = screen();
    bar = bar.substr(bar.find('['));
    bar = bar.substr(0, bar.find('\n'));
    EXPECT_GE(bar.size(), 80u) << bar; // the terminal's width, less one
    EXPECT_LE(bar.size(), 89u) << bar;
    sh("tmux -L cli send-keys -t t C-c");
    ASSERT_TRUE(wait_until([&] { return screen().find("EXIT=130") != std::string::npos; }))
        << screen();
    EXPECT_NE(std::string::npos, screen().find("goes on in the background")) << screen();
    EXPECT_NE(std::string::npos, tool("status Img").out.find("\tbuilding\t")) << screen();
    sh("tmux -L cli send-keys -t t " +
       quote(std::string(ISOPROFILE_CLI) + " status Img --wait; echo DONE=$?") + " Enter");
    ASSERT_TRUE(wait_until([&] {
        const std::string s = screen();
        return s.find("status Img --wait") != std::string::npos &&
               s.rfind('[') > s.find("status Img --wait");
    })) << screen();
    write_file("/tmp/fakebin/go", "");
    ASSERT_TRUE(wait_until([&] { return screen().find("DONE=0") != std::string::npos; },
                           std::chrono::seconds(60)))
        << screen();
    EXPECT_NE(std::string::npos, screen().find("built " + vol + "/out dir/Img.iso (")) << screen();
}

// build --wait on a build already running follows it; and a wait never outlives
// its profile.
TEST_F(Cli, WaitingFollowsARunningBuildAndEndsWithItsProfile) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const std::string path = getenv("PATH");
    gated_genisoimage(path);
    ASSERT_EQ(0, tool("build Img -q").status);
    sh("(" + std::string(ISOPROFILE_CLI) +
       " build Img --wait 2>/tmp/second.err; echo $? >/tmp/second.rc) >/dev/null 2>&1 &");
    ASSERT_TRUE(wait_until([] {
        return read_file("/tmp/second.err").find("following it") != std::string::npos;
    })) << read_file("/tmp/second.err");
    write_file("/tmp/fakebin/go", "");
    ASSERT_TRUE(
        wait_until([] { return exists("/tmp/second.rc") && !read_file("/tmp/second.rc").empty(); },
                   std::chrono::seconds(60)));
    EXPECT_EQ("0\n", read_file("/tmp/second.rc")) << read_file("/tmp/second.err");
    // A wait whose profile is deleted under it stops, with the reason.
    unlink("/tmp/fakebin/go");
    ASSERT_EQ(0, tool("revert Img").status);
    sh("(" + std::string(ISOPROFILE_CLI) +
       " build Img --wait 2>/tmp/third.err; echo $? >/tmp/third.rc) >/dev/null 2>&1 &");
    ASSERT_TRUE(
        wait_until([&] { return tool("status Img").out.find("building") != std::string::npos; }));
    ASSERT_EQ(0, tool("delete Img --yes").status);
    ASSERT_TRUE(
        wait_until([] { return exists("/tmp/third.rc") && !read_file("/tmp/third.rc").empty(); }));
    // The deletion stops the build first: the wait sees the stop, or the profile gone.
    const std::string third = read_file("/tmp/third.rc"), why = read_file("/tmp/third.err");
    EXPECT_TRUE(third == "8\n" || third == "16\n") << third;
    EXPECT_TRUE(why.find("cannot be read") != std::string::npos ||
                why.find("was stopped") != std::string::npos)
        << why;
    write_file("/tmp/fakebin/go", "");
    setenv("PATH", path.c_str(), 1);
}

// verify reads the image with an ISO library, view by view: no false difference
// on deep trees, names with a newline or cut for Joliet, a profile without Rock
// Ridge; and it finds a removed source, a swapped file and a cut image.
TEST_F(Cli, VerifyReadsEachView) {
    if (!ISOPROFILE_CLI_READS_LIBISOFS) GTEST_SKIP() << "this tool was built without libisofs";
    std::string deep = vol + "/sel";
    for (int i = 0; i < 10; ++i)
        deep += "/level" + std::to_string(i);
    make_dirs(deep);
    write_file(deep + "/deep.txt", "deep");
    write_file(vol + "/sel/line\nbreak.txt", "newline");
    write_file(vol + "/sel/a*b.txt", "star");
    write_file(vol + "/sel/" + std::string(110, 'n') + ".txt", "long");
    write_file(vol + "/sel/same.txt", "12345");
    write_file(vol + "/sel/Birthday \xf0\x9f\x8e\x82.jpg", "cut at the cake in Joliet");
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/sel")).status);
    ASSERT_EQ(0, tool("save Img").status);
    ASSERT_EQ(0, tool("build Img --wait -q").status);
    ToolRun r = tool("verify Img --content");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("the image holds the selection as its build took it"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("UDF view")) << r.out; // read, and the same
    // Same size, other bytes: only the content comparison sees it.
    write_file(vol + "/sel/same.txt", "54321");
    EXPECT_EQ(0, tool("verify Img").status);
    r = tool("verify Img --content");
    EXPECT_EQ(10, r.status);
    EXPECT_NE(std::string::npos, r.out.find("/sel/same.txt: the image holds other content"))
        << r.out;
    // A source removed since the selection was saved.
    unlink((vol + "/sel/a*b.txt").c_str());
    r = tool("verify Img");
    EXPECT_EQ(10, r.status);
    EXPECT_NE(std::string::npos, r.out.find("/sel/a*b.txt: its source is gone")) << r.out;
    // A cut image.
    sh("truncate -s 40K " + quote(vol + "/out dir/Img.iso"));
    r = tool("verify Img");
    EXPECT_EQ(10, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("missing from the image") + r.out.find("cannot be read"))
        << r.out;
    // No Rock Ridge: the other views are compared, and the output says so.
    make_dirs(vol + "/flat");
    write_file(vol + "/flat/line\nbreak.txt", "newline");
    write_file(vol + "/flat/a*b.txt", "star");
    ASSERT_EQ(
        0, tool("create Plain --dest " + quote(vol + "/out dir") + " --no-rock-ridge -q").status);
    ASSERT_EQ(0, tool("add Plain " + quote(vol + "/flat")).status);
    ASSERT_EQ(0, tool("save Plain").status);
    ASSERT_EQ(0, tool("build Plain --wait -q").status);
    r = tool("verify Plain --content");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("note: Rock Ridge view: the image has none")) << r.out;
}

// A large tree of the test's own, 15,000 files with names of every kind a shell or
// a format treats specially, folders deeper than Rock Ridge relocates and two large
// sparse files: no false difference.
TEST_F(Cli, VerifyARealTree) {
    if (!ISOPROFILE_CLI_READS_LIBISOFS) GTEST_SKIP() << "this tool was built without libisofs";
    TreeShape shape;
    shape.files = 15000;
    shape.folders = 1500;
    shape.deep_chain = 11;
    shape.large_sparse = 2;
    shape.max_file_bytes = 1024;
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    const TreeFigures made = make_tree(vol + "/real", seed, shape);
    ASSERT_EQ(15013u, made.files);
    ASSERT_EQ(0, tool("create Real --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add Real " + quote(vol + "/real")).status);
    ASSERT_EQ(0, tool("save Real").status);
    ToolRun r = tool("build Real --wait -q");
    ASSERT_EQ(0, r.status) << r.err;
    r = tool("verify Real");
    EXPECT_EQ(0, r.status) << r.out.substr(0, 4000);
}

// verify walks the views and the selection in step: a fault made in one place
// only is found there, and only there. The image is patched where one view keeps
// a name (a Rock Ridge NM entry, a Joliet record's UTF-16 name, a UDF file
// identifier in 8-bit compressed Unicode); a source is
// changed past the first block verify reads; a change to the selection not yet
// saved is not what verify compares with.
TEST_F(Cli, VerifyFindsAFaultInOneViewOnly) {
    if (!ISOPROFILE_CLI_READS_LIBISOFS) GTEST_SKIP() << "this tool was built without libisofs";
    make_dirs(vol + "/sel/inner");
    write_file(vol + "/sel/alpha.txt", "alpha");
    write_file(vol + "/sel/inner/beta.txt", "beta");
    std::string big(3 << 20, 'x');
    write_file(vol + "/sel/big.bin", big);
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/sel")).status);
    ASSERT_EQ(0, tool("save Img").status);
    ASSERT_EQ(0, tool("build Img --wait -q").status);
    const std::string image = vol + "/out dir/Img.iso", pristine = read_file(image);
    ToolRun r = tool("verify Img --content");
    ASSERT_EQ(0, r.status) << r.out;

    const std::string nm_file("NM\x0e\x01\x00", 5), nm_folder("NM\x0a\x01\x00", 5);
    struct Case {
        const char *what;
        std::string from, to; // bytes of the image, replaced where they occur once
        std::vector<std::string> found, not_found;
    } cases[] = {
        {"Rock Ridge name",
         nm_file + "alpha.txt",
         nm_file + "alpho.txt",
         {"Rock Ridge view: /sel/alpha.txt: missing from the image",
          "Rock Ridge view: /sel/alpho.txt: in the image but not selected"},
         {"Joliet view", "UDF view", "ISO 9660 view: 3"}},
        {"Rock Ridge folder name",
         nm_folder + "inner",
         nm_folder + "outer",
         {"Rock Ridge view: /sel/inner: missing from the image",
          "Rock Ridge view: /sel/inner/beta.txt: missing from the image",
          "Rock Ridge view: /sel/outer/beta.txt: in the image but not selected"},
         {"Joliet view", "UDF view", "ISO 9660 view: 3"}},
        {"Joliet name",
         std::string("\0a\0l\0p\0h\0a\0.\0t\0x\0t", 18),
         std::string("\0a\0l\0p\0h\0o\0.\0t\0x\0t", 18),
         {"Joliet view: /sel/alpha.txt: missing from the image",
          "Joliet view: /sel/alpho.txt: in the image but not selected"},
         {"Rock Ridge view", "UDF view", "ISO 9660 view: 3"}},
        {"UDF name",
         "\x08"
         "alpha.txt",
         "\x08"
         "alpho.txt",
         {"UDF view: /sel/alpha.txt: missing from the image",
          "UDF view: /sel/alpho.txt: in the image but not selected"},
         {"Rock Ridge view", "Joliet view", "ISO 9660 view: 3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string patched = pristine;
        const size_t at = patched.find(c.from);
        ASSERT_NE(std::string::npos, at);
        ASSERT_EQ(std::string::npos, patched.find(c.from, at + 1));
        patched.replace(at, c.from.size(), c.to);
        write_file(image, patched);
        r = tool("verify Img");
        EXPECT_EQ(10, r.status) << r.out;
        for (const std::string &f : c.found)
            EXPECT_NE(std::string::npos, r.out.find(f)) << f << "\n" << r.out;
        for (const std::string &f : c.not_found)
            EXPECT_EQ(std::string::npos, r.out.find(f)) << f << "\n" << r.out;
    }
    write_file(image, pristine);

    // One byte of a source changed past its first megabyte, the size kept.
    big[(5 << 20) / 2] = 'y';
    write_file(vol + "/sel/big.bin", big);
    EXPECT_EQ(0, tool("verify Img").status);
    r = tool("verify Img --content");
    EXPECT_EQ(10, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("/sel/big.bin: the image holds other content"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("alpha.txt")) << r.out;
    big[(5 << 20) / 2] = 'x';
    write_file(vol + "/sel/big.bin", big);

    // Changes to the selection are not the image's: its build's record holds.
    make_dirs(vol + "/more");
    ASSERT_EQ(0, tool("remove Img sel/alpha.txt").status);
    ASSERT_EQ(0, tool("save Img").status);
    EXPECT_EQ(0, tool("verify Img").status);
    ASSERT_EQ(0, tool("revert Img").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/sel")).status);
    ASSERT_EQ(0, tool("save Img").status);
    // Without that record (an image of an earlier version), the saved selection
    // is compared: its changes once saved, not before.
    sh("rm -rf " + quote(profile_dir() + "/Img.built") + " " +
       quote(profile_dir() + "/Img.built-list"));
    write_file(vol + "/more/new.txt", "new");
    ASSERT_EQ(0, tool("remove Img sel/alpha.txt").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/more")).status);
    r = tool("verify Img --content");
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_EQ(0, tool("save Img").status);
    r = tool("verify Img");
    EXPECT_EQ(10, r.status) << r.out;
    for (const char *f : {"Rock Ridge view: /sel/alpha.txt: in the image but not selected",
                          "Rock Ridge view: /more: missing from the image",
                          "Joliet view: /more/new.txt: missing from the image"})
        EXPECT_NE(std::string::npos, r.out.find(f)) << f << "\n" << r.out;
    // A cut archive is what verify reads, however whole the staging tree: tar
    // unpacks what it can of it.
    const std::string archive = profile_dir() + "/Img.tar", saved = read_file(archive);
    write_file(archive, saved.substr(0, 700)); // inside its second header
    const ToolRun cut = tool("verify Img");
    EXPECT_EQ(10, cut.status);
    EXPECT_NE(std::string::npos, cut.out.find("Rock Ridge view: /sel/big.bin: in the image but not "
                                              "selected"))
        << cut.out;
    write_file(archive, saved);
    // Without the staging tree, the archive itself gives the same findings.
    sh("rm -rf " + quote(profile_dir() + "/Img"));
    const ToolRun from_archive = tool("verify Img");
    EXPECT_EQ(10, from_archive.status);
    EXPECT_EQ(r.out, from_archive.out);
}

// A build without libisofs reads isoinfo's listing: where that cannot show a view
// exactly (folders Rock Ridge relocated, a name with a newline, no Rock Ridge at
// all) it says so instead of reporting a difference, and it still finds one where
// it can compare.
TEST_F(Cli, VerifyWithoutLibisofsClaimsNoFalseDifference) {
    struct Case {
        const char *name, *create_options, *why;
        std::vector<std::string> files; // below the selected folder
    } cases[] = {
        {"Deep",
         "",
         "folders deeper than 8 levels are relocated",
         {"1/2/3/4/5/6/7/8/9/10/deep.txt", "top.txt"}},
        {"Newline", "", "a name holds a newline", {"nl/new\nline.txt", "nl/plain.txt"}},
        {"Plain", "--no-rock-ridge", "", {"docs/report.txt", "docs/more/other.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sel = vol + "/" + c.name;
        for (const std::string &f : c.files) {
            make_dirs((sel + "/" + f).substr(0, (sel + "/" + f).rfind('/')));
            write_file(sel + "/" + f, f);
        }
        ASSERT_EQ(0, tool(std::string("create ") + c.name + " --dest " + quote(vol + "/out dir") +
                          " -q " + c.create_options)
                         .status);
        ASSERT_EQ(0, tool(std::string("add ") + c.name + " " + quote(sel)).status);
        ASSERT_EQ(0, tool(std::string("save ") + c.name).status);
        ASSERT_EQ(0, tool(std::string("build ") + c.name + " --wait -q").status);
        const ToolRun r = run(ISOPROFILE_CLI_ISOINFO, std::string("verify ") + c.name);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("built without libisofs")) << r.out;
        const std::string rock_ridge =
            *c.why ? std::string("note: Rock Ridge view: cannot compare this view without "
                                 "libisofs (") +
                         c.why
                   : "note: Rock Ridge view: the image has none";
        EXPECT_NE(std::string::npos, r.out.find(rock_ridge)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("note: ISO 9660 view: files and sizes compared"))
            << r.out;
    }
    // Where it can read the Rock Ridge view, it compares it.
    saved_profile("Photos");
    ASSERT_EQ(0, tool("build Photos --wait -q").status);
    ToolRun r = run(ISOPROFILE_CLI_ISOINFO, "verify Photos");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Rock Ridge view: cannot")) << r.out;
    write_file(vol + "/Photos/a b.jpg", "longer now");
    r = run(ISOPROFILE_CLI_ISOINFO, "verify Photos");
    EXPECT_EQ(10, r.status) << r.out;
    // Joliet and UDF are read from their own records, with or without libisofs.
    for (const char *view : {"Rock Ridge", "Joliet", "UDF"})
        EXPECT_NE(std::string::npos,
                  r.out.find(std::string(view) + " view: /Photos/a b.jpg: 4 bytes in the image"))
            << view << "\n"
            << r.out;
}

} // namespace

namespace {

// Makes every profile and its staging tree look untouched for an hour.
void age_profiles(const std::string &vol) {
    const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const std::string &d : list_dir(vol + "/.systemfile/isodata")) {
        const std::string dir = vol + "/.systemfile/isodata/" + d;
        for (const std::string &e : list_dir(dir))
            utimensat(AT_FDCWD, (dir + "/" + e).c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
        utimensat(AT_FDCWD, dir.c_str(), hour_ago, 0);
    }
}

// A profile's life as a user lives it: at each step what the tool says, the
// status it reads, the selection the profile holds and whether the image is there.
TEST_F(Cli, AProfileIsADocumentTheUserKeeps) {
    const std::string dest = vol + "/out dir", image = dest + "/Life.iso";
    make_dirs(vol + "/More");
    write_file(vol + "/More/m.txt", "mm");
    const FakeCommands fakes;
    const std::string &path = fakes.path();
    // The selection of the profile whose image is named name, one entry a line.
    auto selection = [&](const std::string &name) {
        return sh("cd " + vol + "/.systemfile/isodata && for d in */" + quote(name) +
                  "; do [ -d \"$d\" ] && (cd \"$d\" && find . -mindepth 1 | sort); done");
    };
    auto status_of = [&](const std::string &name) {
        const std::string out = tool("status " + name).out;
        const size_t tab = out.find('\t');
        return tab == std::string::npos ? std::string()
                                        : out.substr(tab + 1, out.find('\t', tab + 1) - tab - 1);
    };
    auto gated_build_running = [&] {
        gated_genisoimage(path);
        ASSERT_EQ(0, tool("build Life").status);
        ASSERT_TRUE(wait_until([&] {
            return LIB_Check_ISO_Process_Exist((profile_dir_of("Life") + "/").c_str()) == 1;
        }));
    };
    const std::string conf_sed = "sed -i 's|<udf>-udf<|<udf>-o /x<|' ";
    struct Step {
        const char *what;
        std::function<void()> before;
        std::string args;
        int exit;
        std::string says, status, selection_holds;
        bool image;
    } steps[] = {
        {"create", [] {}, "create Life --size cd --dest " + quote(dest), 0, "Life(", "new", "",
         false},
        {"build at once: nothing selected", [] {}, "build Life --wait", 14,
         "nothing selected: add folders or files first", "new", "", false},
        {"check: an empty selection is an error", [] {}, "check Life", 9, "nothing selected", "new",
         "", false},
        {"add", [] {}, "add Life " + quote(vol + "/Photos"), 0, "", "new", "./Photos/a b.jpg",
         false},
        {"build: saved first", [] {}, "build Life --wait", 0, "saved the selection of Life(",
         "built", "./Photos/a b.jpg", true},
        {"add again after the build", [] {}, "add Life " + quote(vol + "/More"), 0, "", "built",
         "./More/m.txt", true},
        {"build again: saved first", [] {}, "build Life --wait", 0, "saved the selection", "built",
         "./More/m.txt", true},
        {"build without changes", [] {}, "build Life --wait", 0, "started the build of Life(",
         "built", "./More/m.txt", true},
        {"clean, then refresh: still built", [&] { tool("clean Life"); }, "refresh", 0,
         "0 abandoned profile(s) removed, 1 kept", "built", "./Photos/a b.jpg", true},
        {"copy: saved at once", [] {}, "copy Life Copy", 0, "Copy(", "built", "./More/m.txt", true},
        {"refresh after the grace period keeps both", [&] { age_profiles(vol); }, "refresh", 0,
         "0 abandoned profile(s) removed, 2 kept", "built", "./More/m.txt", true},
        {"a refused build keeps the outcome",
         [&] { sh(conf_sed + quote(profile_dir_of("Life") + "/isoimgconf.xml")); }, "build Life", 8,
         "options", "built", "./More/m.txt", true},
        {"stop a running build",
         [&] {
             sh("sed -i 's|<udf>-o /x<|<udf>-udf<|' " +
                quote(profile_dir_of("Life") + "/isoimgconf.xml"));
             gated_build_running();
         },
         "stop Life", 0, "stopped the build of Life(", "no image (stopped)", "./More/m.txt", true},
        {"delete while building needs --yes", [&] { gated_build_running(); }, "delete Life", 2,
         "is building: deleting it stops the build first", "building", "./More/m.txt", true},
        {"delete --yes stops the build first", [] {}, "delete Life --yes", 0,
         "stopped the build of Life(", "", "", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        ToolRun r = tool(s.args);
        EXPECT_EQ(s.exit, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, (r.out + r.err).find(s.says)) << r.out << r.err;
        EXPECT_EQ(s.status, status_of("Life"));
        const std::string held = selection("Life");
        if (s.selection_holds.empty()) {
            EXPECT_EQ("", held);
        } else {
            EXPECT_NE(std::string::npos, held.find(s.selection_holds + "\n")) << held;
        }
        EXPECT_EQ(s.image, exists(image));
    }
    // The copy holds the selection, saved, and kept its source's settings.
    EXPECT_NE(std::string::npos, selection("Copy").find("./More/m.txt\n"));
    EXPECT_TRUE(exists(profile_dir_of("Copy") + "/Copy.tar"));
    EXPECT_NE(std::string::npos, tool("list").out.find("Copy(")) << tool("list").out;
    EXPECT_NE(std::string::npos, tool("list --json").out.find("\"sizeClass\": \"cd\""));
}

// An image larger than its disc: an error for check and estimate, a refused
// build, and with --oversize a build that ends saying it does not fit.
TEST_F(Cli, TooBigForItsDisc) {
    make_dirs(vol + "/Big");
    sh("truncate -s 800M " + quote(vol + "/Big/film.mkv"));
    ASSERT_EQ(0, tool("create Huge --size cd --dest " + quote(vol + "/out dir")).status);
    ASSERT_EQ(0, tool("add Huge " + quote(vol + "/Big")).status);
    ToolRun r = tool("estimate Huge");
    EXPECT_EQ(15, r.status);
    EXPECT_NE(std::string::npos, r.err.find("is larger than a cd (619.9 MiB): it does not fit"))
        << r.err;
    r = tool("check Huge");
    EXPECT_EQ(9, r.status);
    EXPECT_NE(std::string::npos, r.out.find("(cd, 619.9 MiB): it does not fit the disc")) << r.out;
    r = tool("build Huge --wait");
    EXPECT_EQ(15, r.status);
    EXPECT_NE(std::string::npos, r.err.find("--oversize")) << r.err;
    EXPECT_NE(std::string::npos, tool("status Huge").out.find("\tnew\t")); // nothing changed
    // The build itself by a stand-in that writes a sparse image of that size.
    const std::string path = getenv("PATH");
    fake_command("genisoimage",
                 "case \"$*\" in *-print-size*) exec /usr/bin/genisoimage \"$@\";; esac\n"
                 "for a; do case $a in *.iso) truncate -s 800M \"$a\";; esac; done\n",
                 path);
    r = tool("build Huge --wait --oversize");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(15, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("built " + vol +
                                            "/out dir/Huge.iso (800.0 MiB), larger than a cd "
                                            "(619.9 MiB): it does not fit the disc"))
        << r.err;
    EXPECT_NE(std::string::npos, tool("list").out.find("built (too big for a cd)"));
}

// A copy whose source's saved selection is damaged fails with the reason and
// leaves no profile; a source never saved gives an empty copy, said as such.
TEST_F(Cli, ACopyIsAWholeProfileOrNone) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Src"));
    const std::string archive = profile_dir() + "/Src.tar";
    // A member's header overwritten: its checksum no longer matches.
    sh("printf XXXX | dd of=" + quote(archive) + " bs=1 seek=520 conv=notrunc 2>/dev/null");
    ToolRun r = tool("copy Src Cut");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the saved selection of Src(")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("is damaged: Skipping to next header")) << r.err;
    EXPECT_EQ(1u, list_dir(vol + "/.systemfile/isodata").size());
    ASSERT_EQ(0, tool("create Fresh --dest " + quote(vol + "/out dir")).status);
    r = tool("copy Fresh Empty");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("was never saved: the copy starts with an empty"))
        << r.err;
    EXPECT_TRUE(exists(profile_dir_of("Empty") + "/Empty.tar")); // saved at once
}

} // namespace
