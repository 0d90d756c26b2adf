// SPDX-License-Identifier: MIT
// The split's plan against a sizer of plain sums (no genisoimage): every entry
// on exactly one disc, every disc within its capacity by the sizer, folders
// whole unless larger than a disc, and the entries no disc can hold refused.
// Then the tree's arithmetic against genisoimage's dry run on generated trees:
// never below it, and close to it.
#include "iso_sizer.hpp"
#include "split_plan.hpp"
#include "support/sandbox.hpp"
#include "support/tree_gen.hpp"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace frontend;
using namespace testsupport;

namespace {

constexpr uint64_t kMB = 1000 * 1000;

struct Entry {
    std::string path; // a folder ends in "/"
    uint64_t mb = 0;
};

PlanTree tree_of(const std::vector<Entry> &entries) {
    PlanTree t;
    for (const Entry &e : entries) {
        const bool folder = e.path.back() == '/';
        t.add(folder ? e.path.substr(0, e.path.size() - 1) : e.path, folder, e.mb * kMB);
    }
    t.finish();
    return t;
}

// An image as plain sums: a fixed part, each file's bytes, and per_entry for
// every file and folder on the disc (those above an item included).
class SumSizer : public DiscSizer {
  public:
    SumSizer(const PlanTree &t, uint64_t per_entry) : t_(t), per_entry_(per_entry) {}
    uint64_t image_bytes(const std::vector<int> &items) override {
        ++calls;
        std::set<int> above;
        uint64_t bytes = kMB;
        for (int i : items) {
            bytes += whole(i);
            for (int p = t_.nodes[i].parent; p >= 0; p = t_.nodes[p].parent)
                above.insert(p);
        }
        return bytes + above.size() * per_entry_;
    }
    int calls = 0;

  private:
    uint64_t whole(int i) const {
        uint64_t b = per_entry_ + t_.nodes[i].bytes * !t_.nodes[i].folder;
        for (int c : t_.nodes[i].children)
            b += whole(c);
        return b;
    }
    const PlanTree &t_;
    uint64_t per_entry_;
};

bool under(const PlanTree &t, int node, int item) {
    for (int p = node; p >= 0; p = t.nodes[p].parent)
        if (p == item) return true;
    return false;
}

// The plan's promises, whatever the selection: every file on exactly one disc,
// every disc within capacity by the sizer's own figure.
void expect_sound(const PlanTree &t, const SplitPlan &plan, uint64_t capacity, SumSizer &sizer) {
    ASSERT_EQ(plan.discs.size(), plan.disc_bytes.size());
    for (size_t k = 0; k < plan.discs.size(); ++k) {
        EXPECT_FALSE(plan.discs[k].empty()) << "disc " << k + 1;
        EXPECT_LE(plan.disc_bytes[k], capacity) << "disc " << k + 1;
        EXPECT_EQ(sizer.image_bytes(plan.discs[k]), plan.disc_bytes[k]) << "disc " << k + 1;
    }
    for (size_t n = 0; n < t.nodes.size(); ++n) {
        if (t.nodes[n].folder && !t.nodes[n].children.empty()) continue;
        int holders = 0;
        for (const auto &disc : plan.discs)
            for (int item : disc)
                holders += under(t, static_cast<int>(n), item);
        EXPECT_EQ(1, holders) << t.nodes[n].path;
    }
}

std::set<std::string> items_of(const PlanTree &t, const SplitPlan &plan) {
    std::set<std::string> out;
    for (const auto &disc : plan.discs)
        for (int i : disc)
            out.insert(t.nodes[i].path);
    return out;
}

struct PlanCase {
    const char *what;
    std::vector<Entry> entries;
    uint64_t capacity_mb;
    uint64_t per_entry; // the sizer's cost of an entry, against the plan's weights
    size_t discs;
    std::vector<std::string> whole; // entries placed as they are
    std::vector<std::string> split; // folders placed along their entries
};

const PlanCase kPlanCases[] = {
    {"everything fits one disc",
     {{"a", 100}, {"b/"}, {"b/c", 200}, {"d", 300}},
     700,
     600,
     1,
     {"a", "b", "d"},
     {}},
    {"a folder larger than a disc goes along its entries; the others stay whole",
     {{"Big/"},
      {"Big/1", 300},
      {"Big/2", 300},
      {"Big/3", 300},
      {"Big/4", 300},
      {"Small/"},
      {"Small/x", 100},
      {"Small/y", 50}},
     700,
     600,
     3,
     {"Big/1", "Big/2", "Big/3", "Big/4", "Small"},
     {"Big"}},
    {"nested: only the folders too large are opened",
     {{"A/"}, {"A/B/"}, {"A/B/1", 400}, {"A/B/2", 400}, {"A/C/"}, {"A/C/1", 100}, {"A/d", 10}},
     700,
     600,
     2,
     {"A/B/1", "A/B/2", "A/C", "A/d"},
     {"A", "A/B"}},
    {"many small files fill the discs by the sizer, not by the weights",
     {{"f01", 60},
      {"f02", 60},
      {"f03", 60},
      {"f04", 60},
      {"f05", 60},
      {"f06", 60},
      {"f07", 60},
      {"f08", 60},
      {"f09", 60},
      {"f10", 60},
      {"f11", 60},
      {"f12", 60}},
     250,
     20 * kMB, // each entry costs a third of its data again: first guesses are over
     4,
     {"f01", "f12"},
     {}},
    {"a folder that fits by weight but not by the sizer is opened",
     {{"F/"}, {"F/1", 200}, {"F/2", 200}, {"F/3", 200}, {"g", 10}},
     700,
     60 * kMB,
     2,
     {"F/1", "F/2", "F/3", "g"},
     {"F"}},
    {"empty folders and files of no bytes",
     {{"e/"}, {"z", 0}, {"f/"}, {"f/g/"}},
     10,
     600,
     1,
     {"e", "z", "f"},
     {}},
};

TEST(SplitPlan, PacksEveryEntryOnceWithinTheDisc) {
    for (const PlanCase &c : kPlanCases) {
        SCOPED_TRACE(c.what);
        const PlanTree t = tree_of(c.entries);
        SumSizer sizer(t, c.per_entry);
        const SplitPlan plan = plan_split(t, c.capacity_mb * kMB, sizer);
        EXPECT_EQ(c.discs, plan.discs.size());
        expect_sound(t, plan, c.capacity_mb * kMB, sizer);
        const std::set<std::string> items = items_of(t, plan);
        for (const std::string &w : c.whole)
            EXPECT_EQ(1u, items.count(w)) << w << " is not placed whole";
        for (const std::string &s : c.split)
            EXPECT_EQ(0u, items.count(s)) << s << " is placed whole";
        EXPECT_EQ(kMB, plan.base_bytes);
    }
}

TEST(SplitPlan, EntriesNoDiscCanHoldAreRefusedByName) {
    const struct {
        const char *what;
        std::vector<Entry> entries;
        uint64_t per_entry;
        const char *refused;
    } cases[] = {
        {"a file larger than the disc, deep in a folder",
         {{"a", 10}, {"Films/"}, {"Films/2019/"}, {"Films/2019/long", 800}},
         600,
         "Films/2019/long"},
        {"a file that fits by its bytes, not with what the sizer adds",
         {{"a", 10}, {"b", 690}},
         20 * kMB,
         "b"},
        {"a file the size of the disc, leaving no room for the fixed part",
         {{"exact", 700}},
         0,
         "exact"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const PlanTree t = tree_of(c.entries);
        SumSizer sizer(t, c.per_entry);
        try {
            plan_split(t, 700 * kMB, sizer);
            ADD_FAILURE() << "no refusal";
        } catch (const EntryTooBig &e) {
            EXPECT_EQ(c.refused, t.nodes[e.node].path);
        }
    }
}

TEST(SplitPlan, AnEmptySelectionNeedsNoDiscAndFirstFitCountsTopLevelEntries) {
    const PlanTree empty = tree_of({});
    SumSizer none(empty, 600);
    EXPECT_TRUE(plan_split(empty, 700 * kMB, none).discs.empty());

    // Top-level entries in name order, first fit: 400, 400, 250 need 2 discs of
    // 700; the folder of 900 fits none.
    const PlanTree t =
        tree_of({{"a", 400}, {"b", 400}, {"c", 250}, {"d/"}, {"d/1", 450}, {"d/2", 450}});
    SumSizer sizer(t, 600);
    const SplitPlan plan = plan_split(t, 700 * kMB, sizer);
    EXPECT_EQ(2u, plan.first_fit_discs);
    EXPECT_EQ(1u, plan.first_fit_left_out);
    expect_sound(t, plan, 700 * kMB, sizer);
}

// The arithmetic against genisoimage, on trees in the sandbox's /tmp.

constexpr char kIndex[] = "DISCSET.TXT";

// The tree as the selection lists it: folders before their contents, by name.
void walk(const std::string &root, const std::string &rel, PlanTree *t) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names = list_dir(dir);
    for (const std::string &n : names) {
        if (rel.empty() && n == kIndex) continue;
        const std::string p = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        ASSERT_EQ(0, lstat((root + "/" + p).c_str(), &st)) << p;
        t->add(p, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size));
        if (S_ISDIR(st.st_mode)) walk(root, p, t);
    }
}

// genisoimage's size of the tree, in bytes, with the options the library gives
// by default.
uint64_t dry_run_bytes(const std::string &tree) {
    int out[2];
    EXPECT_EQ(0, pipe(out));
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("genisoimage", "genisoimage", "-r", "-f", "-udf", "-joliet-long",
               "-allow-limited-size", "-jcharset", "UTF-8", "-quiet", "-print-size", tree.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const std::string text = read_all(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return std::strtoull(text.c_str(), nullptr, 10) * 2048;
}

// A copy of some entries of a tree, with their folders above them, files as hard links.
void copy_linked(const std::string &from, const std::string &to) {
    struct stat st;
    ASSERT_EQ(0, lstat(from.c_str(), &st)) << from;
    if (!S_ISDIR(st.st_mode)) {
        ASSERT_EQ(0, link(from.c_str(), to.c_str())) << to;
        return;
    }
    ASSERT_EQ(0, mkdir(to.c_str(), 0755)) << to;
    for (const std::string &n : list_dir(from))
        copy_linked(from + "/" + n, to + "/" + n);
}

struct SizerCase {
    const char *what;
    TreeShape shape;
    uint64_t over_per_mille; // how far above genisoimage, besides the fixed part's margin
};

TreeShape shape(int files, int folders, size_t name_chars) {
    TreeShape s;
    s.files = files;
    s.folders = folders;
    s.max_name_chars = name_chars;
    return s;
}

TEST(IsoBoundSizer, NeverBelowGenisoimageAndCloseToIt) {
    std::vector<SizerCase> cases = {
        {"ordinary names", shape(1500, 120, 24), 50},
        {"long names: Rock Ridge continues them, Joliet cuts them", shape(400, 40, 80), 50},
        {"a chain deeper than ISO 9660's eight levels", shape(200, 20, 12), 50},
        {"one folder of many files", shape(3000, 0, 30), 50},
        {"large sparse files, one over 4 GiB", shape(50, 5, 20), 50},
        {"a disc's worth of photos: 10,000 files of 64 KiB in 100 folders", shape(0, 100, 16), 5},
    };
    cases[2].shape.deep_chain = 14;
    cases[4].shape.large_sparse = 3;
    cases[4].shape.sparse_bytes = 4608ull << 20;
    cases[5].shape.large_sparse = 10000;
    cases[5].shape.sparse_bytes = 64 << 10;
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    int k = 0;
    for (const SizerCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = "/tmp/sizer" + std::to_string(k++);
        make_tree(root, seed + k, c.shape);
        const std::string index(40000, 'i');
        write_file(root + "/" + kIndex, index);
        PlanTree t;
        walk(root, "", &t);
        t.finish();
        IsoBoundSizer sizer(t, {{kIndex, index.size()}});

        // The whole tree, and the entries below one folder with the folders above
        // them made for the disc.
        std::vector<std::pair<std::string, std::vector<int>>> discs = {{"whole", t.roots}};
        for (int n = static_cast<int>(t.nodes.size()); n-- > 0;)
            if (t.nodes[n].folder && t.nodes[n].depth >= 1 && t.nodes[n].children.size() > 1) {
                discs.push_back({"below " + t.nodes[n].path, t.nodes[n].children});
                discs.back().second.pop_back();
                break;
            }
        for (const auto &d : discs) {
            SCOPED_TRACE(d.first);
            const std::string disc = root + ".disc";
            ASSERT_EQ(0, mkdir(disc.c_str(), 0755));
            ASSERT_EQ(0, link((root + "/" + kIndex).c_str(), (disc + "/" + kIndex).c_str()));
            for (int i : d.second) {
                const std::string &p = t.nodes[i].path;
                for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
                    mkdir((disc + "/" + p.substr(0, s)).c_str(), 0755);
                copy_linked(root + "/" + p, disc + "/" + p);
            }
            const uint64_t real = dry_run_bytes(disc);
            const uint64_t bound = sizer.image_bytes(d.second);
            std::printf("%s, %s: genisoimage %llu, bound %llu (+%.3f%%)\n", c.what, d.first.c_str(),
                        static_cast<unsigned long long>(real),
                        static_cast<unsigned long long>(bound), 100.0 * (bound - real) / real);
            EXPECT_GE(bound, real);
            // Close: a fraction of the metadata, and the fixed part's margin.
            EXPECT_LE(bound, real + real / 1000 * c.over_per_mille + 64 * 2048);
            ASSERT_EQ(0, system(("rm -rf '" + disc + "'").c_str()));
        }
    }
}

} // namespace
