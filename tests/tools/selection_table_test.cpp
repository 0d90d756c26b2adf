// SPDX-License-Identifier: MIT
// A table of selections that genisoimage and its readers treat in their own
// ways: what add says, what show lists and what check predicts, against the
// built image read by libisofs view by view.
#include "support/sandbox.hpp"

#include <libisofs.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using Json = nlohmann::json;

namespace {

// Runs the tool through the shell and returns its standard output with its standard error
// appended, so a text search covers both. The appended part comes from a file that the next call
// overwrites. Whoever parses the result as JSON relies on standard error being empty.
std::string tool(const std::string &args, int *status) {
    std::string out = sh(std::string(ISOPROFILE_CLI) + " " + args + " 2>/tmp/stderr", status);
    return out + read_file("/tmp/stderr");
}

// Every path of one view of the image ("/a/b"), as libisofs reads it.
enum class View { RockRidge, Joliet, Iso9660 };

// Imports the image with libisofs, with the read options forcing one of its name trees, then walks
// that tree from the root. The result is a multiset, so two entries read under the same path would
// both remain. Failures of the checked library calls are recorded without ending the test.
std::multiset<std::string> view_paths(const std::string &image, View view) {
    const bool joliet = view == View::Joliet;
    std::multiset<std::string> out;
    EXPECT_GE(iso_init(), 0);
    IsoDataSource *src = nullptr;
    IsoReadOpts *opts = nullptr;
    IsoImage *img = nullptr;
    IsoReadImageFeatures *features = nullptr;
    EXPECT_GE(iso_data_source_new_from_file(image.c_str(), &src), 0);
    iso_read_opts_new(&opts, 0);
    // Rock Ridge names would take the place of the plain ISO 9660 or Joliet ones, so they are
    // ignored unless they are the view asked for.
    iso_read_opts_set_no_rockridge(opts, view != View::RockRidge);
    iso_read_opts_set_ecma119_map(opts, 1); // names without their version
    iso_read_opts_set_no_joliet(opts, !joliet);
    iso_read_opts_set_preferjoliet(opts, joliet);
    // The ISO 9660:1999 tree is a further source of names; it is ignored so that it cannot stand
    // in for the requested view.
    iso_read_opts_set_no_iso1999(opts, 1);
    iso_image_new("table", &img);
    EXPECT_GE(iso_image_import(img, src, opts, &features), 0);
    // The lambda calls itself, so it needs a declared type and a capture by reference; auto would
    // not allow this.
    std::function<void(IsoDir *, const std::string &)> walk = [&](IsoDir *dir,
                                                                  const std::string &rel) {
        IsoDirIter *it = nullptr;
        iso_dir_get_children(dir, &it);
        IsoNode *node = nullptr;
        while (iso_dir_iter_next(it, &node) == 1) {
            // The root is walked with an empty rel, so each path starts with a slash: "maps"
            // becomes "/maps", and an entry inside it "/maps/a_b.txt". The predictions in the test
            // are built in the same form.
            const std::string p = rel + "/" + iso_node_get_name(node);
            out.insert(p);
            if (iso_node_get_type(node) == LIBISO_DIR) walk(reinterpret_cast<IsoDir *>(node), p);
        }
        iso_dir_iter_free(it);
    };
    walk(iso_image_get_root(img), "");
    // Stays null when the import fails before filling it in, hence the test.
    if (features) iso_read_image_features_destroy(features);
    iso_read_opts_free(opts);
    iso_image_unref(img);
    iso_data_source_unref(src);
    iso_finish();
    return out;
}

// One row of the table. An empty add_says, show_not or check_says switches its check off. That
// guard matters most for show_not: an empty string is found in every text, so the check that it is
// absent would fail.
struct Case {
    const char *folder;                            // the source folder, vol/<folder>
    std::function<void(const std::string &)> make; // fills it
    const char *add_says;                          // in add's words, "" for nothing
    const char *show_lists;                        // in show's text
    const char *show_not;                          // not in show's text, "" for none
    const char *check_says;                        // in check's text, "" for none
};

class SelectionTable : public SandboxTest {};

// Creates the source folders, adds them in one go and compares the words of add, show and check
// with the table. It then turns show's JSON into the paths expected in each view, builds the image
// and compares those paths with what libisofs reads back.
TEST_F(SelectionTable, AddShowAndCheckAgreeWithTheImage) {
    volume("HD_a2", 5 * 1000 * 1000);
    volume("HD_b2", 64 * 1024);
    const std::string vol = "/mnt/HD/HD_a2", other = "/mnt/HD/HD_b2";
    make_dirs(vol + "/out");
    // 115 characters with the extension, more than a Joliet name can hold, so the cut takes the
    // extension away.
    const std::string long_name = std::string(110, 'L') + ".jpeg";
    const Case cases[] = {
        {"link",
         [](const std::string &d) {
             write_file(d + "/real.txt", "real");
             // The target is relative, so it resolves inside the folder itself. The 4 B expected
             // from show is the length of "real", the size of the target and not of the link.
             ASSERT_EQ(0, symlink("real.txt", (d + "/alias.txt").c_str()));
         },
         "link/alias.txt: a link, selected as the file it leads to", "  alias.txt  4 B", "", ""},
        {"fifo",
         [](const std::string &d) {
             write_file(d + "/ok.txt", "ok");
             ASSERT_EQ(0, mkfifo((d + "/pipe").c_str(), 0644));
         },
         "fifo/pipe: a fifo, not a file an image can hold", "  ok.txt", "pipe", ""},
        {"dangling",
         [](const std::string &d) {
             write_file(d + "/ok.txt", "ok");
             ASSERT_EQ(0, symlink("nowhere", (d + "/gone").c_str()));
         },
         "dangling/gone: a link to nowhere, which does not exist", "dangling/", "gone", ""},
        {"same",
         [&](const std::string &d) {
             write_file(d + "/a.jpg", "from a2");
             make_dirs(other + "/same");
             // The same folder name on a second volume, so that two sources merge into one folder.
             // The two a.jpg files differ in length, which makes the 7 B in show's text tell which
             // one was kept: "from a2" is 7 bytes.
             write_file(other + "/same/a.jpg", "from b2, longer");
             write_file(other + "/same/b.jpg", "b");
         },
         "same/a.jpg: /mnt/HD/HD_b2/same/a.jpg left out, the selection holds another entry of "
         "that name (from /mnt/HD/HD_a2/same/a.jpg)",
         "  a.jpg  7 B", "", ""},
        {"litter",
         [](const std::string &d) {
             write_file(d + "/keep.txt", "k");
             write_file(d + "/.DS_Store", "x");
             write_file(d + "/Thumbs.db", "x");
             make_dirs(d + "/@eaDir/keep.txt");
             write_file(d + "/notes.txt~", "x");
         },
         "litter/@eaDir: litter, left out (keep it with --keep-all)", "  keep.txt", "DS_Store", ""},
        {"emoji",
         [](const std::string &d) { write_file(d + "/Birthday \xf0\x9f\x8e\x82.jpg", "cake"); }, "",
         "Joliet: \"Birthday \"", "",
         "emoji/Birthday \xf0\x9f\x8e\x82.jpg: Joliet and UDF readers see \"Birthday \", without "
         "its extension .jpg; mend it in the image: isoprofile rename "},
        {"lone", [](const std::string &d) { write_file(d + "/\xf0\x9f\x8e\x82", "cake"); }, "",
         "Joliet: \"\"", "",
         "lone/\xf0\x9f\x8e\x82: Joliet and UDF readers see it with no name at all"},
        {"maps",
         [](const std::string &d) {
             // Joliet allows neither "*" nor "?", and both become "_", so two distinct names meet
             // in "a_b.txt".
             write_file(d + "/a*b.txt", "1");
             write_file(d + "/a?b.txt", "22");
         },
         "", "Joliet: \"a_b.txt\"", "",
         "error: Joliet and UDF readers see one name \"a_b.txt\" for maps/a*b.txt, maps/a?b.txt"},
        {"long", [&](const std::string &d) { write_file(d + "/" + long_name, "l"); }, "",
         "[ISO 9660", "", "without its extension .jpeg"},
        // Names each view writes its own way, so that every view's name of every
        // entry is told whose it is: ISO 9660's short names that collide and are
        // numbered, case, dots, a tab.
        {"short",
         [](const std::string &d) {
             // The twelve names are equal far beyond the length of a short ISO 9660 name, so they
             // collide there and need numbers. Each file has its own size, from 1 to 12 bytes.
             for (int i = 1; i <= 12; ++i)
                 write_file(d + "/Holiday picture " + std::to_string(i) + ".jpeg",
                            std::string(static_cast<size_t>(i), 'h'));
             // Differs from the first of the twelve by case alone, which a view that folds case
             // cannot keep apart.
             write_file(d + "/HOLIDAY PICTURE 1.JPEG", "H");
             write_file(d + "/photo.jpeg", "1");
             write_file(d + "/photo.jpg", "2");
             write_file(d + "/Photo.JPG", "3");
         },
         "", "  Holiday picture 12.jpeg", "", ""},
        {"dots",
         [](const std::string &d) {
             for (const char *n : {".hidden.txt", "a.b.c.d", "end.", "x..y", "..z", "no dot"})
                 write_file(d + "/" + n, n);
         },
         "", "  a.b.c.d", "", ""},
        {"tab", [](const std::string &d) { write_file(d + "/tab\tname.txt", "t"); }, "", "tab/", "",
         ""},
    };
    int status = 0;
    // The comma makes the tool run before status is read; as separate macro arguments the order
    // would not be fixed.
    ASSERT_EQ(0, (tool("create Table --dest " + vol + "/out -q", &status), status));
    std::string sources;
    // Each folder has to exist before its make function fills it. The sources are collected into
    // one command line, in table order, so that a single add sees them together.
    for (const Case &c : cases) {
        make_dirs(vol + "/" + c.folder);
        c.make(vol + "/" + c.folder);
        sources += " " + quote(vol + "/" + c.folder);
    }
    // Comes after the "same" folder of the first volume, and the expected message depends on this:
    // the copy from HD_b2 is the one left out.
    sources += " " + quote(other + "/same");
    // A linked file keeps its link's name.
    write_file(vol + "/target.txt", "t");
    ASSERT_EQ(0, symlink((vol + "/target.txt").c_str(), (vol + "/linked.txt").c_str()));
    sources += " " + quote(vol + "/linked.txt");
    // So does a linked folder.
    make_dirs(vol + "/target dir");
    write_file(vol + "/target dir/in.txt", "i");
    ASSERT_EQ(0, symlink((vol + "/target dir").c_str(), (vol + "/linked dir").c_str()));
    sources += " " + quote(vol + "/linked dir");

    const std::string added = tool("add Table" + sources, &status);
    EXPECT_EQ(13, status) << added; // added, with entries left out
    const std::string shown = tool("show Table", &status);
    EXPECT_EQ(0, status) << shown;
    // The exit status of check is not asserted here; the table holds a collision that check
    // reports as an error, and its text is what gets compared.
    const std::string checked = tool("check Table", &status);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        if (*c.add_says) {
            EXPECT_NE(std::string::npos, added.find(c.add_says)) << added;
        }
        EXPECT_NE(std::string::npos, shown.find(c.show_lists)) << shown;
        if (*c.show_not) {
            EXPECT_EQ(std::string::npos, shown.find(c.show_not)) << shown;
        }
        if (*c.check_says) {
            EXPECT_NE(std::string::npos, checked.find(c.check_says)) << checked;
        }
    }
    // The leading newline pins the entry to the start of a line, which is where top-level entries
    // are listed; entries within folders are indented. The size is that of the one-byte target.
    EXPECT_NE(std::string::npos, shown.find("\nlinked.txt  1 B")) << shown;
    EXPECT_NE(std::string::npos, shown.find("\nlinked dir/  1 B, 1 file(s)")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("target dir")) << shown;
    EXPECT_EQ(std::string::npos, checked.find("aborts")) << checked;

    // What show predicts per view, as full paths.
    const Json j = Json::parse(tool("show Table --json", &status));
    // Both maps translate a folder's selection path into its path in the view, so that a child's
    // path can be put together from its parent's.
    std::map<std::string, std::string> joliet_of, iso_of; // selection path -> path in the view
    std::set<std::string> rock_ridge, joliet, iso9660, lost, colliding_folders;
    std::map<std::string, int> joliet_count;
    // Relies on a folder being listed before its contents: looking up a parent not yet seen would
    // quietly yield an empty path and misplace the child.
    for (const Json &e : j["entries"]) {
        const std::string path = e["path"], name = e["name"];
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        // An entry keeps its own name in Joliet unless the JSON gives another for that view.
        std::string jname = name;
        if (e["views"].contains("Joliet")) {
            if (e["views"]["Joliet"].contains("lost"))
                lost.insert(path);
            else
                jname = e["views"]["Joliet"]["name"];
        }
        // The parent's translated path comes first, so a renamed folder changes the paths of what
        // it holds: "maps/a*b.txt" gives "/maps/a_b.txt".
        const std::string jpath = (parent.empty() ? "" : joliet_of[parent]) + "/" + jname;
        const std::string iname =
            e["views"].contains("ISO 9660") ? std::string(e["views"]["ISO 9660"]["name"]) : name;
        iso_of[path] = (parent.empty() ? "" : iso_of[parent]) + "/" + iname;
        iso9660.insert(iso_of[path]);
        joliet_of[path] = jpath;
        rock_ridge.insert("/" + path);
        // An entry marked lost is neither counted nor expected in the Joliet view, as the first
        // condition stops the count from being raised. Of several entries with one path, the first
        // alone is inserted.
        if (!lost.count(path) && ++joliet_count[jpath] == 1) joliet.insert(jpath);
        // With the "maps" folder, "a*b.txt" brings the count of "/maps/a_b.txt" to 1 and "a?b.txt"
        // brings it to 2, so "/maps" is noted as a folder where names may differ from the
        // prediction.
        if (joliet_count[jpath] > 1) colliding_folders.insert(jpath.substr(0, jpath.rfind('/')));
    }
    EXPECT_FALSE(colliding_folders.empty()); // the "maps" case

    ASSERT_EQ(0, (tool("save Table", &status), status));
    const std::string built = tool("build Table --wait", &status);
    ASSERT_EQ(0, status) << built;
    const std::string image = vol + "/out/Table.iso";
    const std::multiset<std::string> rr = view_paths(image, View::RockRidge);
    // Equality works both ways: a path missing from the image fails as does one show did not list.
    EXPECT_EQ(rock_ridge, std::set<std::string>(rr.begin(), rr.end()));
    // Every Joliet name was predicted; a name two entries share is read once by
    // libisofs, which makes the other unique: only there may it differ.
    const std::multiset<std::string> iso = view_paths(image, View::Iso9660);
    EXPECT_EQ(iso9660, std::set<std::string>(iso.begin(), iso.end()));
    const std::multiset<std::string> jv = view_paths(image, View::Joliet);
    for (const std::string &p : jv)
        if (!joliet.count(p)) {
            // An unpredicted path is accepted if its folder holds a collision, since the reader
            // makes up the second name there. Anywhere else it fails.
            EXPECT_TRUE(colliding_folders.count(p.substr(0, p.rfind('/'))))
                << p << " not predicted";
        }
    // The opposite direction has no exception: even in a folder with a collision, the shared name
    // itself must be present once.
    for (const std::string &p : joliet)
        EXPECT_TRUE(jv.count(p)) << p << " predicted, not in the image";
}

} // namespace
