// SPDX-License-Identifier: MIT
// split against the built parts: every part builds and fits its disc, the
// images read back with libisofs hold the selection with each file on exactly
// one disc, and every image's index says where each entry went.
#include "cli_fixture.hpp"
#include "support/tree_gen.hpp"

#include <ftw.h>
#include <iostream>
#include <libisofs.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using Json = nlohmann::json;

namespace {

// The index file's name in the root of each disc. It belongs to the disc set and not to the
// selection, so the comparison of files skips it.
constexpr char kIndex[] = "DISCSET.TXT";

// What one image holds, copied out of libisofs so that it outlives the library's objects and the
// image file.
struct ImageFiles {
    std::map<std::string, uint64_t> files; // Rock Ridge path without leading "/" -> size
    std::string index;                     // the root's index file
};

// Imports the image with libisofs' default read options and walks it from the root, noting the
// size of each regular file and the text of the index. Folders are descended into but not
// recorded, so an empty one leaves no trace here.
ImageFiles read_image(const std::string &image) {
    ImageFiles out;
    IsoDataSource *src = nullptr;
    IsoReadOpts *opts = nullptr;
    IsoImage *img = nullptr;
    IsoReadImageFeatures *features = nullptr;
    EXPECT_GE(iso_init(), 0);
    EXPECT_GE(iso_data_source_new_from_file(image.c_str(), &src), 0);
    iso_read_opts_new(&opts, 0);
    iso_image_new("split", &img);
    EXPECT_GE(iso_image_import(img, src, opts, &features), 0);
    std::function<void(IsoDir *, const std::string &)> walk = [&](IsoDir *dir,
                                                                  const std::string &rel) {
        IsoDirIter *it = nullptr;
        iso_dir_get_children(dir, &it);
        IsoNode *node = nullptr;
        while (iso_dir_iter_next(it, &node) == 1) {
            // No slash in front, unlike a path in the image, so that the keys match those of
            // selection_files.
            const std::string p = (rel.empty() ? "" : rel + "/") + iso_node_get_name(node);
            if (iso_node_get_type(node) == LIBISO_DIR) {
                walk(reinterpret_cast<IsoDir *>(node), p);
            } else if (iso_node_get_type(node) == LIBISO_FILE) {
                IsoFile *f = reinterpret_cast<IsoFile *>(node);
                out.files[p] = iso_file_get_size(f);
                // p is the whole path, so a file of that name deeper in the tree is not taken for
                // the index.
                if (p == kIndex) {
                    IsoStream *s = iso_file_get_stream(f);
                    EXPECT_GE(iso_stream_open(s), 0);
                    char buf[4096];
                    int n;
                    // Reads in pieces of up to 4096 bytes; the loop ends at 0, the end of the
                    // file, and also at a negative error code.
                    while ((n = iso_stream_read(s, buf, sizeof buf)) > 0)
                        out.index.append(buf, n);
                    iso_stream_close(s);
                }
            }
        }
        iso_dir_iter_free(it);
    };
    walk(iso_image_get_root(img), "");
    if (features) iso_read_image_features_destroy(features);
    iso_read_opts_free(opts);
    iso_image_unref(img);
    iso_data_source_unref(src);
    iso_finish();
    return out;
}

// The selection's files: the staging tree's links, by path, with their sizes.
std::map<std::string, uint64_t> *walked;
// nftw passes its callback no user data, so the target map and the length to cut reach note_link
// through these globals. They are set just before the walk, and two walks cannot overlap.
size_t walked_root;
// Notes a link under its path relative to the tree, with the size of the file it leads to. The
// stat here follows the link, while the one nftw hands over describes the link itself.
int note_link(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_SL) {
        struct stat target;
        EXPECT_EQ(0, stat(path, &target)) << path;
        (*walked)[std::string(path).substr(walked_root)] = target.st_size;
    }
    (void)st;
    // Any other value would end the walk early.
    return 0;
}
std::map<std::string, uint64_t> selection_files(const std::string &tree) {
    std::map<std::string, uint64_t> out;
    walked = &out;
    // One more than the tree's length, to drop the slash too: for a tree "/x/Set", the path
    // "/x/Set/Big/a" becomes "Big/a".
    walked_root = tree.size() + 1;
    // FTW_PHYS keeps nftw from following links. Without it they would be reported as plain files
    // and note_link would skip them.
    nftw(tree.c_str(), note_link, 32, FTW_PHYS);
    return out;
}

// Undoes the index's escapes: a backslash followed by "n" becomes a newline, and before another
// character the backslash is dropped, so a doubled one becomes single. A lone backslash at the end
// is kept.
std::string unescaped(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[i + 1] == 'n' ? '\n' : s[i + 1];
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

class Split : public Cli {
  protected:
    // A folder of the archive: small files, and count sparse files of mib MiB.
    void folder(const std::string &name, uint64_t seed, int count, uint64_t mib, int files = 30) {
        TreeShape shape;
        shape.files = files;
        shape.folders = 5;
        shape.max_depth = 3;
        shape.large_sparse = count;
        // The shift turns MiB into bytes: 90 becomes 94371840. Being sparse, the files count at
        // full size in an image while taking hardly any room as sources.
        shape.sparse_bytes = mib << 20;
        make_dirs(vol + "/Archive");
        make_tree(vol + "/Archive/" + name, seed, shape);
    }
};

// Plans with a preview, splits, then builds each part and reads it back. From this it learns which
// discs hold each file, and checks that against the selection first and against the index last.
TEST_F(Split, PartsEachFitTheirDiscAndHoldTheSelectionOnce) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    // About 3.3 CDs: folders of every size up to nearly a disc, one folder
    // larger than a disc, and loose files.
    folder("Big", seed, 9, 90);        // 810 MiB: split along its entries
    folder("Nearly", seed + 1, 7, 80); // 560 MiB
    folder("Half", seed + 2, 4, 80);
    folder("Third", seed + 3, 3, 70);
    folder("Some", seed + 4, 2, 60);
    folder("Little", seed + 5, 1, 30);
    folder("Tiny", seed + 6, 0, 0, 12);
    write_file(vol + "/Archive/notes.txt", "notes\n");
    ASSERT_EQ(0, tool("create Set --dest " + quote(vol + "/out dir") + " --size cd -q").status);
    // Generated names may look like litter (a trailing "~"): all of them are meant.
    ToolRun add = tool("add Set --keep-all " + vol + "/Archive/*");
    ASSERT_EQ(0, add.status) << add.err;

    // The preview packs the same discs and makes nothing; its sizes are upper bounds.
    const std::vector<std::string> before = list_dir(vol + "/.systemfile/isodata");
    // Runs before the real split, so that the catalogue can be compared with its state beforehand
    // and the plan with what the split then does.
    ToolRun preview = tool("split Set --preview --json");
    ASSERT_EQ(0, preview.status) << preview.err;
    const Json plan = Json::parse(preview.out);
    EXPECT_TRUE(plan["preview"].get<bool>());
    EXPECT_EQ(before, list_dir(vol + "/.systemfile/isodata")) << "a preview leaves nothing";

    ToolRun split = tool("split Set --json");
    ASSERT_EQ(0, split.status) << split.err;
    const Json r = Json::parse(split.out);
    const uint64_t disc = r["sizeClassBytes"];
    const size_t n = r["discs"].size();
    ASSERT_GE(n, 4u) << split.out;
    ASSERT_EQ(n, plan["discs"].size()) << preview.out;
    for (size_t k = 0; k < n; ++k) {
        // The same items on the same disc, not just the same number of discs: the plan shown to a
        // user must be the one carried out.
        EXPECT_EQ(plan["discs"][k]["items"], r["discs"][k]["items"]) << "disc " << k + 1;
        EXPECT_LE(r["discs"][k]["imageBytes"].get<uint64_t>(),
                  plan["discs"][k]["imageBytes"].get<uint64_t>());
    }

    // Taken from the staging tree of the profile that was split, so the expected files do not
    // depend on what the parts claim to hold.
    const std::map<std::string, uint64_t> selection =
        selection_files(profile_dir_of("Set") + "/Set");
    std::map<std::string, std::vector<size_t>> disc_of; // file -> the discs holding it
    std::vector<std::string> indexes;
    uint64_t used = 0;
    for (size_t k = 0; k < n; ++k) {
        const std::string name = r["discs"][k]["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ("Set " + std::to_string(k + 1) + " of " + std::to_string(n), name);
        ToolRun b = tool("build " + quote(name) + " --wait -q");
        ASSERT_EQ(0, b.status) << b.err;
        const std::string image = vol + "/out dir/" + name + ".iso";
        struct stat st;
        ASSERT_EQ(0, stat(image.c_str(), &st));
        // The hard limit, measured on the file actually built and not on the size the tool
        // announced.
        EXPECT_LE(static_cast<uint64_t>(st.st_size), disc);
        // The dry run's figure is the image's, in whole kilobytes.
        EXPECT_NEAR(static_cast<double>(r["discs"][k]["imageBytes"].get<uint64_t>()),
                    static_cast<double>(st.st_size), 1000.0);
        used += st.st_size;
        std::cout << name << ": " << st.st_size << " bytes, " << 100.0 * st.st_size / disc
                  << "% of the disc\n";
        // The image has to be read before it is deleted; its contents live on in the returned
        // maps.
        const ImageFiles in = read_image(image);
        ASSERT_EQ(0, unlink(image.c_str())); // one image at a time on the volume
        for (const auto &f : in.files) {
            if (f.first == kIndex) continue;
            // Discs are numbered from 1, as in their names and in the index. A file found on two
            // discs gets two numbers here, which the check after the loop catches.
            disc_of[f.first].push_back(k + 1);
            auto s = selection.find(f.first);
            ASSERT_NE(selection.end(), s) << f.first << " is not in the selection";
            EXPECT_EQ(s->second, f.second) << f.first;
        }
        indexes.push_back(in.index);
    }
    std::cout << "split: " << n << " discs, " << 100.0 * used / (n * disc) << "% full on average; "
              << "first fit by top-level folder: " << r["firstFitDiscs"] << " discs, "
              << r["firstFitLeftOut"] << " folders left out\n";
    // The loop above found nothing foreign on a disc; this one finds files that are missing or
    // repeated.
    for (const auto &f : selection) {
        auto d = disc_of.find(f.first);
        ASSERT_NE(disc_of.end(), d) << f.first << " is on no disc";
        EXPECT_EQ(1u, d->second.size()) << f.first << " is on more than one disc";
    }

    // The index: the set, this disc, and every entry on the disc that holds it.
    std::vector<std::pair<std::string, size_t>> entries;
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("the index of disc " + std::to_string(k + 1));
        std::istringstream in(indexes[k]);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ("Disc set: Set", line);
        std::getline(in, line);
        EXPECT_EQ("This is disc " + std::to_string(k + 1) + " of " + std::to_string(n) + ".", line);
        std::vector<std::pair<std::string, size_t>> here;
        // Lines that do not begin with "disc " are passed over, so the rest of the index's wording
        // is free to change.
        while (std::getline(in, line))
            if (line.compare(0, 5, "disc ") == 0) {
                // The first double space ends the number. In "disc 2  Big/a" it is at 6, so the
                // number is the one character from 5 and the path starts at 8. Later double spaces
                // stay part of the name.
                const size_t gap = line.find("  ");
                here.emplace_back(unescaped(line.substr(gap + 2)),
                                  std::stoul(line.substr(5, gap - 5)));
            }
        if (k == 0) entries = here;
        EXPECT_EQ(entries, here) << "every disc holds the same listing";
    }
    std::map<std::string, int> covered;
    // An entry ending in a slash stands for a whole folder and covers the files below it; another
    // one covers the file of exactly that path. The slash is part of the prefix, so "Big/" does
    // not cover "Bigger/a".
    for (const auto &e : entries) {
        const bool folder = !e.first.empty() && e.first.back() == '/';
        for (const auto &f : selection)
            if (folder ? f.first.compare(0, e.first.size(), e.first) == 0 : f.first == e.first) {
                ++covered[f.first];
                // Makes sure there is a disc to compare before front() is called.
                ASSERT_EQ(1u, disc_of[f.first].size());
                EXPECT_EQ(e.second, disc_of[f.first].front()) << f.first << " under " << e.first;
            }
    }
    // A count of 0 means the index forgets the file, and 2 that a folder entry and another entry
    // both claim it.
    for (const auto &f : selection)
        EXPECT_EQ(1, covered[f.first]) << f.first << " listed once in the index";
    // Big went onto more than one disc, along its entries.
    std::set<size_t> big_discs;
    for (const auto &f : selection)
        if (f.first.compare(0, 4, "Big/") == 0) big_discs.insert(disc_of[f.first].front());
    EXPECT_GT(big_discs.size(), 1u);
}

// A file cannot be divided between discs, so split has to refuse the whole selection, name the
// file by its path and leave the catalogue as it was.
TEST_F(Split, AFileLargerThanTheDiscIsNamedAndNothingIsMade) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    folder("Some", seed, 2, 60);
    make_dirs(vol + "/Archive/Films/2019");
    const std::string huge = vol + "/Archive/Films/2019/long film.mkv";
    write_file(huge, "");
    // Extends the empty file to 700 MiB, 734003200 bytes, without writing data.
    ASSERT_EQ(0, truncate(huge.c_str(), 700ll << 20));
    ASSERT_EQ(0, tool("create Set --dest " + quote(vol + "/out dir") + " --size cd -q").status);
    ASSERT_EQ(0, tool("add Set --keep-all " + vol + "/Archive/*").status);
    const std::vector<std::string> before = list_dir(vol + "/.systemfile/isodata");
    ToolRun split = tool("split Set");
    EXPECT_EQ(15, split.status) << split.err;
    EXPECT_NE(std::string::npos, split.err.find("Films/2019/long film.mkv")) << split.err;
    EXPECT_EQ(before, list_dir(vol + "/.systemfile/isodata")) << "no part or trial is left";
    // The same selection fits a DVD: nothing to split.
    split = tool("split Set --size dvd");
    // Success with nothing made: the selection that failed for a CD needs no parts for the larger
    // disc.
    EXPECT_EQ(0, split.status) << split.err;
    EXPECT_NE(std::string::npos, split.out.find("nothing to split")) << split.out;
    EXPECT_EQ(before, list_dir(vol + "/.systemfile/isodata"));
}

// A profile that keeps links as links puts no file's data in its image: its
// discs are sized by genisoimage, and 720 MiB of sources fit one CD.
TEST_F(Split, LinksKeptAsLinksAreSizedAsGenisoimageWritesThem) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    folder("Some", seed, 12, 60);
    ASSERT_EQ(
        0, tool("create Set --dest " + quote(vol + "/out dir") + " --size cd --no-follow-links -q")
               .status);
    ASSERT_EQ(0, tool("add Set --keep-all " + vol + "/Archive/*").status);
    const std::vector<std::string> before = list_dir(vol + "/.systemfile/isodata");
    const ToolRun preview = tool("split Set --preview");
    EXPECT_EQ(0, preview.status) << preview.err;
    EXPECT_NE(std::string::npos, preview.out.find("nothing to split")) << preview.out;
    EXPECT_EQ(before, list_dir(vol + "/.systemfile/isodata")) << "the trial profile is gone";
}

// A preview sizes the discs without genisoimage; a name genisoimage would stop at
// is still said, in its words, before any plan is shown.
TEST_F(Split, APreviewOfSeveralDiscsSaysTheNameGenisoimageStopsAt) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    folder("Some", seed, 12, 60); // more than a CD
    make_dirs(vol + "/Archive/odd");
    write_file(vol + "/Archive/odd/bad\xff.txt", "4");
    ASSERT_EQ(0, tool("create Set --dest " + quote(vol + "/out dir") + " --size cd -q").status);
    ASSERT_EQ(0, tool("add Set --keep-all " + vol + "/Archive/*").status);
    const ToolRun preview = tool("split Set --preview");
    EXPECT_NE(0, preview.status);
    EXPECT_EQ("", preview.out) << "no plan is shown";
    EXPECT_NE(std::string::npos, preview.err.find("genisoimage stops at the name \"bad\\xFF.txt\""))
        << preview.err;
}

} // namespace
