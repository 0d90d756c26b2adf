// SPDX-License-Identifier: MIT
#include "core/owners.hpp"
#include "isoplatform.h"
#include "support/sandbox.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

using isoprofile::HeapText;
using namespace testsupport;

namespace {

// Checks the isoplatform calls from outside: running shell commands, looking up MAC address, mount
// point and free space, replacing text, parsing numbers and walking directory trees. Tests on the
// Platform fixture need the sandbox, since they write under /tmp and mount volumes, while the
// PlatformStrings test works in memory alone. The walk tests share a few callbacks, which report
// back through the user pointer and steer the walk with their return value.
class Platform : public SandboxTest {};

TEST_F(Platform, CommandRunnerReturnsTheShellsExitStatus) {
    EXPECT_EQ(0, LIB_Velto_System("true"));
    EXPECT_EQ(3, LIB_Velto_System("exit %d", 3));
    // The shell kills itself here, so there is no exit status to hand back and the result is -1.
    EXPECT_EQ(-1, LIB_Velto_System("kill -KILL $$"));
    // The command is itself a format string: %%s reaches the shell as %s, and the escaped blank
    // keeps "a b" one argument.
    EXPECT_EQ(0, LIB_Velto_System("printf %%s %s > /tmp/out", "a\\ b"));
    EXPECT_EQ("a b", read_file("/tmp/out"));
}

TEST_F(Platform, PopenStreamsTheOutput) {
    FILE *f = LIB_Velto_Popen("r", "echo %s", "hello");
    ASSERT_NE(nullptr, f);
    char buf[64] = {0};
    ASSERT_NE(nullptr, fgets(buf, sizeof buf, f));
    EXPECT_STREQ("hello\n", buf);
    EXPECT_EQ(0, pclose(f));
    EXPECT_EQ(nullptr, LIB_Velto_Popen("x", "true"));
}

TEST_F(Platform, MacAddressOfEgiga0AndItsFallback) {
    HeapText mac(LIB_Get_Strdup_Mac_Address("egiga0", ""));
    // An empty separator yields the digits run together, the form sandbox_mac() has to match.
    ASSERT_TRUE(mac);
    EXPECT_EQ(sandbox_mac(), mac.get());
    HeapText missing(LIB_Get_Strdup_Mac_Address("nosuch0", ""));
    ASSERT_TRUE(missing);
    EXPECT_STREQ(ISOPLATFORM_MAC_FALLBACK, missing.get());
    HeapText sep(LIB_Get_Strdup_Mac_Address("egiga0", ":"));
    EXPECT_STREQ("02:00:5E:10:00:01", sep.get());
}

TEST_F(Platform, MountPointOfAPathUnderMntHD) {
    struct Case {
        const char *path, *mount;
    } cases[] = {
        {"/mnt/HD/HD_a2/backup/x", "/mnt/HD/HD_a2"},
        {"/mnt/HD/HD_b4", "/mnt/HD/HD_b4"},
        {"/mnt/HD/", ""},
        {"/home/user", ""},
        {"relative/mnt/HD/HD_a2", ""},
    };
    // The prefix must start the path and a volume name must follow it, so "/mnt/HD/" and the
    // relative path both give an empty string.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char buf[260] = {0};
        LIB_Get_Mount_Point_From_Path(c.path, buf, sizeof buf, 0);
        EXPECT_STREQ(c.mount, buf);
    }
}

TEST_F(Platform, FreeSpaceIsTheVolumesAvailableKiB) {
    // With 4 KiB pages the size is exactly 1175000 pages, so tmpfs has nothing to round and the
    // figure can be compared for equality.
    Volume &v = volume("HD_a2", 4700000);
    uint64_t free_kib = 0;
    EXPECT_EQ(0, LIB_Get_KB_Partition_Size(v.path().c_str(), nullptr, nullptr, &free_kib));
    EXPECT_EQ(4700000u, free_kib);
    uint64_t untouched = 0;
    // A failed lookup must leave the caller's variable as it was.
    EXPECT_EQ(-1, LIB_Get_KB_Partition_Size("/mnt/HD/none/x", nullptr, nullptr, &untouched));
    EXPECT_EQ(0u, untouched);
}

TEST(PlatformStrings, ReplaceAndNumbers) {
    struct Case {
        const char *text, *search, *repl, *out;
    } cases[] = {
        {"a&b&c", "&", "&amp;", "a&amp;b&amp;c"},
        {"Bob's", "'", "'\\''", "Bob'\\''s"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"none", "x", "y", "none"},
        {"", "'", "x", ""},
    };
    // Replaced text is not searched again: "aaa" with a -> aa stops at six letters, as each of the
    // three matches is doubled once.
    for (const Case &c : cases) {
        HeapText out(LIB_Velto_Strdup_Replace_Str(c.text, c.search, c.repl));
        EXPECT_STREQ(c.out, out.get());
    }
    EXPECT_EQ(nullptr, LIB_Velto_Strdup_Replace_Str(nullptr, "a", "b"));
    EXPECT_EQ(20240131235959ull, LIB_Velto_Strtoull("20240131235959"));
    // Parsing ends at the first character that is no digit. Unlike strtoull it skips no leading
    // blank, so " 12" gives 0, and a value too large for 64 bits stops at UINT64_MAX.
    EXPECT_EQ(12ull, LIB_Velto_Strtoull("12abc"));
    EXPECT_EQ(0ull, LIB_Velto_Strtoull(" 12"));
    EXPECT_EQ(UINT64_MAX, LIB_Velto_Strtoull("99999999999999999999999"));
    unsigned char *block = static_cast<unsigned char *>(LIB_Velto_Malloc(1624));
    ASSERT_NE(nullptr, block);
    // The block has to arrive zeroed, which plain malloc does not promise.
    for (int i = 0; i < 1624; ++i)
        ASSERT_EQ(0, block[i]);
    free(block);
}

// Result of a walk, passed as its user pointer. Each entry is the type number, a blank and the
// path, such as "1 /tmp/w" for a directory.
struct Seen {
    std::vector<std::string> entries;
    int nested_total = 0;
};

int record(const char *path, const struct stat *, int type, struct FTW *, void *user) {
    static_cast<Seen *>(user)->entries.push_back(std::to_string(type) + " " + path);
    return 0;
}

int count_only(const char *, const struct stat *, int, struct FTW *, void *user) {
    ++*static_cast<int *>(user);
    return 0;
}

// Starts a walk of its own at each directory: the outer walk's user pointer must survive.
int nesting(const char *path, const struct stat *, int type, struct FTW *, void *user) {
    Seen *seen = static_cast<Seen *>(user);
    seen->entries.push_back(std::to_string(type) + " " + path);
    if (type == FTW_D) {
        int n = 0;
        LIB_Velto_Nftw(path, count_only, 1024, FTW_PHYS, &n);
        seen->nested_total += n;
    }
    return 0;
}

TEST_F(Platform, WalkReportsTypesInPreOrderAndNests) {
    make_dirs("/tmp/w/d");
    write_file("/tmp/w/d/f", "x");
    ASSERT_EQ(0, symlink("/tmp/w/d/f", "/tmp/w/link"));
    ASSERT_EQ(0, symlink("/tmp/none", "/tmp/w/dangling"));
    Seen seen;
    EXPECT_EQ(0, LIB_Velto_Nftw("/tmp/w", nesting, 1024, FTW_PHYS, &seen));
    std::vector<std::string> sorted = seen.entries;
    // The root comes first in a pre-order walk. The order among siblings is up to the file system,
    // so the rest is compared sorted.
    EXPECT_EQ("1 /tmp/w", seen.entries.front());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"0 /tmp/w/d/f", "1 /tmp/w", "1 /tmp/w/d",
                                        "4 /tmp/w/dangling", "4 /tmp/w/link"}),
              sorted);
    // The walk started at /tmp/w counts five entries and the one started at /tmp/w/d counts two,
    // the directory and its file.
    EXPECT_EQ(5 + 2, seen.nested_total);

    Seen followed;
    // Without FTW_PHYS links are followed, and a link whose target is missing changes from type 4
    // to type 6.
    EXPECT_EQ(0, LIB_Velto_Nftw("/tmp/w", record, 1024, 0, &followed));
    EXPECT_NE(followed.entries.end(),
              std::find(followed.entries.begin(), followed.entries.end(), "6 /tmp/w/dangling"));
    EXPECT_EQ(-1, LIB_Velto_Nftw("/tmp/none", record, 1024, FTW_PHYS, &seen));
}

// Any non-zero result ends the walk and becomes its return value; 7 is a number the walk would not
// produce by itself.
int stop_at_file(const char *, const struct stat *, int type, struct FTW *, void *) {
    return type == FTW_F ? 7 : 0;
}

TEST_F(Platform, WalkEndsWithANonZeroCallbackResult) {
    make_dirs("/tmp/w2/a");
    write_file("/tmp/w2/a/f", "");
    EXPECT_EQ(7, LIB_Velto_Nftw("/tmp/w2", stop_at_file, 1024, FTW_PHYS, nullptr));
}

TEST_F(Platform, WalkReportsAnUnreadableDirectory) {
    if (getuid() == 0 && access("/proc/self", F_OK) == 0) {
        // root reads every directory; drop to nobody for the walk itself
    }
    make_dirs("/tmp/w3/locked");
    write_file("/tmp/w3/locked/f", "");
    chmod("/tmp/w3/locked", 0);
    int status = 0;
    // The walk runs in a child because giving up root cannot be undone, and the parent still needs
    // it for the tests that follow.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534) != 0) _exit(2);
        Seen seen;
        LIB_Velto_Nftw("/tmp/w3", record, 1024, FTW_PHYS, &seen);
        // Type 2 marks a directory that cannot be read. Two entries in all means the file inside
        // it was not reported.
        bool ok = seen.entries.size() == 2 && seen.entries[1] == "2 /tmp/w3/locked";
        _exit(ok ? 0 : 1);
    }
    waitpid(pid, &status, 0);
    chmod("/tmp/w3/locked", 0755);
    // Exit status 2 is kept for a failed setuid, so that case skips the test instead of failing
    // it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
