// SPDX-License-Identifier: MIT
// check sees what the build will refuse, never reaches outside the volumes, and
// says when a part of it could not run.
#include "cli_fixture.hpp"
#include "support/tree_gen.hpp"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A source changed after the save in a way the launch's walk refuses: check names
// it as the build does, and neither check nor estimate runs genisoimage on a tree
// that holds such a link (with a link to "/" it would walk the root file system),
// only on a copy of its names.
TEST_F(Cli, CheckFindsEveryEntryTheBuildRefuses) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const std::string photo = vol + "/Photos/a b.jpg", sub = vol + "/Photos/sub";
    make_dirs("/tmp/off/names");
    write_file("/tmp/off/names/secret", "s");
    // genisoimage that only says it was run, and where (the probe runs inside its folder).
    fake_command("genisoimage", "echo \"$PWD $*\" >>/tmp/calls\necho 100\n");
    struct Case {
        const char *what;
        std::string change, undo, entry, finding;
    } cases[] = {
        {"a selected folder moved, a link left in its place",
         "mv " + quote(sub) + " " + quote(sub + "2") + " && ln -s sub2 " + quote(sub),
         "rm " + quote(sub) + " && mv " + quote(sub + "2") + " " + quote(sub),
         "Photos/sub/caf\xc3\xa9.txt", "is reached through a folder that is gone or is now a link"},
        {"a selected file replaced by a folder", "rm " + quote(photo) + " && mkdir " + quote(photo),
         "rmdir " + quote(photo) + " && echo aaaa >" + quote(photo), "Photos/a b.jpg",
         "is now a folder"},
        {"a selected file replaced by a link to a folder on the volume",
         "mv " + quote(photo) + " /tmp/photo && ln -s " + quote(vol + "/out dir") + " " +
             quote(photo),
         "rm " + quote(photo) + " && mv /tmp/photo " + quote(photo), "Photos/a b.jpg",
         "is now a link"},
        {"a selected file replaced by a link to /",
         "mv " + quote(photo) + " /tmp/photo && ln -s / " + quote(photo),
         "rm " + quote(photo) + " && mv /tmp/photo " + quote(photo), "Photos/a b.jpg",
         "is now a link"},
        {"a selected file replaced by a link to a folder off the volumes",
         "mv " + quote(photo) + " /tmp/photo && ln -s /tmp/off " + quote(photo),
         "rm " + quote(photo) + " && mv /tmp/photo " + quote(photo), "Photos/a b.jpg",
         "is now a link"},
    };
    const std::string fake = "PATH=/tmp/fakebin:$PATH";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        sh(c.change, &rc);
        ASSERT_EQ(0, rc);
        unlink("/tmp/calls");
        ToolRun r = tool("build Img --wait", fake);
        EXPECT_EQ(8, r.status);
        EXPECT_NE(std::string::npos, r.err.find("run: isoprofile check")) << r.err;
        r = tool("check Img", fake);
        EXPECT_EQ(9, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("error: " + c.entry + ": source ")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.finding)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("the build refuses it")) << r.out;
        r = tool("estimate Img", fake);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("run: isoprofile check")) << r.err;
        // genisoimage ran only on copies of the names that hold no link.
        const std::string calls = exists("/tmp/calls") ? read_file("/tmp/calls") : "";
        for (size_t at = 0, end; (end = calls.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string call = calls.substr(at, end - at);
            EXPECT_TRUE(call.find("/.probe.") != std::string::npos ||
                        call.find("/.check.") != std::string::npos)
                << call;
        }
        // Nothing of the folder off the volumes came into the profile.
        EXPECT_EQ(std::string::npos, sh("ls -aR " + quote(vol + "/.systemfile")).find("secret"));
        sh(c.undo, &rc);
        ASSERT_EQ(0, rc);
        r = tool("check Img", fake);
        EXPECT_EQ(std::string::npos, r.out.find("the build refuses")) << r.out;
    }
}

// The names' trial build needs a folder to write the names in: it runs in /tmp
// where the profile cannot be written, and says so where neither can.
TEST_F(Cli, CheckRunsItsTrialWhereItCanWrite) {
    make_dirs(vol + "/odd");
    write_file(vol + "/odd/\xf0\x9f\x98\x80", "4"); // genisoimage aborts on this name,
    write_file(vol + "/odd/a.txt", "a");            // when it sorts it among others
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add Img " + quote(vol + "/odd")).status);
    const std::string refused = "\xf0\x9f\x98\x80: genisoimage cannot write this name";
    ToolRun r = tool("check Img", nobody);
    EXPECT_EQ(9, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(refused)) << r.out;
    remount(vol, true);
    // A trial killed an hour ago left its folder in /tmp: the next one there sweeps it.
    const std::string stale = "/tmp/isoprofile-probe.Stale1";
    make_dirs(stale + "/Img");
    const struct timespec hours_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, stale.c_str(), hours_ago, 0));
    r = tool("check Img");
    EXPECT_EQ(9, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(refused)) << r.out;
    EXPECT_FALSE(exists(stale));
    // Neither the profile nor /tmp writable: the part that could not run is said.
    ASSERT_EQ(0, chmod("/tmp", 0755));
    r = tool("check Img", nobody);
    ASSERT_EQ(0, chmod("/tmp", 01777));
    EXPECT_TRUE(r.out.find("warning: names checked by rule only: no folder could be made") !=
                    std::string::npos ||
                r.out.find("warning: names genisoimage cannot write for Joliet readers were not "
                           "looked for") != std::string::npos)
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("nothing to report")) << r.out;
    remount(vol, false);
    for (const std::string &e : list_dir("/tmp")) {
        EXPECT_NE(0u, e.find(".check.")) << e;
        EXPECT_NE(0u, e.find("isoprofile-probe.")) << e;
    }
}

} // namespace

namespace {

// The image check compares with the disc size class is the dry run's to the
// sector: a selection of names of every kind, empty files, a folder deeper than
// Rock Ridge relocates and one file reached by two names, topped up with a sparse
// file until the image is the last sector a CD holds (650,000 kB), then one more.
TEST_F(Cli, CheckSizesTheImageAsTheDryRunDoes) {
    TreeShape shape;
    shape.files = 400;
    shape.folders = 40;
    shape.deep_chain = 10;
    shape.max_name_chars = 120;
    shape.joliet_specials = true;
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    const std::string src = vol + "/Mixed", pad = src + "/pad.bin";
    make_tree(src, seed, shape);
    write_file(src + "/twice.txt", "one file, two names");
    ASSERT_EQ(0, symlink((src + "/twice.txt").c_str(), (src + "/again.txt").c_str()));
    write_file(src + "/empty", "");
    sh("truncate -s 600M " + quote(pad));
    ASSERT_EQ(0, tool("create Fit --size cd --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add Fit " + quote(src)).status);
    // The dry run's sectors, from its figure in kilobytes (2.048 to a sector).
    auto sectors = [&] {
        const ToolRun e = tool("estimate Fit --json");
        const size_t at = e.out.find("\"imageBytes\": ");
        EXPECT_NE(std::string::npos, at) << e.out << e.err;
        const uint64_t kb = std::stoull(e.out.substr(at + 14)) / 1000;
        return (kb * 1000 + 2047) / 2048;
    };
    struct stat st;
    ASSERT_EQ(0, stat(pad.c_str(), &st));
    const uint64_t fit = 317383; // 650,000.384 kB, which the dry run's figure truncates
    sh("truncate -s " + std::to_string(st.st_size + (fit - sectors()) * 2048) + " " + quote(pad));
    set_mtime(pad, 1000000000); // no newer than its link
    ASSERT_EQ(fit, sectors());
    ToolRun r = tool("check Fit");
    EXPECT_EQ(std::string::npos, r.out.find("does not fit the disc")) << r.out;
    ASSERT_EQ(0, stat(pad.c_str(), &st));
    sh("truncate -s " + std::to_string(st.st_size + 2048) + " " + quote(pad));
    set_mtime(pad, 1000000000);
    ASSERT_EQ(fit + 1, sectors());
    r = tool("check Fit");
    EXPECT_NE(std::string::npos, r.out.find("is larger than the profile's disc size class"))
        << r.out;
}

} // namespace
