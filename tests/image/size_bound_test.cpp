// SPDX-License-Identifier: MIT
// The launch's upper bound of the image against genisoimage's own -print-size, on
// trees that stress each part of the bound: names and sizes of every kind, many small
// files, a deep tree, long names (Rock Ridge continuation areas, long Joliet and
// UDF names), a wide folder, empty folders.
#include "build_support.hpp"
#include "parallel_walk.hpp"
#include "shared/staging_walk.hpp"
#include "support/tree_gen.hpp"

#include <cstdio>
#include <functional>
#include <sys/resource.h>

using namespace testsupport;

namespace {

class SizeBound : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2", 512 * 1024);
    }
    // The image size genisoimage gives for the staging tree with the profile's
    // default options, in kilobytes as the library reports it.
    static uint64_t print_size_kb(const std::string &tree) {
        const std::string out = sh("genisoimage -r -f -udf -joliet-long -allow-limited-size "
                                   "-jcharset UTF-8 -quiet -print-size " +
                                   quote(tree) + " 2>/dev/null");
        return (std::strtoull(out.c_str(), nullptr, 10) * 2048) / 1000;
    }
    // Sources made by fill under /mnt/HD/HD_a2/src, mirrored into a staging tree.
    std::string staging(const std::function<void(const std::string &)> &fill) {
        sh("rm -rf /mnt/HD/HD_a2/src /mnt/HD/HD_a2/stage");
        make_dirs("/mnt/HD/HD_a2/src/top");
        make_dirs("/mnt/HD/HD_a2/stage");
        fill("/mnt/HD/HD_a2/src/top");
        EXPECT_EQ(ISOPROFILE_OK,
                  LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/src/top", "/mnt/HD/HD_a2/stage", 0));
        return "/mnt/HD/HD_a2/stage";
    }
};

std::string name_of(size_t bytes, int i) {
    // Two-, three- and four-byte characters after an ASCII start.
    std::string n = "n" + std::to_string(i) + "-";
    const char *pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\xb7", "x"};
    for (int k = 0; n.size() < bytes; ++k) {
        const std::string p = pieces[k % 4];
        if (n.size() + p.size() > bytes) break;
        n += p;
    }
    return n;
}

TEST_F(SizeBound, HoldsForEveryKindOfTree) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> fill;
    } cases[] = {
        {"varied tree",
         [](const std::string &d) {
             TreeShape shape;
             shape.files = 3000;
             shape.folders = 400;
             shape.max_depth = 7;
             shape.large_sparse = 1;
             shape.max_file_bytes = 40000;
             make_tree(d, test_seed(), shape);
         }},
        {"3000 small files",
         [](const std::string &d) {
             for (int i = 0; i < 3000; ++i)
                 write_file(d + "/f" + std::to_string(i), std::string(i % 7, 'x'));
         }},
        {"deep tree",
         [](const std::string &d) {
             std::string p = d;
             for (int i = 0; i < 40; ++i) {
                 p += "/level" + std::to_string(i);
                 make_dirs(p);
                 write_file(p + "/f", "x");
             }
         }},
        {"long names",
         [](const std::string &d) {
             for (int i = 0; i < 400; ++i) {
                 const std::string sub = d + "/" + name_of(200, i);
                 make_dirs(sub);
                 write_file(sub + "/" + name_of(250, i), "x");
             }
         }},
        {"wide folder of long names",
         [](const std::string &d) {
             for (int i = 0; i < 2000; ++i)
                 write_file(d + "/" + name_of(255, i), "");
         }},
        {"empty folders",
         [](const std::string &d) {
             for (int i = 0; i < 500; ++i)
                 make_dirs(d + "/e" + std::to_string(i) + "/x/y");
         }},
    };
    SCOPED_TRACE(seed_note(test_seed()));
    for (const Case &c : cases) {
        const std::string tree = staging(c.fill);
        const isoprofile::StagingWalk walk = isoprofile::walk_staging_tree(tree);
        const uint64_t real = print_size_kb(tree);
        ASSERT_TRUE(walk.confined) << c.what;
        // The check before a build walks in threads: the same bound.
        const isoprofile::StagingWalk threaded =
            frontend::walk_staging_tree_in_threads(tree, nullptr);
        EXPECT_TRUE(threaded.confined) << c.what;
        EXPECT_EQ(walk.bound_kb, threaded.bound_kb) << c.what;
        ASSERT_GT(real, 0u) << c.what;
        EXPECT_GE(walk.bound_kb, real) << c.what;
        std::printf("%-26s image %8llu kB, bound %8llu kB (%+.1f%%)\n", c.what,
                    static_cast<unsigned long long>(real),
                    static_cast<unsigned long long>(walk.bound_kb),
                    100.0 * (static_cast<double>(walk.bound_kb) / static_cast<double>(real) - 1));
    }
}

// Whether anything in the tree changed after a time, and whether it stays on the
// volumes, as one walk and as the walk in threads see it: a change or a refused
// entry deep in a wide tree is found by both, and the bound is the same.
TEST_F(SizeBound, ThreadedWalkSeesWhatOneWalkSees) {
    const std::string tree = staging([](const std::string &d) {
        TreeShape shape;
        shape.files = 2000;
        shape.folders = 300;
        shape.max_depth = 6;
        make_tree(d, test_seed(), shape);
    });
    SCOPED_TRACE(seed_note(test_seed()));
    const std::string deep_link =
        sh("find " + quote(tree) + " -type l | sort | tail -n 1 | tr -d '\\n'");
    const std::string deep_folder = deep_link.substr(0, deep_link.rfind('/'));
    ASSERT_NE(tree, deep_folder);
    const struct timespec saved = {1000000010, 0};
    struct Case {
        const char *what;
        std::string change; // a command run on the tree, its times all before saved
        bool confined, changed;
    } cases[] = {
        {"nothing changed", "true", true, false},
        {"a link deep inside touched", "touch -h -d @1000000020 " + quote(deep_link), true, true},
        {"a folder deep inside changed", "touch -d @1000000020 " + quote(deep_folder), true, true},
        {"the root changed", "touch -d @1000000020 " + quote(tree), true, true},
        {"a time equal to the saved one", "touch -h -d @1000000010 " + quote(deep_link), true,
         false},
        {"a link off the volumes deep inside", "ln -s /etc/passwd " + quote(deep_folder + "/out"),
         false, false},
        {"a pipe deep inside", "mkfifo " + quote(deep_folder + "/pipe"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f " + quote(deep_folder + "/out") + " " + quote(deep_folder + "/pipe"));
        sh("find " + quote(tree) + " -exec touch -h -d @1000000000 {} +");
        sh(c.change);
        const isoprofile::StagingWalk one = isoprofile::walk_staging_tree(tree, nullptr, &saved);
        const isoprofile::StagingWalk threaded =
            frontend::walk_staging_tree_in_threads(tree, &saved);
        EXPECT_EQ(c.confined, one.confined);
        EXPECT_EQ(c.confined, threaded.confined);
        if (!c.confined) continue;
        EXPECT_EQ(c.changed, one.changed);
        EXPECT_EQ(c.changed, threaded.changed);
        EXPECT_EQ(one.bound_kb, threaded.bound_kb);
    }
}

// A folder of more subfolders than the process may hold open: the walk in threads
// leaves only a few open for the others and still sees the whole tree.
TEST_F(SizeBound, ThreadedWalkOfAWideFolderStaysWithinTheDescriptors) {
    const std::string tree = staging([](const std::string &d) {
        for (int i = 0; i < 2000; ++i) {
            make_dirs(d + "/d" + std::to_string(i));
            write_file(d + "/d" + std::to_string(i) + "/f", "x");
        }
    });
    struct rlimit was;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
    struct rlimit few = was;
    few.rlim_cur = 200;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &few));
    const isoprofile::StagingWalk threaded = frontend::walk_staging_tree_in_threads(tree, nullptr);
    setrlimit(RLIMIT_NOFILE, &was);
    const isoprofile::StagingWalk one = isoprofile::walk_staging_tree(tree);
    ASSERT_TRUE(one.confined);
    EXPECT_TRUE(threaded.confined);
    EXPECT_EQ(one.bound_kb, threaded.bound_kb);
}

} // namespace
