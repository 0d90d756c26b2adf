// SPDX-License-Identifier: MIT
// The rules of add: links to folders in any directory order, loops, folders that
// cannot be read, and --replace beside what other sources put into a folder, end to
// end through the tool and, where the image's content matters, a real build.
#include "cli_fixture.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Every path of an image as Linux shows it (Rock Ridge), "/a/b".
std::set<std::string> image_paths(const std::string &image) {
    std::istringstream listing(sh("isoinfo -R -f -i " + quote(image)));
    std::set<std::string> out;
    for (std::string line; std::getline(listing, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// A file, with the folders it lies in.
void put(const std::string &path, const std::string &content) {
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One entry of a layout: a file (its text) or a link (its target).
struct Entry {
    const char *path;
    bool link;
    const char *content;
};

struct Layout {
    const char *source;             // what is added, under the layout's folder
    std::vector<Entry> entries;     // made in this order, or the reverse
    std::vector<std::string> image; // the image's paths below the source's name
    std::vector<std::string> loops; // the links add names as loops
};

// Entries made in the reverse order come back from readdir in another order, so
// that any rule that depends on which link is met first shows.
void make(const std::string &root, const std::vector<Entry> &entries, bool reverse) {
    std::vector<Entry> order = entries;
    if (reverse) std::reverse(order.begin(), order.end());
    for (const Entry &e : order) {
        const std::string p = root + "/" + e.path;
        if (e.link) {
            make_dirs(p.substr(0, p.rfind('/')));
            ASSERT_EQ(0, symlink(e.content, p.c_str())) << p;
        } else {
            put(p, e.content);
        }
    }
}

TEST_F(Cli, LinksToFoldersFollowOneRuleInAnyOrder) {
    const std::vector<Layout> layouts = {
        // Three links to one sibling folder: none of them is a loop.
        {"three",
         {{"three/G/g.txt", false, "g"},
          {"three/l1", true, "G"},
          {"three/l2", true, "G"},
          {"three/l3", true, "G"}},
         {"", "/G", "/G/g.txt", "/l1", "/l1/g.txt", "/l2", "/l2/g.txt", "/l3", "/l3/g.txt"},
         {}},
        // A folder added through a link holds exactly that folder's tree: its links
        // (to a file, to a folder inside it) keep their own names.
        {"FL",
         {{"F/sub/x.txt", false, "x"},
          {"F/L", true, "sub/x.txt"},
          {"F/M", true, "sub"},
          {"FL", true, "F"}},
         {"", "/L", "/M", "/M/x.txt", "/sub", "/sub/x.txt"},
         {}},
        // A link that leads through another link to a folder.
        {"into",
         {{"F2/sub/y.txt", false, "y"}, {"F2L", true, "F2"}, {"into/t", true, "../F2L/sub"}},
         {"", "/t", "/t/y.txt"},
         {}},
        // True loops: to the folder holding the link, to its parent, and to a folder
        // above the added one.
        {"self",
         {{"self/a.txt", false, "a"}, {"self/me", true, "."}},
         {"", "/a.txt"},
         {"self/me: a link to ., a folder that holds it (a loop)"}},
        {"anc",
         {{"anc/sub/b.txt", false, "b"},
          {"anc/sub/up", true, ".."},
          {"anc/sub/top", true, "../.."}},
         {"", "/sub", "/sub/b.txt"},
         {"anc/sub/up: a link to .., a folder that holds it (a loop)",
          "anc/sub/top: a link to ../.., a folder that holds it (a loop)"}},
        // Links leading into each other's folders: each followed once, then a loop.
        {"mutual",
         {{"mutual/A/a.txt", false, "a"},
          {"mutual/A/toB", true, "../B"},
          {"mutual/B/b.txt", false, "b"},
          {"mutual/B/toA", true, "../A"}},
         {"", "/A", "/A/a.txt", "/A/toB", "/A/toB/b.txt", "/B", "/B/b.txt", "/B/toA",
          "/B/toA/a.txt"},
         {"mutual/A/toB/toA: a link to ../A, a folder that holds it (a loop)",
          "mutual/B/toA/toB: a link to ../B, a folder that holds it (a loop)"}},
    };
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "made in reverse order" : "made in order");
        const std::string name = reverse ? "Reverse" : "Forward", root = vol + "/" + name;
        std::string sources;
        std::set<std::string> expected;
        size_t loops = 0;
        for (const Layout &l : layouts) {
            make(root, l.entries, reverse);
            sources += " " + quote(root + "/" + l.source);
            for (const std::string &p : l.image)
                expected.insert("/" + std::string(l.source) + p);
            loops += l.loops.size();
        }
        ASSERT_EQ(0, tool("create " + name + " --dest " + quote(vol + "/out dir") + " -q").status);
        const ToolRun added = tool("add " + name + sources);
        EXPECT_EQ(13, added.status) << added.err; // the loops are left out
        for (const Layout &l : layouts)
            for (const std::string &loop : l.loops)
                EXPECT_NE(std::string::npos, added.err.find(loop)) << added.err;
        EXPECT_EQ(loops, count_of(added.err, "(a loop)")) << added.err;
        const ToolRun built = tool("build " + name + " --wait");
        ASSERT_EQ(0, built.status) << built.err;
        EXPECT_EQ(expected, image_paths(vol + "/out dir/" + name + ".iso"));
    }
}

// Two links to one folder both appear; genisoimage writes the data once, so the
// image grows by directory records only.
TEST_F(Cli, TwoLinksToOneFolderCostDirectoryRecordsOnly) {
    const std::string big(2 << 20, 'b');
    put(vol + "/G/big.bin", big);
    off_t sizes[2];
    for (int links : {1, 3}) {
        const std::string name = "L" + std::to_string(links), dir = vol + "/" + name;
        make_dirs(dir);
        for (int i = 1; i <= links; ++i)
            ASSERT_EQ(0, symlink("../G", (dir + "/l" + std::to_string(i)).c_str()));
        ASSERT_EQ(0, tool("create " + name + " --dest " + quote(vol + "/out dir") + " -q").status);
        ASSERT_EQ(0, tool("add " + name + " " + quote(dir) + " -q").status);
        ASSERT_EQ(0, tool("build " + name + " --wait").status);
        const std::string image = vol + "/out dir/" + name + ".iso";
        EXPECT_EQ(static_cast<size_t>(1 + 2 * links), image_paths(image).size());
        struct stat st;
        ASSERT_EQ(0, stat(image.c_str(), &st));
        sizes[links / 3] = st.st_size;
    }
    EXPECT_GT(sizes[0], static_cast<off_t>(big.size()));
    EXPECT_LT(sizes[1] - sizes[0], 64 * 1024) << sizes[0] << " then " << sizes[1];
}

// A folder that cannot be read, at any depth or through a link, is named and
// counts as left out; root reads every folder, so a user who cannot adds.
TEST_F(Cli, AFolderThatCannotBeReadIsNamed) {
    make_dirs(vol + "/U/deep/closed");
    write_file(vol + "/U/ok.txt", "ok");
    write_file(vol + "/U/deep/closed/secret.txt", "s");
    ASSERT_EQ(0, symlink("deep/closed", (vol + "/U/lk").c_str()));
    ASSERT_EQ(0, chmod((vol + "/U/deep/closed").c_str(), 0));
    put(vol + "/U/listed only/s.txt", "s"); // listed, not entered
    ASSERT_EQ(0, chmod((vol + "/U/listed only").c_str(), 0444));
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    int status = -1;
    sh("chown -R 65534:65534 " + quote(profile_dir()), &status);
    ASSERT_EQ(0, status);
    const ToolRun r = tool("add Img " + quote(vol + "/U"), nobody);
    EXPECT_EQ(13, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("U/deep/closed: a folder that cannot be read, left out"))
        << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("U/lk: a link to deep/closed, a folder that cannot be read, left out"))
        << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("U/listed only: a folder that cannot be read, left out"))
        << r.err;
    EXPECT_EQ((std::vector<std::string>{"U/", "U/deep/", "U/ok.txt -> " + vol + "/U/ok.txt"}),
              tree(profile_dir() + "/Img"));
}

// --replace lets entries of the same name give way, names each, and keeps what
// other sources put into the folder; a folder is replaced whole by removing it first.
TEST_F(Cli, ReplaceKeepsWhatOtherSourcesPutIntoAFolder) {
    const std::string a = vol + "/a/Photos", b = vol + "/b/Photos";
    put(a + "/x.jpg", "x");
    put(a + "/same.jpg", "a");
    put(a + "/sub/1.txt", "1");
    put(a + "/kind/k.txt", "k"); // a folder here, a file in b
    put(b + "/y.jpg", "y");
    put(b + "/same.jpg", "bb");
    put(b + "/sub/2.txt", "2");
    put(b + "/kind", "file");
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    const std::string staging = profile_dir() + "/Img";
    ASSERT_EQ(0, tool("add Img " + quote(a)).status);
    const struct Step {
        std::string args;
        int status;
        std::vector<std::string> said;  // in add's words
        std::vector<std::string> after; // the selection afterwards
    } steps[] = {
        {"add Img " + quote(b),
         13,
         {"Photos/same.jpg: " + b +
              "/same.jpg left out, the selection holds another entry of "
              "that name (from " +
              a + "/same.jpg)",
          "Photos/kind: " + b + "/kind left out"},
         {"Photos/", "Photos/kind/", "Photos/kind/k.txt -> " + a + "/kind/k.txt",
          "Photos/same.jpg -> " + a + "/same.jpg", "Photos/sub/",
          "Photos/sub/1.txt -> " + a + "/sub/1.txt", "Photos/sub/2.txt -> " + b + "/sub/2.txt",
          "Photos/x.jpg -> " + a + "/x.jpg", "Photos/y.jpg -> " + b + "/y.jpg"}},
        {"add Img --replace " + quote(b),
         0,
         {"Photos/same.jpg: replaced by " + b + "/same.jpg (it was from " + a + "/same.jpg)",
          "Photos/kind: replaced by " + b + "/kind (it was a folder of 1 entry)"},
         {"Photos/", "Photos/kind -> " + b + "/kind", "Photos/same.jpg -> " + b + "/same.jpg",
          "Photos/sub/", "Photos/sub/1.txt -> " + a + "/sub/1.txt",
          "Photos/sub/2.txt -> " + b + "/sub/2.txt", "Photos/x.jpg -> " + a + "/x.jpg",
          "Photos/y.jpg -> " + b + "/y.jpg"}},
        // A folder of the source meeting a file of the selection deep inside: that
        // one entry is left out, the rest is added.
        {"add Img " + quote(a),
         13,
         {"Photos/kind: " + a +
          "/kind left out, the selection holds another entry of that "
          "name (from " +
          b + "/kind)"},
         {}},
        {"add Img --replace " + quote(a),
         0,
         {"Photos/kind: replaced by " + a + "/kind (it was from " + b + "/kind)",
          "Photos/same.jpg: replaced by " + a + "/same.jpg (it was from " + b + "/same.jpg)"},
         {"Photos/", "Photos/kind/", "Photos/kind/k.txt -> " + a + "/kind/k.txt",
          "Photos/same.jpg -> " + a + "/same.jpg", "Photos/sub/",
          "Photos/sub/1.txt -> " + a + "/sub/1.txt", "Photos/sub/2.txt -> " + b + "/sub/2.txt",
          "Photos/x.jpg -> " + a + "/x.jpg", "Photos/y.jpg -> " + b + "/y.jpg"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args);
        const ToolRun r = tool(s.args);
        EXPECT_EQ(s.status, r.status) << r.err;
        for (const std::string &said : s.said)
            EXPECT_NE(std::string::npos, r.err.find(said)) << r.err;
        if (!s.after.empty()) {
            EXPECT_EQ(s.after, tree(staging));
        }
    }
    // The same source selected again is selected anew: check no longer finds it
    // changed since it was selected.
    set_mtime(staging + "/Photos/x.jpg", time(nullptr) - 100);
    EXPECT_NE(std::string::npos,
              tool("check Img")
                  .out.find("Photos/x.jpg: source " + a + "/x.jpg changed since it was selected"));
    ASSERT_EQ(0, tool("add Img --replace " + quote(a)).status);
    EXPECT_EQ(std::string::npos, tool("check Img").out.find("changed since it was selected"));
    ASSERT_EQ(0, tool("remove Img Photos").status);
    ASSERT_EQ(0, tool("add Img " + quote(b)).status);
    EXPECT_EQ((std::vector<std::string>{"Photos/", "Photos/kind -> " + b + "/kind",
                                        "Photos/same.jpg -> " + b + "/same.jpg", "Photos/sub/",
                                        "Photos/sub/2.txt -> " + b + "/sub/2.txt",
                                        "Photos/y.jpg -> " + b + "/y.jpg"}),
              tree(staging));
}

} // namespace
