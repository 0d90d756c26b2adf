// SPDX-License-Identifier: MIT
// A disc set with recovery data, built as three CD images (two of files, one of
// recovery data), then damaged: one image lost whole, a tenth of another's
// sectors overwritten, and a loss beyond the level. Each repair is checked with
// sha256sum -c in the folder it made. find names a file's disc from the set's
// index on the volume, with no disc at hand.
#include "cli_fixture.hpp"
#include "recovery.hpp"
#include "support/tree_gen.hpp"

#include <fcntl.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using Json = nlohmann::json;

namespace {

// A file of random bytes: blocks of the set must not look alike to par2.
void random_file(const std::string &path, uint64_t bytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> buf(1 << 17);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (uint64_t done = 0; done < bytes;) {
        for (uint64_t &w : buf)
            w = rng();
        const size_t n = std::min<uint64_t>(bytes - done, buf.size() * 8);
        ASSERT_EQ(static_cast<ssize_t>(n), write(fd, buf.data(), n));
        done += n;
    }
    close(fd);
}

// Overwrites a share of an image's sectors, chosen at random, with random bytes.
void overwrite_sectors(const std::string &image, double share, uint64_t seed) {
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    const uint64_t sectors = st.st_size / 2048;
    std::mt19937_64 rng(seed);
    const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char junk[2048];
    for (uint64_t i = 0; i < static_cast<uint64_t>(sectors * share); ++i) {
        for (char &c : junk)
            c = static_cast<char>(rng());
        ASSERT_EQ(2048, pwrite(fd, junk, sizeof junk, (rng() % sectors) * 2048));
    }
    close(fd);
}

class Recovery : public Cli {};

TEST_F(Recovery, ASetOfThreeCdsSurvivesTheLossOfOneAndRefusesMore) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    // Just over a CD of files in blocks par2 takes whole, and a few small ones
    // with names to find.
    const std::string src = vol + "/Archive";
    make_dirs(src + "/Films/2019");
    make_dirs(src + "/Notes");
    const int mib[] = {96, 96, 64, 64, 64, 64, 64, 64, 32, 32, 32};
    for (size_t i = 0; i < sizeof mib / sizeof mib[0]; ++i)
        random_file(src + "/Films/" + (i < 5 ? "2019/" : "") + "reel " + std::to_string(i) + ".mkv",
                    static_cast<uint64_t>(mib[i]) << 20, seed + i);
    random_file(src + "/Notes/caf\xc3\xa9 list.txt", 3000, seed + 100);
    random_file(src + "/Notes/a b.txt", 10, seed + 101);
    write_file(src + "/Notes/empty", "");
    random_file(src + "/Notes/back\\slash.txt", 20, seed + 102); // par2 would make it a folder
    ASSERT_EQ(0, tool("create Set --dest " + quote(vol + "/out dir") + " --size cd -q").status);
    ToolRun add = tool("add Set " + quote(src + "/Films") + " " + quote(src + "/Notes"));
    ASSERT_EQ(0, add.status) << add.err;

    // The preview says the level and the extra disc before anything is made.
    const std::vector<std::string> before = list_dir(vol + "/.systemfile/isodata");
    ToolRun preview = tool("split Set --recovery --preview");
    ASSERT_EQ(0, preview.status) << preview.err;
    std::cout << preview.out;
    EXPECT_NE(std::string::npos, preview.out.find("and a recovery disc")) << preview.out;
    EXPECT_NE(std::string::npos, preview.out.find("Set recovery: at most")) << preview.out;
    EXPECT_NE(std::string::npos, preview.out.find("any 1 disc of the set can be lost"))
        << preview.out;
    EXPECT_EQ(before, list_dir(vol + "/.systemfile/isodata")) << "a preview makes nothing";

    ToolRun split = tool("split Set --recovery --json");
    ASSERT_EQ(0, split.status) << split.err;
    const Json r = Json::parse(split.out);
    ASSERT_EQ(3u, r["discs"].size()) << split.out;
    EXPECT_EQ(1, r["recovery"]["level"]);
    EXPECT_TRUE(r["recovery"]["extraDisc"].get<bool>());
    EXPECT_TRUE(r["discs"][2]["recoveryOnly"].get<bool>());
    std::vector<std::string> images;
    for (const Json &d : r["discs"]) {
        const std::string name = d["name"];
        ToolRun b = tool("build " + quote(name) + " --wait -q");
        ASSERT_EQ(0, b.status) << name << ": " << b.err;
        images.push_back(vol + "/out dir/" + name + ".iso");
        struct stat st;
        ASSERT_EQ(0, stat(images.back().c_str(), &st));
        EXPECT_LE(static_cast<uint64_t>(st.st_size), r["sizeClassBytes"].get<uint64_t>());
    }
    EXPECT_EQ(vol + "/out dir/Set recovery.iso", images[2]);
    // A source written since the recovery data was made: its disc is not built
    // again (the data would not rebuild it); the image built before stays.
    std::string on_first;
    for (const Json &f : Json::parse(tool("find '*' --json").out))
        if (f["disc"] == 1 && f["bytes"] > 0) on_first = f["path"];
    ASSERT_FALSE(on_first.empty());
    ASSERT_EQ(0, system(("printf x >> " + quote(src + "/" + on_first)).c_str()));
    ToolRun refused = tool("build " + quote("Set 1 of 2") + " --wait");
    EXPECT_EQ(7, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find(on_first + " changed since the set's recovery"))
        << refused.err;
    struct stat kept;
    EXPECT_EQ(0, stat(images[0].c_str(), &kept));
    ASSERT_EQ(0, system(("rm -rf " + quote(src)).c_str())); // only the discs are left

    // find: from the set's index on the volume, by name and by wildcard.
    struct Find {
        const char *pattern;
        const char *path; // the one file found
        int disc;
    } finds[] = {{"a b.txt", "Notes/a b.txt", 0},
                 {"caf\xc3\xa9*", "Notes/caf\xc3\xa9 list.txt", 0},
                 {"Notes/*list*", "Notes/caf\xc3\xa9 list.txt", 0},
                 {"reel 0.mkv", "Films/2019/reel 0.mkv", 0}};
    for (const Find &f : finds) {
        SCOPED_TRACE(f.pattern);
        ToolRun found = tool("find " + quote(f.pattern) + " --json");
        ASSERT_EQ(0, found.status) << found.err;
        const Json j = Json::parse(found.out);
        ASSERT_EQ(1u, j.size()) << found.out;
        EXPECT_EQ(f.path, j[0]["path"]);
        EXPECT_EQ(2, j[0]["discs"]);
        const std::string disc_name = j[0]["discName"];
        EXPECT_EQ("Set " + std::to_string(j[0]["disc"].get<int>()) + " of 2", disc_name);
        // The disc named holds the file.
        ToolRun on = run("isoinfo", "-R -f -i " + quote(vol + "/out dir/" + disc_name + ".iso"));
        EXPECT_NE(std::string::npos, on.out.find(std::string("/") + f.path)) << on.out;
    }
    EXPECT_EQ(11u, Json::parse(tool("find '*.mkv' --json").out).size());
    EXPECT_EQ(8, tool("find 'nothing*'").status);

    // A whole disc's files, and the set's list, checked in the folder repair made.
    auto repaired_whole = [&](const std::string &folder) {
        ToolRun c =
            run("sh", "-c " + quote("cd " + quote(folder) + " && sha256sum -c --quiet SHA256SUMS"));
        EXPECT_EQ(0, c.status) << c.out << c.err;
        EXPECT_EQ(15, atoi(sh("wc -l < " + quote(folder + "/SHA256SUMS")).c_str()));
        ASSERT_EQ(0, system(("rm -rf " + quote(folder)).c_str()));
    };
    // The disc of the larger files lost entirely.
    const std::string lost = images[0] + ".gone";
    ASSERT_EQ(0, rename(images[0].c_str(), lost.c_str()));
    ToolRun verify = tool("verify --image " + quote(images[1]));
    EXPECT_EQ(0, verify.status) << verify.out << verify.err;
    // Stopped once par2 works (Ctrl-C): nothing of the repair is left.
    const std::string stopped = vol + "/Stopped";
    sh("(" + std::string(ISOPROFILE_CLI) + " -q repair " + quote(images[1]) + " " +
       quote(images[2]) + " --into " + quote(stopped) +
       "; echo $? > /tmp/rc) >/dev/null 2>&1 & echo $! > /tmp/pid");
    for (int i = 0; i < 6000 && !is_dir(stopped + "/.isoprofile-repair"); ++i)
        usleep(10000);
    ASSERT_TRUE(is_dir(stopped + "/.isoprofile-repair"));
    sh("pkill -INT -P $(cat /tmp/pid)");
    for (int i = 0; i < 6000 && read_file("/tmp/rc").empty(); ++i)
        usleep(10000);
    EXPECT_EQ("130\n", read_file("/tmp/rc"));
    EXPECT_FALSE(is_dir(stopped)) << "the folder it made is gone";

    ToolRun fix = tool("repair " + quote(images[1]) + " " + quote(images[2]) + " --into " +
                       quote(vol + "/Restored"));
    ASSERT_EQ(0, fix.status) << fix.out << fix.err;
    repaired_whole(vol + "/Restored");

    // A tenth of the second disc's sectors overwritten; the first is back.
    ASSERT_EQ(0, rename(lost.c_str(), images[0].c_str()));
    ASSERT_EQ(0, system(("cp " + quote(images[1]) + " " + quote(images[1] + ".whole")).c_str()));
    overwrite_sectors(images[1], 0.10, seed);
    verify = tool("verify --image " + quote(images[1]));
    EXPECT_EQ(10, verify.status) << verify.out;
    EXPECT_NE(std::string::npos, verify.out.find("the set can repair them")) << verify.out;
    ToolRun state = tool("repair " + quote(images[0]) + " " + quote(images[1]) + " " +
                         quote(images[2]) + " --check");
    EXPECT_EQ(10, state.status) << state.out;
    EXPECT_NE(std::string::npos, state.out.find("disc 2 (Set 2 of 2): ")) << state.out;
    EXPECT_NE(std::string::npos, state.out.find("disc 1 (Set 1 of 2): ")) << "whole: " << state.out;
    EXPECT_NE(std::string::npos, state.out.find("the set can repair them")) << state.out;
    fix = tool("repair " + quote(images[0]) + " " + quote(images[1]) + " " + quote(images[2]) +
               " --into " + quote(vol + "/Restored 2"));
    ASSERT_EQ(0, fix.status) << fix.out << fix.err;
    repaired_whole(vol + "/Restored 2");

    // The first disc and the recovery disc both lost: beyond the level. The
    // second disc is whole again, so its files are saved and named.
    ASSERT_EQ(0, rename((images[1] + ".whole").c_str(), images[1].c_str()));
    state = tool("repair " + quote(images[1]) + " --check");
    EXPECT_EQ(8, state.status) << state.out;
    EXPECT_NE(std::string::npos, state.out.find("disc 1 (Set 1 of 2): not at hand")) << state.out;
    EXPECT_NE(std::string::npos, state.out.find("the set cannot repair them")) << state.out;
    fix = tool("repair " + quote(images[1]) + " --into " + quote(vol + "/Restored 3"));
    EXPECT_EQ(8, fix.status) << fix.out;
    EXPECT_NE(std::string::npos, fix.err.find("cannot be rebuilt")) << fix.err;
    EXPECT_NE(std::string::npos, fix.err.find("files are whole and were saved")) << fix.err;
    const Json all = Json::parse(tool("find '*' --json").out);
    ASSERT_EQ(15u, all.size());
    for (const Json &f : all) {
        const std::string p = f["path"];
        SCOPED_TRACE(p);
        struct stat st;
        EXPECT_EQ(f["disc"] == 2, stat((vol + "/Restored 3/" + p).c_str(), &st) == 0);
        if (f["disc"] == 2) {
            EXPECT_NE(std::string::npos, fix.err.find(p)) << "named as saved";
        }
    }
}

} // namespace

namespace {

// The plan for discs of these blocks of files (files of one block each) and room
// (in volumes of one block): losing any `level` discs leaves at least as many
// recovery blocks on the others as the lost discs held blocks of files, and no
// disc holds more than its room.
TEST(RecoveryPlan, SurvivesTheLossOfAnyLevelDiscs) {
    constexpr uint64_t kBlock = 1 << 20;
    struct Case {
        int level;
        std::vector<uint64_t> files, room; // per disc, in blocks
        uint64_t extra_room;               // blocks
        bool extra;                        // an extra disc is needed
    } cases[] = {
        {1, {300, 300, 300}, {200, 200, 200}, 600, false}, // room enough on the discs
        {1, {600, 30}, {5, 560}, 600, true},               // full discs: the extra disc
        {1, {600, 600, 600, 600}, {10, 10, 10, 10}, 700, true},
        {2, {200, 200, 200, 200}, {400, 400, 400, 400}, 600, false},
        {1, {100}, {500}, 600, true}, // one disc alone cannot survive its own loss
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(c.files.size()) +
                     " discs");
        std::vector<std::vector<frontend::SetFile>> files(c.files.size());
        std::vector<uint64_t> room;
        for (size_t k = 0; k < c.files.size(); ++k) {
            for (uint64_t i = 0; i < c.files[k]; ++i)
                files[k].push_back({"d" + std::to_string(k) + "/f" + std::to_string(i), kBlock});
            room.push_back(c.room[k] * (kBlock + 4096) + (4u << 20));
        }
        const frontend::RecoveryPlan p =
            frontend::plan_recovery(c.level, files, room, c.extra_room * (kBlock + 4096));
        ASSERT_TRUE(p.feasible);
        EXPECT_EQ(c.extra, p.extra_disc);
        const size_t n = p.data_blocks.size();
        for (size_t k = 0; k < c.files.size(); ++k)
            EXPECT_LE(p.volumes[k] * p.volume_bytes, room[k]) << "disc " << k + 1;
        // Every set of `level` discs lost, by bit mask.
        for (uint32_t lost = 0; lost < (1u << n); ++lost) {
            if (__builtin_popcount(lost) != c.level) continue;
            uint64_t need = 0, held = 0;
            for (size_t k = 0; k < n; ++k)
                if (lost & (1u << k))
                    need += p.data_blocks[k];
                else
                    held += p.volumes[k] * p.blocks_per_volume;
            EXPECT_GE(held, need) << "discs lost: mask " << lost;
        }
    }
}

} // namespace

namespace {

// Higher levels need room on the discs: the preview packs them with more (no
// data is read: the files are sparse), and a level no packing can hold is refused.
TEST_F(Recovery, HigherLevelsPackTheDiscsWithMoreRoom) {
    make_dirs(vol + "/Big");
    for (int i = 0; i < 20; ++i) {
        const std::string f = vol + "/Big/part " + std::to_string(i) + ".bin";
        write_file(f, "");
        ASSERT_EQ(0, truncate(f.c_str(), 64ll << 20));
    }
    ASSERT_EQ(0, tool("create Big --dest " + quote(vol + "/out dir") + " --size cd -q").status);
    ASSERT_EQ(0, tool("add Big " + quote(vol + "/Big")).status);
    size_t discs[3] = {0, 0, 0};
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        ToolRun p = tool("split Big --preview --json" +
                         (level ? " --recovery " + std::to_string(level) : std::string()));
        ASSERT_EQ(0, p.status) << p.err;
        const Json j = Json::parse(p.out);
        discs[level] = j["discs"].size();
        for (const Json &d : j["discs"])
            EXPECT_LE(d["imageBytes"].get<uint64_t>(), j["sizeClassBytes"].get<uint64_t>());
        if (level) {
            EXPECT_EQ(level, j["recovery"]["level"]);
        }
    }
    std::cout << "discs by level: " << discs[0] << ", " << discs[1] << ", " << discs[2] << "\n";
    EXPECT_LT(discs[0], discs[1]);
    EXPECT_LT(discs[1], discs[2]);
    ToolRun refused = tool("split Big --preview --recovery 9");
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("choose a lower level")) << refused.err;
    EXPECT_EQ(2, tool("split Big --recovery 0").status) << "levels are 1 to 9";
}

} // namespace
