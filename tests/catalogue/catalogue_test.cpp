// SPDX-License-Identifier: MIT
#include "../image/build_support.hpp"
#include "image/job_state.hpp"
#include "isoplatform.h"
#include "support/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace testsupport;

// Lets a test make the refresh's listing of a profile directory fail (as root,
// no permission stops it).
static bool g_listing_cannot_run = false;
extern "C" DIR *opendir(const char *name) {
    using Fn = DIR *(*)(const char *);
    // RTLD_NEXT looks up the opendir that follows this one in the search order, that of the C
    // library. A call by name would come back here and never end. The static keeps the lookup to
    // the first call.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "opendir"));
    // The pattern ends with a slash, so only folders below a profile root fail to open:
    // ".../isodata/<profile>" matches, ".../isodata" itself does not.
    if (g_listing_cannot_run && strstr(name, "/.systemfile/isodata/")) {
        errno = EMFILE;
        return nullptr;
    }
    return real(name);
}

// Counts the commands the library hands to the runner.
static int g_commands = 0;
// Takes the place of the library's runner for calls that resolve to this program. Variadic
// arguments cannot be handed on to another variadic function, so the command is formatted here and
// passed on as one finished text.
extern "C" int LIB_Velto_System(const char *fmt, ...) {
    char *cmd = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&cmd, fmt, ap);
    va_end(ap);
    // After a failed vasprintf cmd has no defined value, so it is neither used nor freed, and
    // nothing is counted.
    if (n < 0) return -1;
    using Fn = int (*)(const char *, ...);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "LIB_Velto_System"));
    ++g_commands;
    // The finished command is an argument of "%s", never the format itself: shell_string_encode
    // copies "%" bare, so a path that holds one would otherwise be read as a conversion.
    int rc = real("%s", cmd);
    free(cmd);
    return rc;
}
// The same detour for commands whose output is read. It adds to the same counter, so a zero in
// g_commands rules out both kinds of command.
extern "C" FILE *LIB_Velto_Popen(const char *mode, const char *fmt, ...) {
    char *cmd = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&cmd, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    using Fn = FILE *(*)(const char *, const char *, ...);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "LIB_Velto_Popen"));
    ++g_commands;
    FILE *f = real(mode, "%s", cmd);
    free(cmd);
    return f;
}

namespace {

// Holds a scanned list as a caller of the library does. items and count travel together by address
// because a refresh or a deletion changes both, and the destructor frees the records also when an
// ASSERT leaves a test early.
struct List {
    IsoImgInfo **items = nullptr;
    int count = 0;
    ~List() { LIB_Free_IsoImgInfo(&items, &count); }
    void scan() {
        // The previous records go first, since the scan writes items anew and a second scan()
        // would lose them. On a list never filled this is a free of null and 0.
        LIB_Free_IsoImgInfo(&items, &count);
        count = LIB_Scan_Iso_Image_Profile_List(&items);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(items[i]->displayName);
        return out;
    }
};

// The processes (but this one) whose command line names text or whose working
// directory lies below it.
std::vector<std::string> processes_naming(const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &pid : list_dir("/proc")) {
        // Only the entries of /proc that begin with a digit are processes; the rest, such as
        // "meminfo", are skipped.
        if (pid[0] < '0' || pid[0] > '9' || pid == std::to_string(getpid())) continue;
        std::string args = read_file("/proc/" + pid + "/cmdline");
        // The kernel separates the arguments in cmdline with zero bytes. As spaces they let text
        // match across arguments and keep the line readable in a failure message.
        std::replace(args.begin(), args.end(), '\0', ' ');
        char cwd[4096];
        const ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd);
        // readlink writes no terminator, so its result gives the length. A process that has ended
        // yields -1 and an empty folder. A working directory already removed reads as its old path
        // with " (deleted)" behind it, which find still matches.
        const std::string where(cwd, n > 0 ? static_cast<size_t>(n) : 0);
        if (args.find(text) != std::string::npos || where.find(text) != std::string::npos)
            out.push_back(pid + ": " + args);
    }
    return out;
}

// Fixture for the scan, the refresh and the deletion. Its profiles are real directories, by
// default saved and then dated back an hour, because the refresh spares an unsaved profile that
// changed moments ago.
class Catalogue : public SandboxTest {
  protected:
    void TearDown() override {
        // The switch is global to the process: left on by a test that stopped early, it would make
        // the listings of later tests fail.
        g_listing_cannot_run = false;
        sh("pkill -f 'sleep 600'; true");
        SandboxTest::TearDown();
    }
    IsoImgInfo profile(const std::string &vol, const std::string &stamp, const std::string &name,
                       bool saved = true) {
        IsoImgInfo info = make_profile(vol, stamp, name, vol);
        if (saved) {
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
            // returning IsoImgInfo cannot do.
            EXPECT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
        }
        // Aging has to follow the save. The save creates and renames an archive in the profile
        // directory, which sets that directory's modification time to now.
        age(info);
        return info;
    }
    // Makes a profile look untouched for an hour.
    static void age(const IsoImgInfo &info) {
        struct utimbuf old = {time(nullptr) - 3600, time(nullptr) - 3600};
        utime(isoprofile::files::files_of(info).staging_tree().c_str(), &old);
        utime(info.profilePath, &old);
    }
    // Rewrites only the mount point recorded in the configuration; the directory stays where it
    // is. A test can so make the record and the real place of a profile disagree.
    static void set_mount_point(const IsoImgInfo &info, const char *mnt) {
        std::string conf = isoprofile::files::files_of(info).config();
        LIB_Set_Xml_One_Node_Str_Value(conf.c_str(), "/isoimginfo/isoimgiteminfo/item/mntPoint",
                                       mnt);
    }
};

TEST_F(Catalogue, NoVolumes) {
    List l;
    l.scan();
    EXPECT_EQ(0, l.count);
    EXPECT_EQ(nullptr, l.items);
    // Freeing a list that is already empty must be harmless; the destructor of l does it once
    // more.
    LIB_Free_IsoImgInfo(&l.items, &l.count);
    EXPECT_EQ(nullptr, l.items);
}

TEST_F(Catalogue, ListsThisAppliancesProfilesNewestFirst) {
    volume("HD_a2");
    volume("HD_b2");
    // These three are folders made in place, not set up with volume(). Profiles are put into two
    // of them below ("Six" and "Three"), and neither may appear in the list.
    make_dirs("/mnt/HD/HD_a10/.systemfile/isodata");
    make_dirs("/mnt/HD/HD_/.systemfile/isodata");
    make_dirs("/mnt/HD/other/.systemfile/isodata");
    // The newest and the third newest lie on HD_a2, the second on HD_b2. A list sorted only within
    // each volume would put "A old" ahead of "B new" and fail.
    profile("/mnt/HD/HD_a2", "20240102103000", "Photos");
    profile("/mnt/HD/HD_b2", "20240102000000", "B new");
    profile("/mnt/HD/HD_a2", "20240101235959", "A old");
    // "/mnt/HD/HD_a" is a mere prefix of the profile's volume "/mnt/HD/HD_a2", and the profile is
    // listed all the same. The next two, recorded with another volume and with no mount point, are
    // not.
    set_mount_point(profile("/mnt/HD/HD_a2", "20240101000000", "Prefix"), "/mnt/HD/HD_a");
    set_mount_point(profile("/mnt/HD/HD_a2", "20240101000001", "Elsewhere"), "/mnt/HD/HD_b2");
    set_mount_point(profile("/mnt/HD/HD_a2", "20240101000002", "None"), "");
    profile("/mnt/HD/HD_a10", "20240101000003", "Six");
    profile("/mnt/HD/HD_", "20240101000004", "Three");
    // Another appliance's profile and a stray file with our MAC.
    make_dirs("/mnt/HD/HD_a2/.systemfile/isodata/AABBCCDDEEFF_20240101000005");
    sh("cp " +
       quote(std::string(profile("/mnt/HD/HD_b2", "20240101000006", "Copied").profilePath) +
             "/isoimgconf.xml") +
       " /mnt/HD/HD_a2/.systemfile/isodata/AABBCCDDEEFF_20240101000005/");
    // The source of the copy is taken away again; it is a proper profile of this appliance on
    // HD_b2 and would be a fifth entry.
    sh("rm -rf /mnt/HD/HD_b2/.systemfile/isodata/*20240101000006");
    write_file("/mnt/HD/HD_a2/.systemfile/isodata/" + sandbox_mac() + "_20240101000007", "file");

    List l;
    l.scan();
    // A display name carries the date part of the stamp only: 20240102103000 gives
    // "Photos(20240102)". The order comes from the whole stamp, which is why "Photos" precedes "B
    // new" of the same day.
    EXPECT_EQ((std::vector<std::string>{"Photos(20240102)", "B new(20240102)", "A old(20240101)",
                                        "Prefix(20240101)"}),
              l.names());
    // Fatal on purpose: the lines below read l.items[0], which a shorter list might not have.
    ASSERT_EQ(4, l.count);
    IsoImgInfo &photos = *l.items[0];
    EXPECT_EQ(20240102103000ull, photos.profileId);
    EXPECT_STREQ("Photos", photos.isoImgName);
    EXPECT_EQ("/mnt/HD/HD_a2/.systemfile/isodata/" + sandbox_mac() + "_20240102103000",
              photos.profilePath);
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, photos.status);
    // Both strings are built with an explicit length of 64. Made from a plain char pointer they
    // would end at the first zero byte and compare equal whatever followed it.
    EXPECT_EQ(std::string(64, '\0'), std::string(photos.reserved, 64));
}

TEST_F(Catalogue, TheListGrowsInTens) {
    volume("HD_a2");
    // The seconds run from 10 to 20, so the eleven names differ and the last one made,
    // 20240101000020, is the newest. One more than ten entries forces the array to grow.
    for (int i = 0; i < 11; ++i)
        profile("/mnt/HD/HD_a2", "202401010000" + std::to_string(10 + i), "p", false);
    List l;
    l.scan();
    ASSERT_EQ(11, l.count);
    // Grown once, the array has twenty places, of which eleven are used. The other nine must be
    // null and not leftover memory.
    for (int i = 11; i < 20; ++i)
        EXPECT_EQ(nullptr, l.items[i]) << i;
    EXPECT_EQ(20240101000020ull, l.items[0]->profileId);
    LIB_Free_IsoImgInfo(&l.items, &l.count);
    EXPECT_EQ(0, l.count);
    EXPECT_EQ(nullptr, l.items);
}

TEST_F(Catalogue, AnEntryWhosePathWouldBeCutIsNotListed) {
    volume("HD_a2");
    std::string folder = "/mnt/HD/HD_a2";
    // Components of 200 characters stay within the 255 bytes a file name may have. The 13
    // characters of the volume and five times 201 make 1018; the cut to 1000 shortens the last
    // component to 182.
    while (folder.size() < 1000)
        folder += "/" + std::string(200, 'd');
    folder = folder.substr(0, 1000);
    // The long entry's path cut to 1023 characters names the short one.
    const std::string long_entry = sandbox_mac() + "_20240101000000";
    // The folder's 1000 characters and one slash leave 1023 - 1000 - 1 = 22 characters of the
    // entry's name. The short entry is exactly what a cut path of the long one would name.
    const std::string short_entry = long_entry.substr(0, 1023 - folder.size() - 1);
    // Both entries get the same configuration, so only the length of the path sets them apart.
    for (const std::string &e : {long_entry, short_entry}) {
        make_dirs(folder + "/" + e);
        std::string conf = folder + "/" + e + "/isoimgconf.xml";
        LIB_Creat_Iso_Image_Xml_File(conf.c_str());
        LIB_Set_Xml_One_Node_Str_Value(conf.c_str(), "/isoimginfo/isoimgiteminfo/item/mntPoint",
                                       "/mnt/HD/HD_a2");
    }
    int count = 0;
    IsoImgInfo **items = nullptr;
    EXPECT_EQ(ISOPROFILE_OK,
              LIB_Scan_Volume_Iso_Image_Profile_List(folder.c_str(), &count, &items));
    // Were the long path cut instead of refused, it would lead to the short entry's configuration
    // and count as a second record.
    ASSERT_EQ(1, count);
    EXPECT_EQ(folder + "/" + short_entry, items[0]->profilePath);
    LIB_Free_IsoImgInfo(&items, &count);
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Scan_Volume_Iso_Image_Profile_List("/mnt/HD/none", &count, &items));
}

TEST_F(Catalogue, RefreshRemovesAbandonedCreationsAndSettlesBuilds) {
    volume("HD_a2", 256 * 1024);
    profile("/mnt/HD/HD_a2", "20240103000000", "Newest");
    // The one profile without an archive stands between two saved ones by date, so the list has to
    // close up around it once it is removed.
    IsoImgInfo unsaved = profile("/mnt/HD/HD_a2", "20240102000000", "Unsaved", false);
    profile("/mnt/HD/HD_a2", "20240101000000", "Oldest");
    List l;
    l.scan();
    ASSERT_EQ(3, l.count);
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    EXPECT_FALSE(exists(unsaved.profilePath));
    EXPECT_EQ((std::vector<std::string>{"Newest(20240103)", "Oldest(20240101)"}), l.names());
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, l.items[0]->status); // new records after the rescan
    // Never launched: nothing to settle, and no poll records "no image".
    EXPECT_EQ(ISOPROFILE_STATUS_NEW, LIB_Get_Create_ISO_Img_Status(l.items[0]));

    // Nothing removed: no rescan; only the builds in progress are settled.
    IsoImgInfo running = profile("/mnt/HD/HD_a2", "20240104000000", "Running");
    LIB_Set_Create_ISO_Img_Status(&running, ISOPROFILE_STATUS_CREATING);
    make_dirs(work_dir(running)); // a running build has its work directory
    const std::string pattern = process_text(running);
    fake_build_process(pattern);
    // The process starts on its own time. A refresh before its command line can be seen would find
    // a build marked as creating with no process behind it.
    ASSERT_TRUE(wait_until([&] { return LIB_Check_ISO_Process_Exist(pattern.c_str()) == 1; }));
    IsoImgInfo built = profile("/mnt/HD/HD_a2", "20240105000000", "Built");
    LIB_Set_Create_ISO_Img_Status(&built, ISOPROFILE_STATUS_CREATING);
    make_dirs(work_dir(built));
    // Built is still recorded as creating, but no process runs for it and its log ends with status
    // 0. From that the refresh has to settle it as built.
    write_file(isoprofile::files::files_of(built).progress_log(),
               "Create iso image last status : 0\n");
    IsoImgInfo other_tar =
        make_profile("/mnt/HD/HD_a2", "20240106000000", "OtherTar", "/mnt/HD/HD_a2");
    // make_profile saves nothing, and this archive is neither named after the image nor a readable
    // tar. The profile is kept nevertheless, so the refresh goes by the presence of a ".tar" and
    // not by its name or content.
    write_file(std::string(other_tar.profilePath) + "/old.tar", "");
    // Aged after the file is written. With a fresh modification time the profile would be spared
    // for its youth, and the archive would prove nothing.
    age(other_tar);
    l.scan();
    ASSERT_EQ(5, l.count);
    IsoImgInfo *first = l.items[0];
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    EXPECT_EQ(first, l.items[0]); // same records: nothing was removed
    EXPECT_EQ(
        (std::vector<std::string>{"OtherTar(20240106)", "Built(20240105)", "Running(20240104)",
                                  "Newest(20240103)", "Oldest(20240101)"}),
        l.names());
    std::vector<int> statuses;
    for (int i = 0; i < l.count; ++i)
        statuses.push_back(l.items[i]->status);
    EXPECT_EQ((std::vector<int>{ISOPROFILE_STATUS_NEW, ISOPROFILE_STATUS_BUILT,
                                ISOPROFILE_STATUS_CREATING, ISOPROFILE_STATUS_NEW,
                                ISOPROFILE_STATUS_NEW}),
              statuses);
}

// The refresh discards only abandoned creations: a profile never saved stays when
// it was built, or failed to build, and a built profile whose work directory was
// cleaned up still reads "built".
TEST_F(Catalogue, RefreshKeepsWhatWasBuiltAndItsOutcome) {
    volume("HD_a2", 256 * 1024);
    // The test makes no work directory and no log for these profiles, so the outcome can come only
    // from the status recorded for each. Unsaved together with new is the one combination that
    // goes.
    struct Case {
        const char *name;
        bool saved;
        int status;
        bool kept;
    } cases[] = {
        {"Abandoned", false, ISOPROFILE_STATUS_NEW, false},
        {"BuiltUnsaved", false, ISOPROFILE_STATUS_BUILT, true},
        {"FailedUnsaved", false, ISOPROFILE_STATUS_NO_IMAGE, true},
        {"BuiltCleaned", true, ISOPROFILE_STATUS_BUILT, true},
        {"FailedCleaned", true, ISOPROFILE_STATUS_NO_IMAGE, true},
    };
    std::vector<IsoImgInfo> made;
    int stamp = 0;
    for (const Case &c : cases) {
        // The literal has 13 digits and a stamp has 14, so stamp has to stay a single digit: the
        // five cases use 0 to 4.
        made.push_back(
            profile("/mnt/HD/HD_a2", "2024010100000" + std::to_string(stamp++), c.name, c.saved));
        LIB_Set_Create_ISO_Img_Status(&made.back(), c.status);
        // profile() aged the directory before the status was recorded. It is aged again so that a
        // recent change cannot be what keeps an unsaved profile.
        age(made.back());
    }
    List l;
    l.scan();
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].kept, exists(made[i].profilePath));
        // made holds the test's own copies of the records, so they stay usable after the refresh.
        // The status is asked only where the profile is expected to exist still.
        if (cases[i].kept) {
            EXPECT_EQ(cases[i].status, LIB_Get_Create_ISO_Img_Status(&made[i]));
        }
    }
}

// A refresh starts no process for a profile that is not building, nor for one
// whose job holds its lock: saved and never built, cleaned up, built, failed.
TEST_F(Catalogue, ARefreshStartsNoProcess) {
    volume("HD_a2");
    std::vector<IsoImgInfo> p;
    for (int i = 0; i < 5; ++i)
        p.push_back(profile("/mnt/HD/HD_a2", "2024010100000" + std::to_string(i), "P"));
    // P0 and P4 get no work directory: they stand for profiles never built or cleaned up since.
    for (int i : {1, 2, 3})
        make_dirs(work_dir(p[i]));
    LIB_Set_Create_ISO_Img_Status(&p[1], ISOPROFILE_STATUS_BUILT);
    LIB_Set_Create_ISO_Img_Status(&p[2], ISOPROFILE_STATUS_NO_IMAGE);
    write_file(isoprofile::files::files_of(p[1]).progress_log(),
               "Create iso image last status : 0\n");
    write_file(isoprofile::files::files_of(p[2]).progress_log(),
               "Create iso image last status : 1\n");
    LIB_Set_Create_ISO_Img_Status(&p[3], ISOPROFILE_STATUS_CREATING);
    write_file(isoprofile::files::files_of(p[3]).progress_log(),
               " 40.00% done, estimate finish x\n");
    // P3's log stops at 40% and no process runs for it. The held lock is what shows its job to be
    // alive, and it must do so without a search through the processes.
    JobLockHolder job(p[3]);
    ASSERT_TRUE(job.held());
    List l;
    l.scan();
    // Reset only now, because the saves made by profile() went through the counted runner as well.
    g_commands = 0;
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    EXPECT_EQ(0, g_commands);
    std::vector<int> statuses;
    for (int i = 0; i < l.count; ++i)
        statuses.push_back(l.items[i]->status);
    // Newest first: P4 never built, P3 building, P2 failed, P1 built, P0 never built.
    EXPECT_EQ((std::vector<int>{ISOPROFILE_STATUS_NEW, ISOPROFILE_STATUS_CREATING,
                                ISOPROFILE_STATUS_NO_IMAGE, ISOPROFILE_STATUS_BUILT,
                                ISOPROFILE_STATUS_NEW}),
              statuses);
}

TEST_F(Catalogue, RefreshAfterARealBuild) {
    volume("HD_a2", 256 * 1024);
    IsoImgInfo info = make_profile("/mnt/HD/HD_a2", "20240101000000", "Real", "/mnt/HD/HD_a2");
    write_file("/mnt/HD/HD_a2/file.txt", "content");
    // The staging tree receives a symbolic link "file.txt" to the absolute source path: the mirror
    // cuts everything up to the source's last slash from the name.
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/file.txt",
                                         (std::string(info.profilePath) + "/Real").c_str(), 0));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Save_Iso_Image_Vpath(&info));
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    ASSERT_TRUE(wait_until([&] { return exists("/mnt/HD/HD_a2/Real.iso"); }));
    // The build goes on after LIB_Create_ISO_Image has returned. The image alone does not show
    // that the job is over, so its closing log line is awaited too before the refresh settles the
    // status.
    ASSERT_TRUE(
        wait_until([&] { return last_log_line(info) == "Create iso image last status : 0"; }));
    List l;
    l.scan();
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    ASSERT_EQ(1, l.count);
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, l.items[0]->status);
}

TEST_F(Catalogue, RefreshSparesProfilesBeingAssembledAndUnlistableOnes) {
    volume("HD_a2");
    // Taken straight from make_profile, without age(), so its times are those of this moment.
    // Neither profile has an archive; age is what separates them.
    IsoImgInfo young = make_profile("/mnt/HD/HD_a2", "20240101000000", "Young", "/mnt/HD/HD_a2");
    IsoImgInfo old = profile("/mnt/HD/HD_a2", "20240101000001", "Old", false);
    List l;
    l.scan();
    g_listing_cannot_run = true;
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    EXPECT_TRUE(exists(old.profilePath)); // the listing did not run: it says nothing
    g_listing_cannot_run = false;
    // The same list is refreshed again with listings allowed. That Old goes now shows that the
    // failed listing alone had kept it.
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    EXPECT_FALSE(exists(old.profilePath));
    EXPECT_TRUE(exists(young.profilePath)); // changed moments ago: still being assembled
    EXPECT_EQ(1, l.count);
}

// An unsaved profile whose build runs longer than the grace period is not taken
// for an abandoned one: its image arrives.
TEST_F(Catalogue, RefreshSparesAProfileWhileItBuilds) {
    volume("HD_a2", 64 * 1024);
    IsoImgInfo info = make_profile("/mnt/HD/HD_a2", "20240101000000", "Long", "/mnt/HD/HD_a2");
    write_file("/mnt/HD/HD_a2/file.txt", "content");
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/file.txt",
                                         (std::string(info.profilePath) + "/Long").c_str(), 0));
    // LIB_Creat_ISO_Virtual_Path leaves the process in the staging tree it filled. The test steps
    // out, so that it does not itself stand inside the profile during the build and the refresh.
    ASSERT_EQ(0, chdir("/"));
    // Copied into a string because the pointer getenv returns need not survive a later change of
    // the variable.
    const std::string path = getenv("PATH");
    gated_genisoimage(path);
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    // The build is held at the gate while the directory is dated back an hour. This stands for a
    // build that outlasts the grace period, without the wait.
    age(info);
    List l;
    l.scan();
    ASSERT_EQ(1, l.count);
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
    EXPECT_TRUE(exists(info.profilePath));
    EXPECT_EQ(1, l.count);
    // This file opens the gate, and the held build can run to its end.
    write_file("/tmp/fakebin/go", "");
    EXPECT_EQ(ISOPROFILE_STATUS_BUILT, wait_for_build(info).status);
    EXPECT_TRUE(exists("/mnt/HD/HD_a2/Long.iso"));
    setenv("PATH", path.c_str(), 1);
}

// A profile directory entry that is a link is not listed: its builds and removals
// would act where it points.
TEST_F(Catalogue, AnEntryThatIsALinkIsNotListed) {
    volume("HD_a2");
    IsoImgInfo real = profile("/mnt/HD/HD_a2", "20240101000000", "Real");
    // The target is a complete copy of a profile and the link's name has the right form. Followed,
    // the link would be listed as a second and newer "Real".
    sh("mkdir -p /mnt/HD/HD_a2/elsewhere && cp -a " + quote(real.profilePath) +
       " /mnt/HD/HD_a2/elsewhere/target");
    const std::string link =
        "/mnt/HD/HD_a2/.systemfile/isodata/" + sandbox_mac() + "_20240102000000";
    ASSERT_EQ(0, symlink("/mnt/HD/HD_a2/elsewhere/target", link.c_str()));
    List l;
    l.scan();
    EXPECT_EQ((std::vector<std::string>{"Real(20240101)"}), l.names());
}

TEST_F(Catalogue, Deletion) {
    volume("HD_a2");
    // The name passes through the commands that make the staging tree and the archive. Without
    // escaping, the semicolon would end the command and the substitution would run touch; "/pwned"
    // is looked for further down.
    const std::string odd = "sp ace;$(touch pwned)'q'";
    IsoImgInfo a = profile("/mnt/HD/HD_a2", "20240101000000", "A");
    IsoImgInfo b = profile("/mnt/HD/HD_a2", "20240102000000", odd);
    IsoImgInfo c = profile("/mnt/HD/HD_a2", "20240103000000", "C");
    List l;
    l.scan();
    ASSERT_EQ(3, l.count);
    // Valid indices run from 0 to count - 1. With three records, 3 and -1 are the nearest values
    // outside and must leave the list alone.
    LIB_Del_Iso_Image_Profile(&l.items, &l.count, 3);
    LIB_Del_Iso_Image_Profile(&l.items, &l.count, -1);
    EXPECT_EQ(3, l.count);
    // The list is newest first: C is 0, the odd name 1 and A 2. Removing the middle one shows that
    // the records behind it move up.
    LIB_Del_Iso_Image_Profile(&l.items, &l.count, 1);
    EXPECT_FALSE(exists(b.profilePath));
    EXPECT_TRUE(exists(a.profilePath));
    EXPECT_EQ((std::vector<std::string>{"C(20240103)", "A(20240101)"}), l.names());
    LIB_Del_ALL_Iso_Image_Profile_List(&l.items, &l.count);
    EXPECT_EQ(0, l.count);
    EXPECT_EQ(nullptr, l.items);
    EXPECT_FALSE(exists(a.profilePath));
    EXPECT_FALSE(exists(c.profilePath));
    EXPECT_TRUE(exists("/mnt/HD/HD_a2/.systemfile/isodata"));
    EXPECT_FALSE(exists("/pwned"));
    LIB_Del_ALL_Iso_Image_Profile_List(&l.items, &l.count); // empty list: nothing happens
    EXPECT_EQ(nullptr, l.items);
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count);
}

// A deletion ends the profile's build: genisoimage (held, as if writing) and the
// job's shell are gone when it returns, and so is the volume's space they held.
TEST_F(Catalogue, ADeletionEndsTheProfilesJob) {
    volume("HD_a2", 256 * 1024);
    IsoImgInfo info = profile("/mnt/HD/HD_a2", "20240101000000", "Img");
    write_file("/mnt/HD/HD_a2/file.txt", "content");
    ASSERT_EQ(ISOPROFILE_OK,
              LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/file.txt",
                                         (std::string(info.profilePath) + "/Img").c_str(), 0));
    const std::string path = getenv("PATH");
    gated_genisoimage(path);
    ASSERT_EQ(ISOPROFILE_OK, LIB_Create_ISO_Image(&info));
    // The job took its environment along when it was started, so restoring PATH here does not
    // release it from the gate.
    setenv("PATH", path.c_str(), 1);
    // Without this wait the deletion might run before there is a process to end, and the test
    // would pass for nothing.
    ASSERT_TRUE(
        wait_until([&] { return LIB_Check_ISO_Process_Exist(process_text(info).c_str()) == 1; }));
    const std::string work = work_dir(info);
    List l;
    l.scan();
    ASSERT_EQ(1, l.count);
    LIB_Del_Iso_Image_Profile(&l.items, &l.count, 0);
    EXPECT_EQ(0, l.count);
    // From here on nothing is awaited: the directory and the processes have to be gone by the time
    // the deletion returns.
    EXPECT_FALSE(exists(info.profilePath));
    // Nothing of the job is left: no process names the profile or works in it.
    EXPECT_EQ(std::vector<std::string>{}, processes_naming(info.profilePath));
    EXPECT_EQ(std::vector<std::string>{}, list_dir("/mnt/HD/HD_a2/.systemfile/isodata"));
}

// What interrupted operations left behind (found by name; the folders of a restore,
// a check or a probe at once when their maker is gone, else once unchanged for a
// while; a removal's once no deletion holds it; a part file and the work
// directory's image once no job runs) goes with the next operation on the profile,
// or the refresh; what a running operation holds stays.
TEST_F(Catalogue, WhatInterruptedOperationsLeftIsSwept) {
    volume("HD_a2", 64 * 1024);
    const std::string isodata = "/mnt/HD/HD_a2/.systemfile/isodata";
    IsoImgInfo info = profile("/mnt/HD/HD_a2", "20240101000000", "Img");
    const std::string dir = info.profilePath;
    // A maker that is gone, and one that lives (this process) but holds no lock.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
    struct Litter {
        std::string path;
        bool old;   // last changed an hour ago
        bool swept; // by the refresh and by the next operation
    } litter[] = {
        {dir + "/.restore.Ab12Cd", true, true},
        {dir + "/.check.Ab12Cd", true, true},
        {dir + "/.probe.Ab12Cd", true, true},
        {dir + "/.Img.tar.part", true, true},
        {"/mnt/HD/HD_a2/.Img.iso.part", false, true}, // the destination's part file
        {isodata + "/.removed.02005E100001_20230101000000", false, true},
        {dir + "/.restore.Young1", false, false}, // a restore at work
        {dir + "/.check.Young1", false, false},
        {dir + "/.hidden-by-the-user", true, false},
        {dir + "/.restore." + dead + ".Ab12Cd", false, true}, // their makers are gone
        {dir + "/.check." + dead + ".Ab12Cd", false, true},
        {dir + "/.probe." + dead + ".Ab12Cd", false, true},
        {dir + "/.probe." + alive + ".Ab12Cd", false, false}, // may be at work
        {work_dir(info) + "/Img.iso", false, true},           // no job runs
    };
    const std::string kept = quote(dir) + "/.restore.Young1 " + quote(dir) + "/.check.Young1 " +
                             quote(dir) + "/.hidden-by-the-user " + quote(dir) + "/.probe." +
                             alive + ".Ab12Cd";
    auto make = [&] {
        make_dirs(work_dir(info));
        for (const Litter &l : litter) {
            if (l.path.find(".part") != std::string::npos ||
                l.path.find(".iso") != std::string::npos) {
                write_file(l.path, std::string(4096, 'x'));
            } else {
                make_dirs(l.path + "/Img/deep");
                write_file(l.path + "/Img/deep/f", "x");
            }
            if (l.old) {
                const struct timespec old[2] = {{time(nullptr) - 3600, 0},
                                                {time(nullptr) - 3600, 0}};
                ASSERT_EQ(0, utimensat(AT_FDCWD, l.path.c_str(), old, AT_SYMLINK_NOFOLLOW));
            }
        }
    };
    auto check = [&](const char *by) {
        SCOPED_TRACE(by);
        for (const Litter &l : litter)
            EXPECT_EQ(!l.swept, exists(l.path)) << l.path;
    };
    make();
    List list;
    list.scan();
    LIB_Process_Forget_To_Save_Conf(&list.items, &list.count);
    check("the refresh");
    sh("rm -rf " + kept);
    for (const auto &operation : std::vector<std::pair<const char *, std::function<int()>>>{
             {"a save", [&] { return LIB_Save_Iso_Image_Vpath(&info); }},
             {"a revert", [&] { return LIB_Save_Mdify_Iso_Image_Config(&info); }},
         }) {
        make();
        EXPECT_EQ(0, operation.second());
        // The removal folder of another profile is the refresh's and the deletion's.
        sh("rm -rf " + isodata + "/.removed.*");
        check(operation.first);
        sh("rm -rf " + kept);
    }

    // A part file while the profile's job runs, a removal folder a deletion holds.
    write_file("/mnt/HD/HD_a2/.Img.iso.part", "being copied");
    make_dirs(isodata + "/.removed.02005E100001_20230101000000");
    make_dirs(work_dir(info));
    write_file(work_dir(info) + "/Img.iso", "being written");
    JobLockHolder job(info);
    ASSERT_TRUE(job.held());
    // And a restore at work, unchanged for an hour: it holds its folder locked.
    const std::string restoring = dir + "/.restore.Held12";
    make_dirs(restoring + "/Img");
    const struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, restoring.c_str(), old, 0));
    std::vector<int> held;
    for (const std::string &p : {isodata + "/.removed.02005E100001_20230101000000", restoring}) {
        held.push_back(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(0, flock(held.back(), LOCK_EX));
    }
    pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    for (int fd : held)
        close(fd); // the child keeps the locks
    list.scan();
    LIB_Process_Forget_To_Save_Conf(&list.items, &list.count);
    EXPECT_TRUE(exists("/mnt/HD/HD_a2/.Img.iso.part"));
    EXPECT_TRUE(exists(work_dir(info) + "/Img.iso"));
    EXPECT_TRUE(exists(isodata + "/.removed.02005E100001_20230101000000"));
    EXPECT_TRUE(exists(restoring));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    job.release();
    list.scan();
    LIB_Process_Forget_To_Save_Conf(&list.items, &list.count);
    EXPECT_FALSE(exists("/mnt/HD/HD_a2/.Img.iso.part"));
    EXPECT_FALSE(exists(work_dir(info) + "/Img.iso"));
    EXPECT_FALSE(exists(isodata + "/.removed.02005E100001_20230101000000"));
    EXPECT_FALSE(exists(restoring));
}

// The last profile's interrupted deletion is swept although no profile is left.
TEST_F(Catalogue, AnEmptyCatalogueSweepsItsRemovalFolders) {
    volume("HD_a2", 64 * 1024);
    const std::string removed =
        "/mnt/HD/HD_a2/.systemfile/isodata/.removed.02005E100001_20230101000000";
    make_dirs(removed + "/Img/deep");
    List list;
    list.scan();
    // With no record in the list, no profile can lead the refresh to the folder; it has to search
    // the volumes' profile roots itself.
    ASSERT_EQ(0, list.count);
    LIB_Process_Forget_To_Save_Conf(&list.items, &list.count);
    EXPECT_FALSE(exists(removed));
}

// A volume whose name holds shell-special characters: its profile paths do too.
TEST_F(Catalogue, ProfilesOnAVolumeWithAnOddName) {
    // Unescaped, the space would split the path into two words and the semicolon would end the
    // command in the middle of it.
    Volume &odd = volume("HD_ ;");
    Volume &other = volume("HD_a2");
    IsoImgInfo a = profile(odd.path(), "20240101000000", "A");
    IsoImgInfo b = profile(odd.path(), "20240102000000", "B", false);
    IsoImgInfo keep = profile(other.path(), "20240103000000", "Keep");
    List l;
    l.scan();
    ASSERT_EQ(3, l.count);
    LIB_Process_Forget_To_Save_Conf(&l.items, &l.count); // B was never saved
    EXPECT_FALSE(exists(b.profilePath));
    ASSERT_EQ(2, l.count);
    // The refresh has taken B out, which leaves Keep at 0 and A at 1. The deletion on the odd
    // volume must not touch the profile on the other one.
    LIB_Del_Iso_Image_Profile(&l.items, &l.count, 1); // A, the older
    EXPECT_FALSE(exists(a.profilePath));
    EXPECT_TRUE(exists(keep.profilePath));
    EXPECT_TRUE(is_dir(odd / ".systemfile/isodata"));
}

TEST(CatalogueOrder, Comparison) {
    IsoImgInfo a, b;
    a.profileId = 20240102000000ull;
    b.profileId = 20240101235959ull;
    // The list holds pointers to records, so the comparison gets the addresses of two such
    // pointers, as qsort would pass them. A negative result for the larger id puts the newer
    // profile first.
    IsoImgInfo *pa = &a, *pb = &b;
    EXPECT_EQ(-1, LIB_Sort_Iso_Image_Entry(&pa, &pb));
    EXPECT_EQ(1, LIB_Sort_Iso_Image_Entry(&pb, &pa));
    EXPECT_EQ(0, LIB_Sort_Iso_Image_Entry(&pa, &pa));
}

} // namespace
