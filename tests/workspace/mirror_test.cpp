// SPDX-License-Identifier: MIT
#include "isoplatform.h"
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Mirrors a source folder or file into a staging tree as real folders and absolute links, then
// compares the tree with the expected listing. Other tests use the walk that counts entries and
// the file size query. The library calls can change the working directory of the process, so tests
// that depend on it set or check it themselves.
class Mirror : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2");
        make_dirs("/mnt/HD/HD_a2/Photos/2019");
        write_file("/mnt/HD/HD_a2/Photos/2019/a.jpg", "a");
        write_file("/mnt/HD/HD_a2/Photos/top.jpg", "t");
        // The destination must exist beforehand, since the mirror refuses a missing one.
        make_dirs(staging);
    }
    // A failed getcwd gives an empty string, which equals none of the paths the tests expect.
    std::string cwd() {
        char buf[4096];
        return getcwd(buf, sizeof buf) ? buf : "";
    }
    // Initialised when the fixture is constructed, so it is ready by the time SetUp uses it.
    const std::string staging = "/mnt/HD/HD_a2/stage";
};

TEST_F(Mirror, DirectoriesAndAbsoluteLinks) {
    EXPECT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", staging.c_str(), 0));
    EXPECT_EQ((std::vector<std::string>{"Photos/", "Photos/2019/",
                                        "Photos/2019/a.jpg -> /mnt/HD/HD_a2/Photos/2019/a.jpg",
                                        "Photos/top.jpg -> /mnt/HD/HD_a2/Photos/top.jpg"}),
              tree(staging));
    // A side effect callers must know: after a successful mirror the process stands in the staging
    // tree.
    EXPECT_EQ(staging, cwd());
}

TEST_F(Mirror, SourcesAreResolvedFirst) {
    ASSERT_EQ(0, symlink("/mnt/HD/HD_a2/Photos", "/mnt/HD/HD_a2/alias"));
    // The path leads through a link and back over "..", and comes out as Photos/2019. Both the
    // folder name in the tree and the link target are taken from that resolved path, so "alias"
    // appears in neither.
    EXPECT_EQ(0,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/alias/./2019/../2019", staging.c_str(), 0));
    EXPECT_EQ((std::vector<std::string>{"2019/", "2019/a.jpg -> /mnt/HD/HD_a2/Photos/2019/a.jpg"}),
              tree(staging));
    // A single file gives one link named like it.
    EXPECT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos/top.jpg", staging.c_str(), 0));
    EXPECT_EQ("/mnt/HD/HD_a2/Photos/top.jpg", link_target(staging + "/top.jpg"));
}

// Checks what a mirror skips without failing: the .systemfile folder, a symbolic link among the
// sources and a folder that cannot be read.
TEST_F(Mirror, LinksUnreadableDirectoriesAndProfileFoldersAreLeftOut) {
    make_dirs("/mnt/HD/HD_a2/Photos/.systemfile/isodata/p");
    write_file("/mnt/HD/HD_a2/Photos/.systemfile/isodata/p/x", "");
    write_file("/mnt/HD/HD_a2/Photos/my.systemfile.txt", "");
    ASSERT_EQ(0, symlink("/mnt/HD/HD_a2/Photos/top.jpg", "/mnt/HD/HD_a2/Photos/link.jpg"));
    make_dirs("/mnt/HD/HD_a2/Photos/locked");
    write_file("/mnt/HD/HD_a2/Photos/locked/inside", "");
    // Mode 0 does not stop root, which is why the mirror has to run under another user id below.
    chmod("/mnt/HD/HD_a2/Photos/locked", 0);
    chmod("/mnt/HD/HD_a2/Photos", 0755);
    // The other user must be able to create entries here.
    chmod(staging.c_str(), 0777);
    // The walk runs as an ordinary user, for whom "locked" cannot be read.
    pid_t pid = fork();
    // A child gives up its user id, so the test process keeps its own for the clean-up. Exit code
    // 2 means the id could not be changed, 1 that the mirror failed, 0 that it worked. _exit
    // leaves without running the exit handlers inherited from the test program.
    if (pid == 0) {
        if (setuid(65534) != 0) _exit(2);
        _exit(LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", staging.c_str(), 0) == 0 ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    chmod("/mnt/HD/HD_a2/Photos/locked", 0755);
    // This comes before the assertion below, which would otherwise report a missing user id as a
    // failed mirror.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no other user to walk as (user namespace)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // "locked" has no entry at all, not even an empty folder.
    EXPECT_EQ((std::vector<std::string>{"Photos/", "Photos/2019/",
                                        "Photos/2019/a.jpg -> /mnt/HD/HD_a2/Photos/2019/a.jpg",
                                        "Photos/my.systemfile.txt -> "
                                        "/mnt/HD/HD_a2/Photos/my.systemfile.txt",
                                        "Photos/top.jpg -> /mnt/HD/HD_a2/Photos/top.jpg"}),
              tree(staging));
}

// The profiles' folder is a path component: names that merely contain it are
// the user's files and folders.
TEST_F(Mirror, NamesHoldingTheProfileFolderNameAreMirrored) {
    make_dirs("/mnt/HD/HD_a2/Notes/.systemfile/isodata");
    make_dirs("/mnt/HD/HD_a2/Notes/old.systemfile");
    write_file("/mnt/HD/HD_a2/Notes/notes.systemfile.txt", "n");
    write_file("/mnt/HD/HD_a2/Notes/old.systemfile/a", "a");
    write_file("/mnt/HD/HD_a2/Notes/.systemfiles", "s");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Notes", staging.c_str(), 0));
    EXPECT_EQ((std::vector<std::string>{
                  "Notes/", "Notes/.systemfiles -> /mnt/HD/HD_a2/Notes/.systemfiles",
                  "Notes/notes.systemfile.txt -> /mnt/HD/HD_a2/Notes/notes.systemfile.txt",
                  "Notes/old.systemfile/",
                  "Notes/old.systemfile/a -> /mnt/HD/HD_a2/Notes/old.systemfile/a"}),
              tree(staging));
}

TEST_F(Mirror, MergeKeepsAndReplaceRebuilds) {
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", staging.c_str(), 0));
    // "mine.txt" exists only in the staging tree, and "top.jpg" becomes a plain file where the
    // mirror would put a link. One tests what a merge keeps, the other a clash.
    write_file(staging + "/Photos/mine.txt", "kept");
    // The link has to go first: writing through it would change the source photo instead of the
    // staging tree.
    unlink((staging + "/Photos/top.jpg").c_str());
    write_file(staging + "/Photos/top.jpg", "clash");
    std::vector<std::string> before = tree(staging);
    EXPECT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", staging.c_str(), 0));
    EXPECT_EQ(before, tree(staging)); // merge: old entries stay, clashes keep theirs
    write_file("/mnt/HD/HD_a2/Photos/new.jpg", "n");
    EXPECT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", staging.c_str(),
                                                        ISOPROFILE_MIRROR_REPLACE));
    // Replace mode drops the whole old folder: mine.txt is gone, top.jpg is a link again and
    // new.jpg has been picked up.
    EXPECT_EQ((std::vector<std::string>{"Photos/", "Photos/2019/",
                                        "Photos/2019/a.jpg -> /mnt/HD/HD_a2/Photos/2019/a.jpg",
                                        "Photos/new.jpg -> /mnt/HD/HD_a2/Photos/new.jpg",
                                        "Photos/top.jpg -> /mnt/HD/HD_a2/Photos/top.jpg"}),
              tree(staging));
}

// The name starts with a dash and holds a command substitution, quotes, a backslash and a line
// break. The second call must also delete the existing folder of that name before rebuilding it.
TEST_F(Mirror, HostileNamesAreMirroredAsThemselves) {
    const std::string odd = "/mnt/HD/HD_a2/-rf $(touch pwned) 'q' \\\n";
    make_dirs(odd);
    write_file(odd + "/-f", "x");
    ASSERT_EQ(ISOPROFILE_OK, LIB_Creat_ISO_Virtual_Path(odd.c_str(), staging.c_str(), 0));
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path(odd.c_str(), staging.c_str(),
                                         ISOPROFILE_MIRROR_REPLACE)); // clash removal
    // The expected entry is named by what follows the last slash, line break included, and is
    // compared as one element.
    std::string name = odd.substr(odd.rfind('/') + 1);
    EXPECT_EQ((std::vector<std::string>{name + "/", name + "/-f -> " + odd + "/-f"}),
              tree(staging));
    // The first call left the process in the staging tree, so a shell started by the second would
    // have created the file here.
    EXPECT_FALSE(exists(staging + "/pwned"));
}

TEST_F(Mirror, UnusableSourceOrDestinationCreatesNothing) {
    make_dirs("/tmp/cwd");
    // An empty working directory of its own shows whether a failed call wrote to a relative path
    // instead.
    ASSERT_EQ(0, chdir("/tmp/cwd"));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/none", staging.c_str(), 0));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", "/mnt/HD/HD_a2/none", 0));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Creat_ISO_Virtual_Path(nullptr, staging.c_str(), 0));
    EXPECT_TRUE(list_dir(staging).empty());
    EXPECT_TRUE(list_dir("/tmp/cwd").empty());
    // The walk callback, called directly with null for its pointers after the path, refuses with
    // -1.
    EXPECT_EQ(-1, LIB_Dump_Link_File_To_Path("/x", nullptr, FTW_F, nullptr, nullptr));
}

TEST_F(Mirror, Counting) {
    make_dirs("/tmp/c/empty");
    make_dirs("/tmp/c/two");
    write_file("/tmp/c/two/a", "");
    write_file("/tmp/c/two/b", "");
    make_dirs("/tmp/c/mixed");
    write_file("/tmp/c/mixed/a", "");
    ASSERT_EQ(0, symlink("/tmp/c/mixed/a", "/tmp/c/mixed/l"));
    struct Case {
        const char *path;
        int count;
    } cases[] = {{"/tmp/c/empty", 1}, {"/tmp/c/two", 3}, {"/tmp/c/mixed", 3}, {"/tmp/c", 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // An odd start value shows that the total is set and not added to what the caller had.
        int n = -7;
        EXPECT_EQ(ISOPROFILE_OK,
                  LIB_Get_Total_File_Num(c.path, &n, LIB_Get_Total_File_Num_Filter1));
        EXPECT_EQ(c.count, n);
        // Counting also moves the process, into the folder it counted.
        EXPECT_EQ(c.path, cwd());
    }
    int n = 5;
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Get_Total_File_Num("/tmp/none", &n, LIB_Get_Total_File_Num_Filter1));
    // On failure the caller's 5 is overwritten with 0.
    EXPECT_EQ(0, n);
    // A link whose target is gone is deleted, not counted.
    ASSERT_EQ(0, symlink("/tmp/gone", "/tmp/c/dangling"));
    n = 0;
    EXPECT_EQ(0, LIB_Get_Total_File_Num_Filter1("/tmp/c/dangling", nullptr, FTW_SLN, nullptr, &n));
    EXPECT_EQ(0, n);
    EXPECT_FALSE(exists("/tmp/c/dangling"));
    // Without a counter to add to, the callback returns -1.
    EXPECT_EQ(-1, LIB_Get_Total_File_Num_Filter1("/tmp/c", nullptr, FTW_D, nullptr, nullptr));
}

TEST_F(Mirror, FileSizeInKiB) {
    write_file("/tmp/s1023", std::string(1023, 'x'));
    write_file("/tmp/s2048", std::string(2048, 'x'));
    ASSERT_EQ(0, symlink("/tmp/s2048", "/tmp/slink"));
    // Sizes are rounded down to whole KiB, so 1023 bytes give 0. A missing file and a null path
    // give 0 too, so the result alone does not tell an error from a small file.
    EXPECT_EQ(0, LIB_Get_File_Size("/tmp/s1023"));
    EXPECT_EQ(2, LIB_Get_File_Size("/tmp/s2048"));
    EXPECT_EQ(0, LIB_Get_File_Size("/tmp/slink")); // the link's own 10 bytes
    EXPECT_EQ(0, LIB_Get_File_Size("/tmp/none"));
    EXPECT_EQ(0, LIB_Get_File_Size(nullptr));
    // Over 4 GiB: needs 64-bit file offsets on 32-bit targets.
    int fd = open("/mnt/HD/HD_a2/sparse", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way leaves it sparse, so it does not need 5 GiB of room. The expected
    // size is 5 * 1024 * 1024 = 5242880 KiB.
    ASSERT_EQ(0, ftruncate(fd, 5LL * 1024 * 1024 * 1024));
    close(fd);
    EXPECT_EQ(5LL * 1024 * 1024, LIB_Get_File_Size("/mnt/HD/HD_a2/sparse"));
    int n = 0;
    // The walk has to get past the large file as well, not just the size query.
    EXPECT_EQ(ISOPROFILE_OK,
              LIB_Get_Total_File_Num("/mnt/HD/HD_a2", &n, LIB_Get_Total_File_Num_Filter1));
    EXPECT_GT(n, 0);
}

} // namespace

namespace {

// Only what lies on a mounted volume is mirrored: "/" itself, a folder elsewhere,
// or a link on a volume that leads there give -1 and nothing.
TEST_F(Mirror, ASourceOffTheVolumesMirrorsNothing) {
    ASSERT_EQ(0, symlink("/", "/mnt/HD/HD_a2/to root"));
    make_dirs("/tmp/elsewhere");
    write_file("/tmp/elsewhere/f", "x");
    // "/mnt/HD" is refused as well: it is the parent of the volumes, not a volume. The link is
    // judged by where it leads, though it lies on one itself.
    for (const char *source : {"/", "/tmp/elsewhere", "/mnt/HD/HD_a2/to root", "/mnt/HD"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Creat_ISO_Virtual_Path(source, staging.c_str(), 0));
        EXPECT_TRUE(list_dir(staging).empty());
    }
}

// An entry that cannot be made (no room, no inodes, no permission) is a failed
// mirror, not a smaller selection.
TEST_F(Mirror, AMirrorThatCannotMakeAnEntryFails) {
    make_dirs("/mnt/HD/HD_a2/many");
    for (int i = 0; i < 300; ++i)
        write_file("/mnt/HD/HD_a2/many/f" + std::to_string(i), "x");
    // A volume with room for 50 entries.
    Volume &small = volume("HD_b2", 1024);
    // The volume is mounted again because volume() is given a size here, while this test needs a
    // limit on inodes.
    umount2(small.path().c_str(), MNT_DETACH);
    // The root of the file system and "stage" take two of the 52 inodes. The mirrored folder takes
    // one more, which leaves 49 for the 300 links.
    ASSERT_EQ(0, mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1m,nr_inodes=52"));
    make_dirs(small / "stage");
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/many", (small / "stage").c_str(), 0));
    // Shows that the limit was really met. Links made before the failure may remain.
    EXPECT_LT(list_dir(small / "stage/many").size(), 300u);

    // A staging tree its caller may not write.
    if (geteuid() == 0) {
        chmod(staging.c_str(), 0755);
        pid_t pid = fork();
        if (pid == 0) {
            // The group is given up first, since the process may no longer change it once it has
            // dropped its root user id.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
            // Here the child exits with 0 when the mirror fails with -1, the result wanted.
            _exit(LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/Photos", staging.c_str(), 0) == -1 ? 0
                                                                                               : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(list_dir(staging).empty());
    }
}

} // namespace
