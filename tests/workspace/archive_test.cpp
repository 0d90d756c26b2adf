// SPDX-License-Identifier: MIT
#include "isoplatform.h"
#include "shared/profile_files.hpp"
#include "support/sandbox.hpp"

#include <algorithm>
#include <functional>
#include <unistd.h>

using namespace testsupport;

namespace {

// Fixture for saving and restoring a profile's selection. profile() makes a profile whose staging
// tree mirrors a small source folder, the tests save it with LIB_Save_Iso_Image_Vpath, change or
// damage something, then restore through LIB_Save_Mdify_Iso_Image_Config or
// LIB_Load_Iso_Image_Vpath and compare the tree and the profile directory.
class Archive : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2");
        make_dirs("/mnt/HD/HD_a2/src/sub");
        write_file("/mnt/HD/HD_a2/src/a", "a");
        write_file("/mnt/HD/HD_a2/src/sub/b", "b");
    }
    // The staging tree gets folders as folders and files as links with absolute targets, the shape
    // kMirror lists.
    IsoImgInfo profile(const std::string &name, const std::string &stamp = "20240101000000") {
        IsoImgInfo info = make_profile("/mnt/HD/HD_a2", stamp, name, "/mnt/HD/HD_a2");
        EXPECT_EQ(ISOPROFILE_OK,
                  LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/src", staging(info).c_str(), 0));
        // A fixed working directory for the test, wherever the call above left it; the stray-file
        // check on /pwned relies on it.
        EXPECT_EQ(0, chdir("/"));
        return info;
    }
    static std::string staging(const IsoImgInfo &i) {
        return isoprofile::files::files_of(i).staging_tree();
    }
    static std::vector<std::string> archives(const IsoImgInfo &i) {
        std::vector<std::string> out;
        // The length test comes first: for a three-letter name, size() - 4 would wrap around and
        // substr would throw.
        for (const std::string &n : list_dir(i.profilePath))
            if (n.size() > 4 && n.substr(n.size() - 4) == ".tar") out.push_back(n);
        return out;
    }
};

// The source folder as tree() prints its mirror: folders end in a slash, links show their target.
// The targets are absolute, so the same list holds after a restore into another profile.
const std::vector<std::string> kMirror = {"src/", "src/a -> /mnt/HD/HD_a2/src/a", "src/sub/",
                                          "src/sub/b -> /mnt/HD/HD_a2/src/sub/b"};

TEST_F(Archive, SaveDiscardAndRestoreWithHostileNames) {
    // Each name would be misread somewhere if it were passed on raw: quotes, $(id) and ; by a
    // shell, a colon as a remote host and a leading dash as an option by GNU tar, backslashes as
    // escape sequences.
    for (const char *name :
         {"Holiday", "my 'img' \"x\"", "back\\slash", "a\\0b\\n", "host:file", "new\nline",
          "-rf --checkpoint-action=exec=touch pwned", "caf\xc3\xa9 $(id) ;&|*"}) {
        SCOPED_TRACE(quote(name));
        IsoImgInfo info = profile(name);
        // This folder must outlive both the saves and the restore, whereas the stray old.tar must
        // be gone after the first save.
        make_dirs(std::string(info.profilePath) + "/" + name + ".tmp");
        write_file(std::string(info.profilePath) + "/old.tar", "stray");
        EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
        EXPECT_EQ((std::vector<std::string>{std::string(name) + ".tar"}), archives(info));
        // Change the selection, save again: the archive holds the second state.
        sh("rm -rf " + quote(staging(info) + "/src/sub"));
        EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
        // Added after the second save, so the restore has to drop it; src/sub, removed before that
        // save, must not come back either.
        write_file(staging(info) + "/src/later", "");
        LIB_Save_Mdify_Iso_Image_Config(&info);
        EXPECT_EQ((std::vector<std::string>{"src/", "src/a -> /mnt/HD/HD_a2/src/a"}),
                  tree(staging(info)));
        EXPECT_TRUE(is_dir(std::string(info.profilePath) + "/" + name + ".tmp"));
        EXPECT_TRUE(exists(isoprofile::files::files_of(info).config()));
        // A name taken as tar options would run touch in the current directory, so the file is
        // looked for in the profile directory and in the root.
        EXPECT_FALSE(exists(std::string(info.profilePath) + "/pwned"));
        EXPECT_FALSE(exists("/pwned"));
        // Every round uses the same stamp, so the profile goes before the next name is tried.
        sh("rm -rf " + quote(info.profilePath));
    }
}

TEST_F(Archive, NoStagingTreeKeepsTheEarlierArchive) {
    IsoImgInfo info = profile("Holiday");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    sh("rm -rf " + quote(staging(info)));
    // The save must fail here rather than replace the good archive with an empty one.
    EXPECT_NE(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    EXPECT_EQ((std::vector<std::string>{"Holiday.tar"}), archives(info));
}

TEST_F(Archive, ASaveOnAFullVolumeKeepsTheLastSavedState) {
    Volume &small = volume("HD_b1", 1024);
    IsoImgInfo info = make_profile(small.path(), "20240101000000", "Holiday", small.path());
    // Plain folders are enough: each needs at least one 512-byte tar header, so the 40 here take
    // 20,480 bytes or more and the 440 of the later save at least 225,280.
    for (int i = 0; i < 40; ++i)
        make_dirs(staging(info) + "/first" + std::to_string(i));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    const std::string saved = read_file(std::string(info.profilePath) + "/Holiday.tar");
    // A bigger selection on a volume filled to the last block.
    for (int i = 0; i < 400; ++i)
        make_dirs(staging(info) + "/d" + std::to_string(i));
    // cat stops with an error once the volume has no room left; the closing true hides that
    // status.
    sh("cat /dev/zero > " + small / "filler" + " 2>/dev/null; true");
    EXPECT_NE(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    // Compared as a bool so that a failure does not print two binary archives.
    EXPECT_TRUE(saved == read_file(std::string(info.profilePath) + "/Holiday.tar"));
    // The exact listing also shows that the failed save left no partial file behind.
    EXPECT_EQ((std::vector<std::string>{"Holiday", "Holiday.tar", "isoimgconf.xml"}),
              list_dir(info.profilePath));
    // With room again, the next save goes through.
    unlink((small / "filler").c_str());
    EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    EXPECT_TRUE(saved != read_file(std::string(info.profilePath) + "/Holiday.tar"));
}

TEST_F(Archive, DiscardOfANeverSavedProfileFailsAndKeepsItsStagingTree) {
    IsoImgInfo info = profile("Holiday");
    const auto before = tree(staging(info));
    // With no archive to go back to, the call has to fail before it touches the staging tree,
    // which is the sole copy of the selection.
    EXPECT_NE(ISOPROFILE_OK, LIB_Save_Mdify_Iso_Image_Config(&info));
    EXPECT_TRUE(is_dir(staging(info)));
    EXPECT_EQ(before, tree(staging(info)));
}

TEST_F(Archive, RestoreIntoAnotherProfile) {
    IsoImgInfo holiday = profile("Holiday");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&holiday));
    IsoImgInfo trip = make_profile("/mnt/HD/HD_a2", "20240102000000", "Trip", "/mnt/HD/HD_a2");
    write_file(staging(trip) + "/old", "");
    LIB_Load_Iso_Image_Vpath(&holiday, &trip);
    EXPECT_EQ(kMirror, tree(staging(trip)));
    // The archive's top folder carries the name Holiday; its content must end up under Trip's own
    // staging folder, not beside it.
    EXPECT_FALSE(exists(std::string(trip.profilePath) + "/Holiday"));
    EXPECT_EQ(kMirror, tree(staging(holiday)));
}

TEST_F(Archive, AStaleProfileLeavesTheWorkingDirectoryAlone) {
    IsoImgInfo info = profile("Holiday");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    sh("rm -rf " + quote(info.profilePath));
    // The working directory is laid out like a profile directory, so a call that failed to enter
    // the missing one and went on with relative names would delete or write something here.
    make_dirs("/tmp/cwd/Holiday/inside");
    write_file("/tmp/cwd/keep.tar", "");
    ASSERT_EQ(0, chdir("/tmp/cwd"));
    EXPECT_NE(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    EXPECT_NE(ISOPROFILE_OK, LIB_Save_Mdify_Iso_Image_Config(&info));
    EXPECT_TRUE(is_dir("/tmp/cwd/Holiday/inside"));
    EXPECT_TRUE(exists("/tmp/cwd/keep.tar"));
    EXPECT_FALSE(exists("/tmp/cwd/Holiday.tar"));
}

} // namespace

namespace {

// A damaged archive never costs the current selection: a truncated or corrupt
// one fails and leaves the staging tree as it was; entries beside the staging
// tree's folder never reach the profile directory.
TEST_F(Archive, ADamagedArchiveKeepsTheStagingTree) {
    IsoImgInfo info = profile("Holiday");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    const std::string dir = info.profilePath, tar = dir + "/Holiday.tar";
    const std::string good = read_file(tar), conf = read_file(dir + "/isoimgconf.xml");
    // The selection moves on after the save: src/later is in the staging tree but not in the
    // archive, so an unwanted restore would show.
    write_file("/mnt/HD/HD_a2/src/later", "l");
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/src", staging(info).c_str(), 0));
    ASSERT_EQ(0, chdir("/"));
    const std::vector<std::string> current = tree(staging(info));
    // Each damage starts from the good bytes, not from the previous case. The truncated archive
    // keeps 1536 bytes, three whole 512-byte blocks, so it breaks off between blocks; the corrupt
    // one keeps its first header intact.
    struct Case {
        const char *name;
        std::function<void()> damage;
    } cases[] = {
        {"truncated", [&] { write_file(tar, good.substr(0, 1024 + 512)); }},
        {"corrupt",
         [&] { write_file(tar, good.substr(0, 512) + std::string(good.size() - 512, 'x')); }},
        {"missing", [&] { unlink(tar.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        EXPECT_NE(ISOPROFILE_OK, LIB_Save_Mdify_Iso_Image_Config(&info));
        EXPECT_EQ(current, tree(staging(info)));
        // Holiday.tar is taken out of the listing because the missing case has none; whatever else
        // is there must match exactly.
        EXPECT_EQ((std::vector<std::string>{"Holiday", "isoimgconf.xml"}), [&] {
            auto v = list_dir(dir);
            v.erase(std::remove(v.begin(), v.end(), "Holiday.tar"), v.end());
            return v;
        }());
    }
    // Archives made by hand: each holds the staging tree's folder and one entry a
    // staging tree never holds. Nothing is extracted; the selection stays.
    const struct {
        // entry is Python source pasted after "e = " in the script below; further statements
        // follow semicolons. A size of 4 matches the four bytes of b'evil'.
        const char *what, *entry;
    } forged[] = {
        {"a file beside the folder", "tarfile.TarInfo('isoimgconf.xml'); e.size = 4"},
        {"a file inside it", "tarfile.TarInfo('Holiday/x/file'); e.size = 4"},
        {"a climb", "tarfile.TarInfo('Holiday/../../escaped'); e.type = tarfile.DIRTYPE"},
        {"an absolute name", "tarfile.TarInfo('/tmp/absolute'); e.type = tarfile.DIRTYPE"},
        {"a hard link", "tarfile.TarInfo('Holiday/shadow'); e.type = tarfile.LNKTYPE; "
                        "e.linkname = '/etc/shadow'"},
        {"a device node", "tarfile.TarInfo('Holiday/null'); e.type = tarfile.CHRTYPE; "
                          "e.devmajor = 1; e.devminor = 3"},
        {"a fifo behind a long name",
         "tarfile.TarInfo('Holiday/' + 'd' * 200 + '/fifo'); e.type = tarfile.FIFOTYPE"},
    };
    for (const auto &f : forged) {
        SCOPED_TRACE(f.what);
        // The long name has 8 + 200 + 5 = 213 characters, more than the 100-byte name field of a
        // tar header, so its real path is in a PAX extended header. The other entries use GNU
        // format.
        const std::string format = strstr(f.what, "long") ? "PAX" : "GNU";
        write_file("/tmp/forge.py",
                   "import io, sys, tarfile\n"
                   "with tarfile.open(sys.argv[1], 'w', format=tarfile." +
                       format +
                       "_FORMAT) as t:\n"
                       "    d = tarfile.TarInfo('Holiday')\n"
                       "    d.type = tarfile.DIRTYPE\n"
                       "    t.addfile(d)\n"
                       "    e = " +
                       f.entry +
                       "\n"
                       "    t.addfile(e, io.BytesIO(b'evil') if e.size else None)\n");
        sh("python3 /tmp/forge.py " + quote(tar));
        EXPECT_NE(ISOPROFILE_OK, LIB_Save_Mdify_Iso_Image_Config(&info));
        EXPECT_EQ(current, tree(staging(info)));
        // The first forged entry bears the name of the profile's configuration file, hence the
        // comparison of its content.
        EXPECT_EQ(conf, read_file(dir + "/isoimgconf.xml"));
        EXPECT_EQ((std::vector<std::string>{"Holiday", "Holiday.tar", "isoimgconf.xml"}),
                  list_dir(dir));
        EXPECT_FALSE(exists("/tmp/absolute"));
    }
    // A good archive again: restored, and the previous tree gone with its folder.
    write_file(tar, good);
    // The earlier refusals must not block a valid restore. src/later is absent from the expected
    // tree, which shows that the saved state replaced the current one.
    EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Mdify_Iso_Image_Config(&info));
    EXPECT_EQ((std::vector<std::string>{"src/", "src/a -> /mnt/HD/HD_a2/src/a", "src/sub/",
                                        "src/sub/b -> /mnt/HD/HD_a2/src/sub/b"}),
              tree(staging(info)));
    EXPECT_EQ((std::vector<std::string>{"Holiday", "Holiday.tar", "isoimgconf.xml"}),
              list_dir(dir));
}

} // namespace
