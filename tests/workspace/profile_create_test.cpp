// SPDX-License-Identifier: MIT
#include "isoplatform.h"
#include "support/sandbox.hpp"

#include <algorithm>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

// Lets a test take the MAC address away; otherwise the platform's answer.
static bool g_no_mac = false;
// Takes the place of the library's function of the same name, as the dynamic linker finds the
// definition in the program first. Calls go on to the real one unless g_no_mac is set, in which
// case null stands for an interface without an address.
extern "C" char *LIB_Get_Strdup_Mac_Address(const char *ifname, const char *sep) {
    if (g_no_mac) return nullptr;
    using Fn = char *(*)(const char *, const char *);
    // RTLD_NEXT finds the next definition after this one; a plain lookup by name could return this
    // function and recurse without end. Being static, the pointer is looked up once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "LIB_Get_Strdup_Mac_Address"));
    return real(ifname, sep);
}

namespace {

// Creates profiles, either directly with LIB_Creat_ISO_Root or through the calls that also store
// the options, and checks the directory made, the record filled in and the configuration read
// back. Failing calls are checked for what they leave behind on the volume. The helpers build the
// input: options() a request, blank() a record with marks in it.
class ProfileCreate : public SandboxTest {
  protected:
    void TearDown() override {
        // Reset here as well as in the test, since an assertion that ends a test early would
        // otherwise leave later tests without an address.
        g_no_mac = false;
        SandboxTest::TearDown();
    }
    // The destination path is allocated with strdup and belongs to the caller, who frees it. The
    // name is cut to the size of its field.
    static IsoImgConf options(const std::string &name, const std::string &dest,
                              int size_class = 1) {
        IsoImgConf c;
        memset(&c, 0, sizeof c);
        c.creatIsoImgstatus = 0;
        c.lmtSize = size_class;
        strcpy(c.rockRidge, "-r");
        strcpy(c.udf, "");
        strcpy(c.jolietCharset, "-jcharset UTF-8");
        snprintf(c.isoImgName, sizeof c.isoImgName, "%s", name.c_str());
        c.pIsoImgFilePath = strdup(dest.c_str());
        return c;
    }
    // The status and reserved marks let a test see whether a call touched those fields. Clearing
    // the whole record first, padding included, lets tests compare records with memcmp.
    static IsoImgInfo blank() {
        IsoImgInfo i;
        memset(&i, 0, sizeof i);
        i.status = 77;
        strcpy(i.reserved, "caller's");
        return i;
    }
    static std::string isodata(const std::string &vol) { return vol + "/.systemfile/isodata"; }
};

TEST(SizeClass, Limits) {
    struct Case {
        int size_class;
        // Classes outside 1 to 3 get the limit of class 2.
        uint64_t limit;
    } cases[] = {{1, 650000},  {2, 4700000}, {3, 8500000},
                 {0, 4700000}, {4, 4700000}, {-1, 4700000}};
    for (const Case &c : cases)
        EXPECT_EQ(c.limit, LIB_ISO_Image_Num_2_Limit_Size(c.size_class));
}

TEST_F(ProfileCreate, SpaceCheckOnRealVolumes) {
    // Sizes are in KiB. The first volume has just what class 2 needs and passes, the second is 4
    // KiB short and does not, so the limit itself still counts as enough.
    Volume &exact = volume("HD_a2", 4700000);
    Volume &short_by_a_page = volume("HD_b2", 4700000 - 4);
    EXPECT_EQ(4700000, LIB_Is_Enough_Partition_Size1(exact.path().c_str(), 2));
    // On success the result is the limit of the class and not the free space: the same volume
    // gives 650000 for class 1.
    EXPECT_EQ(650000, LIB_Is_Enough_Partition_Size1(exact.path().c_str(), 1));
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Is_Enough_Partition_Size1(exact.path().c_str(), 3));
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE,
              LIB_Is_Enough_Partition_Size1(short_by_a_page.path().c_str(), 2));
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE,
              LIB_Is_Enough_Partition_Size1("/mnt/HD/none", 1)); // lookup fails: no space
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Is_Enough_Partition_Size1(nullptr, 1));
}

TEST_F(ProfileCreate, SaveMakesTheProfileDirectory) {
    // Class 1, the default of options(), needs 650000 KiB, so this volume is large enough.
    Volume &v = volume("HD_a2", 700000);
    make_dirs(v / "out dir");
    const std::string name = "Holiday 'x' $(id) \\ caf\xc3\xa9";
    IsoImgConf conf = options(name, v / "out dir");
    IsoImgConf *pc = &conf;
    IsoImgInfo info = blank();
    // Taken before the call, so the stamp in the directory name cannot be earlier.
    time_t before = time(nullptr);
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Add_Iso_Image_Config(&pc, &info));
    std::vector<std::string> dirs = list_dir(isodata(v.path()));
    ASSERT_EQ(1u, dirs.size());
    // The directory name is 12 characters of MAC address, an underscore and 14 digits of date and
    // time, so the stamp starts at index 13.
    const std::string stamp = dirs[0].substr(13);
    EXPECT_EQ(sandbox_mac() + "_", dirs[0].substr(0, 13));
    EXPECT_EQ(14u, stamp.size());
    char expect[16];
    strftime(expect, sizeof expect, "%Y%m%d%H%M%S", gmtime(&before));
    // Both strings are 14 digits with the year first, so comparing them as text orders them by
    // time. The stamp is in UTC, hence gmtime above.
    EXPECT_GE(stamp, std::string(expect));
    EXPECT_EQ(isodata(v.path()) + "/" + dirs[0], info.profilePath);
    // The id is the stamp read as one number, such as 20240101000000. That needs more than 32
    // bits.
    EXPECT_EQ(std::stoull(stamp), info.profileId);
    EXPECT_EQ(name, info.isoImgName);
    // The displayed name adds only the date, the first 8 digits of the stamp.
    EXPECT_EQ(name + "(" + stamp.substr(0, 8) + ")", info.displayName);
    EXPECT_EQ(77, info.status);
    EXPECT_STREQ("caller's", info.reserved);
    EXPECT_EQ((std::vector<std::string>{name, "isoimgconf.xml"}), list_dir(info.profilePath));
    EXPECT_TRUE(list_dir(std::string(info.profilePath) + "/" + name).empty());
    // The call also writes the mount point of the destination into the caller's options.
    EXPECT_STREQ("/mnt/HD/HD_a2", conf.mntPoint);
    free(conf.pIsoImgFilePath);

    IsoImgConf stored;
    memset(&stored, 0, sizeof stored);
    IsoImgConf *ps = &stored;
    // Any result from 0 up counts as success. The call allocates the path in the record, which is
    // freed below.
    ASSERT_GE(LIB_Get_Iso_image_Conf(&ps, &info), 0);
    EXPECT_EQ(1, stored.lmtSize);
    EXPECT_STREQ("", stored.udf);
    EXPECT_STREQ("", stored.link);
    EXPECT_EQ(name, stored.isoImgName);
    EXPECT_STREQ("/mnt/HD/HD_a2", stored.mntPoint);
    EXPECT_EQ(v / "out dir", stored.pIsoImgFilePath);
    free(stored.pIsoImgFilePath);
}

TEST_F(ProfileCreate, FailuresCreateNothing) {
    Volume &small = volume("HD_a2", 600000);
    make_dirs(small / "out");
    IsoImgInfo info = blank();
    IsoImgInfo untouched = info;
    {
        IsoImgConf conf = options("img", small / "out", 1); // 650000 needed
        IsoImgConf *pc = &conf;
        EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Save_Add_Iso_Image_Config(&pc, &info));
        free(conf.pIsoImgFilePath);
    }
    Volume &v = volume("HD_b2", 700000);
    // As a folder name, the empty string, "." and ".." would mean an existing directory and "a/b"
    // a nested one. The last name does not fit its field.
    struct Case {
        const char *why;
        std::string dest, name;
    } cases[] = {
        {"destination missing", v / "none", "img"},
        {"empty name", v.path(), ""},
        {"dot", v.path(), "."},
        {"dot dot", v.path(), ".."},
        {"slash", v.path(), "a/b"},
        {"longer than the field", v.path(), std::string(260, 'n')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ISOPROFILE_ERR_DESTINATION,
                  LIB_Creat_ISO_Root(c.dest.c_str(), c.name.c_str(), &info));
    }
    // The MAC address is part of the directory name, so without it no profile can be made.
    g_no_mac = true;
    EXPECT_EQ(ISOPROFILE_ERR_DESTINATION, LIB_Creat_ISO_Root(v.path().c_str(), "img", &info));
    g_no_mac = false;
    // None of the failures above wrote to the caller's record.
    EXPECT_EQ(0, memcmp(&untouched, &info, sizeof info));
    // Not even the parent folder is left behind.
    EXPECT_FALSE(exists(small / ".systemfile"));
    EXPECT_FALSE(exists(v / ".systemfile"));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Save_Add_Iso_Image_Config(nullptr, &info));
}

// Room for the profile's folders but not for its configuration file: a profile
// that no scan would list and no refresh would remove is not made.
TEST_F(ProfileCreate, NoProfileWithoutItsConfiguration) {
    Volume &v = volume("HD_a2", 1024);
    umount2(v.path().c_str(), MNT_DETACH);
    // 700 MiB are 716800 KiB, enough for class 1, so the space check passes. The five inodes go to
    // the root, .systemfile, isodata, the profile directory and its staging folder, which leaves
    // none for the configuration file.
    ASSERT_EQ(0, mount("tmpfs", v.path().c_str(), "tmpfs", 0, "size=700m,nr_inodes=5"));
    IsoImgInfo zero;
    memset(&zero, 0, sizeof zero);
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "root");
        IsoImgInfo info = blank();
        IsoImgConf conf = options("img", v.path());
        IsoImgConf *pc = &conf;
        EXPECT_EQ(ISOPROFILE_ERR_DESTINATION,
                  save ? LIB_Save_Add_Iso_Image_Config(&pc, &info)
                       : LIB_Creat_ISO_Root(v.path().c_str(), "img", &info));
        free(conf.pIsoImgFilePath);
        // By this point of failure the record has been cleared, marks included, so the caller is
        // left with no path to a profile that is gone.
        EXPECT_EQ(0, memcmp(&zero, &info, sizeof info));
        // The profile directory is removed again while isodata stays. The second round then has
        // two inodes left and fails at the same step.
        EXPECT_EQ(std::vector<std::string>{}, list_dir(isodata(v.path())));
    }
}

// The write of the options gets a copy: a destination with "&" stays as the
// caller gave it, in the caller's record and in the file, save after save.
TEST_F(ProfileCreate, TheCallersRecordStaysTheCallers) {
    Volume &v = volume("HD_a2", 700000);
    make_dirs(v / "Tom&Jerry");
    IsoImgConf conf = options("img", v / "Tom&Jerry");
    IsoImgConf *pc = &conf;
    // The second round uses the same record. Had the first one left an escaped "&" in it, the path
    // would no longer name the folder.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        IsoImgInfo info = blank();
        ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Add_Iso_Image_Config(&pc, &info));
        EXPECT_EQ(v / "Tom&Jerry", conf.pIsoImgFilePath);
        IsoImgConf stored;
        memset(&stored, 0, sizeof stored);
        IsoImgConf *ps = &stored;
        ASSERT_GE(LIB_Get_Iso_image_Conf(&ps, &info), 0);
        EXPECT_EQ(v / "Tom&Jerry", stored.pIsoImgFilePath);
        free(stored.pIsoImgFilePath);
    }
    free(conf.pIsoImgFilePath);
}

TEST_F(ProfileCreate, ProfilesInOneSecondTakeTheNextSeconds) {
    Volume &v = volume("HD_a2");
    IsoImgInfo a = blank(), b = blank(), c = blank();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Root(v.path().c_str(), "x", &a));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Root(v.path().c_str(), "x", &b));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Root(v.path().c_str(), "x", &c));
    // The id has a resolution of one second, so a later profile made within that second moves on
    // to the next free one.
    EXPECT_LT(a.profileId, b.profileId);
    EXPECT_LT(b.profileId, c.profileId);
    EXPECT_EQ(3u, list_dir(isodata(v.path())).size());
}

TEST_F(ProfileCreate, ConcurrentCreatorsGetDirectoriesOfTheirOwn) {
    Volume &v = volume("HD_a2");
    const int n = 12;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int gate[2];
    // Holds the children back so that they start together. They block reading this pipe until the
    // parent closes its writing end.
    ASSERT_EQ(0, pipe(gate));
    for (int i = 0; i < n; ++i) {
        if (fork() == 0) {
            // Each child must close its own copy of the writing end, or the read below would never
            // see the end of the pipe.
            close(gate[1]);
            char ch;
            if (read(gate[0], &ch, 1) < 0) _exit(1);
            IsoImgInfo info = blank();
            int rc = LIB_Creat_ISO_Root(v.path().c_str(), "img", &info);
            // A line this short goes into the pipe in one piece, so lines of different children do
            // not mix.
            std::string line = std::to_string(rc) + " " + std::to_string(info.profileId) + " " +
                               info.profilePath + "\n";
            if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
            _exit(0);
        }
    }
    // Without this, read_all would wait for ever, as the parent itself would still count as a
    // writer.
    close(fds[1]);
    close(gate[0]);
    close(gate[1]);
    const std::string out = read_all(fds[0]);
    while (wait(nullptr) > 0) {
    }
    std::set<std::string> ids, paths;
    std::istringstream lines(out);
    std::string rc, id, path;
    while (lines >> rc >> id >> path) {
        EXPECT_EQ("0", rc);
        ids.insert(id);
        paths.insert(path);
    }
    // Sets drop duplicates, so 12 ids and 12 paths mean that no two processes shared a profile.
    EXPECT_EQ(static_cast<size_t>(n), ids.size());
    EXPECT_EQ(static_cast<size_t>(n), paths.size());
    EXPECT_EQ(static_cast<size_t>(n), list_dir(isodata(v.path())).size());
}

TEST_F(ProfileCreate, SaveAsACopyStartsFromTheSourcesArchive) {
    Volume &v = volume("HD_a2", 700000);
    make_dirs(v / "src");
    write_file(v / "src/a.jpg", "a");
    IsoImgConf conf = options("Holiday", v.path());
    IsoImgConf *pc = &conf;
    IsoImgInfo holiday = blank();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Add_Iso_Image_Config(&pc, &holiday));
    free(conf.pIsoImgFilePath);
    std::string staging = std::string(holiday.profilePath) + "/Holiday";
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path((v / "src/a.jpg").c_str(), staging.c_str(), 0));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&holiday));

    IsoImgConf trip_conf = options("Trip", v.path());
    IsoImgConf *pt = &trip_conf;
    IsoImgInfo trip = blank();
    // The source's archive holds a folder called Holiday, but its content goes into the new
    // profile's own folder, Trip.
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Load_Iso_Image_Config(&pt, &holiday, &trip));
    free(trip_conf.pIsoImgFilePath);
    EXPECT_EQ((std::vector<std::string>{"a.jpg -> " + v / "src/a.jpg"}),
              tree(std::string(trip.profilePath) + "/Trip"));

    // A source that was never saved: the new profile keeps its empty staging tree.
    IsoImgInfo unsaved = blank();
    ASSERT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Root(v.path().c_str(), "Unsaved", &unsaved));
    IsoImgConf copy_conf = options("Copy", v.path());
    IsoImgConf *pcc = &copy_conf;
    IsoImgInfo copy = blank();
    // With no archive to start from, the call still succeeds.
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Load_Iso_Image_Config(&pcc, &unsaved, &copy));
    free(copy_conf.pIsoImgFilePath);
    EXPECT_TRUE(is_dir(std::string(copy.profilePath) + "/Copy"));
    EXPECT_EQ(std::vector<std::string>{}, tree(std::string(copy.profilePath) + "/Copy"));
}

} // namespace

namespace {

// The library's world is /mnt/HD/<volume>: a destination elsewhere, or leading
// elsewhere through a link, makes no profile anywhere. Run where "/" is a tmpfs
// of the test's own, so that a fault would write there and not to the host.
TEST_F(ProfileCreate, ADestinationOffTheVolumesMakesNoProfile) {
    Volume &v = volume("HD_a2", 8 * 1024 * 1024);
    make_dirs(v / "out");
    write_file(v / "a file", "");
    ASSERT_EQ(0, symlink("/tmp", (v / "to tmp").c_str()));
    make_dirs("/mnt/HD/HD_b9"); // a folder under /mnt/HD that is no mounted volume
    std::vector<std::string> root;
    for (const char *dest : {"/tmp", "/", "relative", "/mnt/HD", "/mnt/HD/HD_b9",
                             "/mnt/HD/HD_a2/a file", "/mnt/HD/HD_a2/to tmp"}) {
        SCOPED_TRACE(dest);
        // The callback runs with a root of its own, whose entries come back in "root" for the
        // checks below.
        int rc = in_private_root(
            [&] {
                // Creates the folder that "relative" would name from "/", so it is not refused
                // merely for being absent. The codes -98 and -97 mark trouble in the test itself.
                if (mkdir("/relative", 0755) != 0 || chdir("/") != 0) return -98;
                IsoImgConf c = options("Img", dest);
                IsoImgConf *pc = &c;
                IsoImgInfo info = blank();
                int r = LIB_Save_Add_Iso_Image_Config(&pc, &info);
                free(c.pIsoImgFilePath);
                IsoImgInfo other = blank();
                int r2 = LIB_Creat_ISO_Root(dest, "Img", &other);
                rmdir("/relative");
                // Both ways of creating a profile must agree on the result.
                return r == r2 ? r : -97;
            },
            &root);
        EXPECT_EQ(-3, rc);
        EXPECT_EQ(0, std::count(root.begin(), root.end(), ".systemfile"));
        EXPECT_FALSE(exists("/mnt/HD/HD_b9/.systemfile"));
        EXPECT_FALSE(exists(v / ".systemfile"));
    }
    // A link that stays on the volumes is followed there.
    ASSERT_EQ(0, symlink((v / "out").c_str(), (v / "to out").c_str()));
    IsoImgConf c = options("Img", v / "to out");
    IsoImgConf *pc = &c;
    IsoImgInfo info = blank();
    EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Add_Iso_Image_Config(&pc, &info));
    free(c.pIsoImgFilePath);
}

// Every file name made from the image name fits a directory entry: the name
// itself, ".tar", ".tmp", ".iso", and the hidden ".<name>.tar.part" and
// ".<name>.iso.part" of a save and a move.
TEST_F(ProfileCreate, NamesWhoseFilesCannotBeNamedAreRefused) {
    Volume &v = volume("HD_a2", 8 * 1024 * 1024);
    // The longest name built is ".<name>.tar.part", 10 characters more than the name. 245 gives
    // 255, the most a directory entry can hold on common Linux file systems, and 246 gives 256.
    for (size_t len : {245u, 246u, 250u, 259u}) {
        SCOPED_TRACE(len);
        IsoImgConf c = options(std::string(len, 'n'), v.path());
        IsoImgConf *pc = &c;
        IsoImgInfo info = blank();
        int rc = LIB_Save_Add_Iso_Image_Config(&pc, &info);
        free(c.pIsoImgFilePath);
        EXPECT_EQ(len <= 245 ? 0 : -3, rc);
        if (rc == 0) {
            // The longest accepted name is saved as well, which shows that its archive can really
            // be written.
            EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
            sh("rm -rf " + quote(info.profilePath));
        }
        // After a refusal, or once the accepted profile is deleted, no profile directory may be
        // left.
        EXPECT_TRUE(!exists(isodata(v.path())) || list_dir(isodata(v.path())).empty());
    }
}

} // namespace
