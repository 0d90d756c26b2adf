// SPDX-License-Identifier: MIT
// Every allocation of an operation (libxml2's and libc's included, which all go
// through malloc) made to fail in turn: no crash, no leak, and a result that is
// either the operation's success or its failure result.
#include "isoplatform.h"
#include "shared/profile_files.hpp"
#include "support/sandbox.hpp"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <execinfo.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

// Replaces the process's malloc family with hooks that can refuse one chosen request and record
// blocks still live, then runs the library's operations under them. fail_each_allocation arms a
// countdown, runs an operation and moves the failure one allocation later each round, until a
// round ends without reaching it. Hooks and driver share the countdown, the failure flag, the
// tracking switch and the block table. The glibc entry points declared here do the real work, so
// the hooks don't call themselves. The operations share one sandboxed profile, so what an earlier
// one leaves is what a later one finds.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

namespace {
std::atomic<long> g_countdown{-1}; // allocations left before the one that fails; -1: off
std::atomic<bool> g_failed{false};
bool g_tracking = false;
pid_t g_owner = 0; // only the test process: children that exec are left alone

// Blocks allocated while tracking and not yet freed, in static memory.
constexpr size_t kSlots = 1 << 16;
// An open-addressed table with linear probing: a block sits at slot_of(p) or in the next free slot
// after it, wrapping at the end, and a null entry ends a search. g_frames uses the same index, so
// a block and its frames must move together.
void *g_live[kSlots];
constexpr int kFrames = 8;
void *g_frames[kSlots][kFrames];
// Set while track calls backtrace: an allocation made from inside backtrace is then recorded
// without frames instead of starting another backtrace.
thread_local bool g_in_hook = false;
// Drops the four low bits, which are the same for all 16-byte aligned blocks, and multiplies to
// scatter neighbours: 0x20 lands in slot 62306 and 0x30 in slot 27923.
size_t slot_of(void *p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kSlots;
}
// Records nothing in a forked child, whose pid differs from g_owner. An address already in the
// table is overwritten, so a block has one entry at most.
void track(void *p, void *caller) {
    if (!p || !g_tracking || getpid() != g_owner) return;
    for (size_t i = slot_of(p), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n)
        if (!g_live[i] || g_live[i] == p) {
            g_live[i] = p;
            (void)caller;
            // The slot may still hold the frames of an earlier block, as the driver clears only
            // g_live between rounds.
            memset(g_frames[i], 0, sizeof g_frames[i]);
            if (!g_in_hook) {
                g_in_hook = true;
                backtrace(g_frames[i], kFrames);
                g_in_hook = false;
            }
            return;
        }
}
// Works with tracking off too, so a block recorded during an operation can still be released after
// it. A pointer that was never recorded ends the search at the first null slot and changes
// nothing.
void untrack(void *p) {
    if (!p) return;
    for (size_t i = slot_of(p), n = 0; n < kSlots && g_live[i]; i = (i + 1) % kSlots, ++n)
        if (g_live[i] == p) {
            // Backward-shift deletion keeps the probe chains whole.
            size_t j = i;
            // Each pass empties slot i, looks for a later entry that may fill it, and goes on with
            // the slot that entry came from. Merely clearing the slot would end searches early and
            // hide the entries behind it. A null slot ends the chain and the work.
            for (;;) {
                g_live[i] = nullptr;
                for (;;) {
                    j = (j + 1) % kSlots;
                    if (!g_live[j]) return;
                    size_t k = slot_of(g_live[j]);
                    // An entry at j whose home is k must stay if k lies after the hole i, up to j;
                    // otherwise it moves. With the hole at 5 and an entry at 7, home 6 stays,
                    // since its search never passes 5, while home 4 moves. The second form is for
                    // a chain that wrapped: hole 65535, entry at 1, home 0 stays and home 65534
                    // moves.
                    if ((i <= j) ? (k <= i || k > j) : (k <= i && k > j)) break;
                }
                g_live[i] = g_live[j];
                memcpy(g_frames[i], g_frames[j], sizeof g_frames[i]);
                i = j;
            }
        }
}
// Leaked blocks allocated by our code; those allocated inside libxml2 (or the
// decompressors it calls) are its own failures under memory exhaustion and are
// counted apart.
size_t live_blocks(std::string *where, size_t *theirs) {
    // The driver calls this with tracking off, so the strings built here don't enter the table
    // being walked.
    size_t n = 0;
    for (size_t i = 0; i < kSlots; ++i) {
        if (!g_live[i]) continue;
        std::string frames;
        bool in_libxml2 = false;
        // Frame 0 is the hook's own call to backtrace and says nothing about who allocated.
        for (int f = 1; f < kFrames; ++f) {
            Dl_info d;
            // Empty and unresolvable frames are passed over; a block with no usable frame counts
            // as ours.
            if (!g_frames[i][f] || !dladdr(g_frames[i][f], &d)) continue;
            std::string file = d.dli_fname ? d.dli_fname : "?";
            in_libxml2 = in_libxml2 || file.find("libxml2") != std::string::npos ||
                         file.find("liblzma") != std::string::npos ||
                         file.find("libz.") != std::string::npos;
            frames += std::string(" ") + (d.dli_sname ? d.dli_sname : file);
        }
        // A single library frame anywhere in the recorded chain is enough, even when our code made
        // the outer call. This count adds up over the rounds, while the returned one is for this
        // round alone.
        if (in_libxml2) {
            ++*theirs;
            continue;
        }
        ++n;
        // Limits the text of the report, not the count: once it reaches 2000 characters no further
        // block is described.
        if (where->size() < 2000) *where += "\n   " + frames;
    }
    return n;
}

// fetch_sub returns the value before the subtraction, so a countdown of 2 lets two allocations
// pass (2, 1) and refuses the third (0). It is then switched off, so a round has one failure and
// the operation's cleanup can allocate again. g_failed tells the driver that the point was
// reached.
bool fail_now() {
    if (g_countdown.load(std::memory_order_relaxed) < 0 || getpid() != g_owner) return false;
    if (g_countdown.fetch_sub(1) == 0) {
        g_countdown = -1;
        g_failed = true;
        errno = ENOMEM;
        return true;
    }
    return false;
}
} // namespace

extern "C" void *malloc(size_t n) {
    if (fail_now()) return nullptr;
    void *p = __libc_malloc(n);
    track(p, __builtin_return_address(0));
    return p;
}
extern "C" void *calloc(size_t a, size_t b) {
    if (fail_now()) return nullptr;
    void *p = __libc_calloc(a, b);
    track(p, __builtin_return_address(0));
    return p;
}
extern "C" void *realloc(void *old, size_t n) {
    if (fail_now()) return nullptr;
    void *p = __libc_realloc(old, n);
    // When realloc fails the old block is still valid and must stay recorded; with size 0 it is
    // released even though the result may be null. The old address goes first because a block
    // resized in place keeps it, and untracking afterwards would drop the new entry.
    if (p || n == 0) {
        untrack(old);
        track(p, __builtin_return_address(0));
    }
    return p;
}
extern "C" void free(void *p) {
    // Before the real free: once released, the address could be handed to another thread and
    // recorded again, and that entry would be the one removed.
    untrack(p);
    __libc_free(p);
}
extern "C" int posix_memalign(void **out, size_t align, size_t n) {
    // posix_memalign reports failure through its return value, and a refused call leaves *out as
    // it was.
    if (fail_now()) return ENOMEM;
    *out = __libc_memalign(align, n);
    track(*out, __builtin_return_address(0));
    return *out ? 0 : ENOMEM;
}

using namespace testsupport;

namespace {

// Long enough that every text made of it is allocated (no small-string buffer).
constexpr char kName[] = "an image name long enough";

struct Outcome {
    int sites = 0;             // allocations made to fail
    size_t libxml2_blocks = 0; // left behind by libxml2 itself
    std::string problem;       // first problem seen
};

// The default check, for operations whose result and leaks are all there is to judge.
auto no_check = [](long) { return std::string(); };

// Runs op with its 1st, 2nd, ... allocation failing until it completes without
// reaching the failing one. ok(result) says whether a result is acceptable, and
// check(result), run once allocations succeed again, what is wrong with the state
// op left ("" for nothing). A block allocated during op and not freed by its end
// is a leak; libxml2's record of the last error is released first, since it
// lives on by design.
template <class Op, class Ok, class Reset, class Check = decltype(no_check)>
Outcome fail_each_allocation(Op op, Ok ok, Reset reset, Check check = no_check) {
    Outcome out;
    g_owner = getpid();
    void *warm[2];
    backtrace(warm, 2); // loads the unwinder before any hook needs it
    reset();
    op(); // warm-up: libxml2's and libc's one-time allocations
    // Round n refuses the allocation with index n, counted from 0. The bound only stops an
    // operation that would reach its failing allocation every time.
    for (long n = 0; n < 100000; ++n) {
        // Runs before tracking and the countdown are on, so its own allocations are neither
        // refused nor taken for leaks.
        reset();
        memset(g_live, 0, sizeof g_live);
        g_failed = false;
        g_tracking = true;
        // Armed last and disarmed right after op, so that no allocation of the driver itself uses
        // up the count.
        g_countdown = n;
        auto result = op();
        g_countdown = -1;
        xmlResetLastError();
        g_tracking = false;
        std::string where;
        const size_t leaked = live_blocks(&where, &out.libxml2_blocks);
        // Nothing failed, so n has passed the operation's last allocation: one that makes three
        // fails in rounds 0, 1 and 2, and round 3 ends the loop with sites at 3.
        if (!g_failed) break;
        ++out.sites;
        if (out.problem.empty() && !ok(result))
            out.problem =
                "allocation " + std::to_string(n) + ": unexpected result " + std::to_string(result);
        if (out.problem.empty() && leaked)
            out.problem = "allocation " + std::to_string(n) + ": " + std::to_string(leaked) +
                          " blocks leaked, allocated in" + where;
        // Called in every failing round, even after a problem has been noted, because a check may
        // also clean up, as CreationCheck does when it removes the profile made.
        const std::string wrong = check(result);
        if (out.problem.empty() && !wrong.empty())
            out.problem = "allocation " + std::to_string(n) + ": result " + std::to_string(result) +
                          ", " + wrong;
    }
    return out;
}

class AllocFailure : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        volume("HD_a2", 800 * 1000);
        make_dirs("/mnt/HD/HD_a2/src/sub");
        write_file("/mnt/HD/HD_a2/src/sub/f", "x");
        info = make_profile("/mnt/HD/HD_a2", "20240101000000", kName, "/mnt/HD/HD_a2");
        LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/src", staging().c_str(), 0);
        LIB_Save_Iso_Image_Vpath(&info);
        chdir("/");
    }
    std::string staging() const { return std::string(info.profilePath) + "/" + kName; }
    // Uses EXPECT, so one bad operation doesn't keep the following ones from running. Zero sites
    // is an error too: the hooks would have tested nothing. Blocks left by libxml2 are printed but
    // fail nothing.
    void report(const char *name, const Outcome &o) {
        EXPECT_EQ("", o.problem) << name;
        EXPECT_GT(o.sites, 0) << name;
        total_sites += o.sites;
        std::cerr << name << ": " << o.sites << " allocation sites failed"
                  << (o.libxml2_blocks
                          ? ", " + std::to_string(o.libxml2_blocks) + " blocks left by libxml2"
                          : "")
                  << "\n";
    }
    IsoImgInfo info;
    int total_sites = 0;
};

auto nothing = [] {};
// Accepts every result, for operations where a crash, a leak or a bad state is what counts.
auto any = [](long) { return true; };

// A creation either made a whole profile (its configuration readable) or left
// no folder and a zeroed handle. Once checked, a profile made is removed, so that
// the operations after this one see the catalogue as it was.
struct CreationCheck {
    std::vector<std::string> before; // the profile folders before the creation
    IsoImgInfo made;
    // Must run before each round: the verdict compares the folders with this list, and a failed
    // creation passes only if the handle is all zero bytes, which a leftover from the round before
    // would spoil.
    void reset() {
        before = list_dir(kIsodata);
        memset(&made, 0, sizeof made);
    }
    std::string operator()(long result) const {
        // The verdict comes before the removal, since it looks for the new folder and reads its
        // configuration.
        std::string wrong = what_is_wrong(result);
        if (result >= 0 && made.profilePath[0]) sh("rm -rf " + quote(made.profilePath));
        return wrong;
    }
    std::string what_is_wrong(long result) const {
        std::vector<std::string> now = list_dir(kIsodata);
        if (result < 0) {
            // Zeroed with memset, as made is in reset, so that memcmp also finds any padding bytes
            // equal.
            IsoImgInfo zero;
            memset(&zero, 0, sizeof zero);
            if (now != before) return "a profile folder left behind";
            if (memcmp(&zero, &made, sizeof made) != 0) return "the handle not zeroed";
            return "";
        }
        if (now.size() != before.size() + 1) return "no new profile folder";
        if (LIB_Get_Create_ISO_Img_Status(&made) != ISOPROFILE_STATUS_NEW)
            return "no readable configuration";
        return "";
    }
    static constexpr char kIsodata[] = "/mnt/HD/HD_a2/.systemfile/isodata";
};

TEST_F(AllocFailure, EveryOperation) {
    report("shell_string_encode", fail_each_allocation(
                                      [] {
                                          char *e = shell_string_encode("a b");
                                          bool got = e;
                                          // A refused allocation may give null here, which free
                                          // accepts.
                                          free(e);
                                          return long(got);
                                      },
                                      any, nothing));
    const std::string conf = isoprofile::files::files_of(info).config();
    report("LIB_Creat_Iso_Image_Xml_File", fail_each_allocation(
                                               [&] {
                                                   LIB_Creat_Iso_Image_Xml_File("/tmp/new.xml");
                                                   return 0L;
                                               },
                                               any, [] { unlink("/tmp/new.xml"); }));
    report("LIB_Get_Iso_image_Conf", fail_each_allocation(
                                         [&] {
                                             IsoImgConf c;
                                             memset(&c, 0, sizeof c);
                                             IsoImgConf *pc = &c;
                                             long rc = LIB_Get_Iso_image_Conf(&pc, &info);
                                             // The memset above makes this pointer null, so it can
                                             // be freed even if the read failed before setting it.
                                             free(c.pIsoImgFilePath);
                                             return rc;
                                         },
                                         any, nothing));
    report(
        "LIB_Set_Create_ISO_Img_Status",
        fail_each_allocation(
            [&] { return long(LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NO_IMAGE)); },
            any, nothing));
    {
        // The file stayed whole: a document cut short by a failed allocation was never saved.
        IsoImgConf c;
        memset(&c, 0, sizeof c);
        IsoImgConf *pc = &c;
        ASSERT_GE(LIB_Get_Iso_image_Conf(&pc, &info), 0);
        EXPECT_STREQ(kName, c.isoImgName);
        EXPECT_STREQ("/mnt/HD/HD_a2", c.mntPoint);
        free(c.pIsoImgFilePath);
    }
    report("LIB_Get_Create_ISO_Img_Status",
           fail_each_allocation([&] { return long(LIB_Get_Create_ISO_Img_Status(&info)); },
                                [](long r) { return r == 4 || r < 0; }, nothing));
    // Shared by the two creations below, which write their handle into made; their resets and
    // checks use this same object.
    CreationCheck created;
    report("LIB_Save_Add_Iso_Image_Config",
           fail_each_allocation(
               [&] {
                   IsoImgConf c;
                   memset(&c, 0, sizeof c);
                   c.lmtSize = 1;
                   strcpy(c.isoImgName, "new");
                   c.pIsoImgFilePath = strdup("/mnt/HD/HD_a2");
                   // strdup allocates through the hooks as well, so one round fails here, before
                   // the library is called. The value -99 marks that round, and the check is
                   // skipped for it because no creation was tried.
                   if (!c.pIsoImgFilePath) return -99L;
                   IsoImgConf *pc = &c;
                   long rc = LIB_Save_Add_Iso_Image_Config(&pc, &created.made);
                   free(c.pIsoImgFilePath);
                   return rc;
               },
               [](long r) { return r == 0 || r == -3 || r == -99; }, [&] { created.reset(); },
               [&](long r) { return r == -99 ? std::string() : created(r); }));
    report("LIB_Creat_ISO_Root",
           fail_each_allocation(
               [&] { return long(LIB_Creat_ISO_Root("/mnt/HD/HD_a2", kName, &created.made)); },
               [](long r) { return r == 0 || r == -3; }, [&] { created.reset(); },
               [&](long r) { return created(r); }));
    report("LIB_Creat_ISO_Virtual_Path",
           fail_each_allocation(
               [&] {
                   long rc = LIB_Creat_ISO_Virtual_Path("/mnt/HD/HD_a2/src", "/tmp/m", 0);
                   // Leaves /tmp/m, should the call have ended inside it, before the next reset
                   // deletes and remakes that folder.
                   chdir("/");
                   return rc;
               },
               [](long r) { return r == 0 || r == -1; },
               [] { sh("rm -rf /tmp/m; mkdir /tmp/m"); }));
    report("LIB_Get_Total_File_Num",
           fail_each_allocation(
               [&] {
                   int n;
                   // Only the return code is judged; the number counted is dropped.
                   long rc = LIB_Get_Total_File_Num("/mnt/HD/HD_a2/src", &n,
                                                    LIB_Get_Total_File_Num_Filter1);
                   chdir("/");
                   return rc;
               },
               [](long r) { return r == 0 || r == -1; }, nothing));
    report(
        "LIB_Save_Iso_Image_Vpath",
        fail_each_allocation([&] { return long(LIB_Save_Iso_Image_Vpath(&info)); }, any, nothing));
    report("LIB_Save_Mdify_Iso_Image_Config",
           fail_each_allocation([&] { return long(LIB_Save_Mdify_Iso_Image_Config(&info)); }, any,
                                nothing));
    report("LIB_Get_Iso_Image_Option",
           fail_each_allocation(
               [&] {
                   // Starts as null so that it can be freed even when the call fails before
                   // storing anything in it.
                   char *dest = nullptr;
                   char *o = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_BUILD, &dest);
                   free(dest);
                   free(o);
                   return 0L;
               },
               any, nothing));
    report("LIB_Get_Iso_Image_Size",
           fail_each_allocation([&] { return long(LIB_Get_Iso_Image_Size(&info)); }, any, nothing));
    report("LIB_Create_ISO_Image",
           fail_each_allocation([&] { return long(LIB_Create_ISO_Image(&info)); }, any,
                                [&] {
                                    // A build started in the round before may still be at work on
                                    // the profile. Any one of three signs ends the wait: the .tmp
                                    // entry is gone, the image exists, or no ctimg.sh process is
                                    // found. Three levels up from the profile folder is the
                                    // volume's root, where the image is looked for.
                                    wait_until([&] {
                                        return !exists(staging() + ".tmp") ||
                                               exists(std::string(info.profilePath) + "/../../../" +
                                                      kName + ".iso") ||
                                               sh("pgrep -f ctimg.sh || true").empty();
                                    });
                                    // Saves the configuration and sets the status back to new, so
                                    // that each round starts a build from the same state and not
                                    // from what the last one left.
                                    LIB_Save_Mdify_Iso_Image_Config(&info);
                                    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NEW);
                                }));
    report("LIB_Get_Iso_Image_Percentage",
           fail_each_allocation(
               [&] {
                   int p = 0;
                   return long(LIB_Get_Iso_Image_Percentage(&info, &p));
               },
               [](long r) { return r == 0 || r == -1; }, nothing));
    // The same query with a null handle: the profile's path is put in the marker file instead,
    // written afresh before each round.
    report("LIB_Get_Iso_Image_Percentage (marker)",
           fail_each_allocation(
               [&] {
                   int p = 0;
                   return long(LIB_Get_Iso_Image_Percentage(nullptr, &p));
               },
               [](long r) { return r == 0 || r == -1; },
               [&] { write_file("/tmp/upisorootpath", std::string(info.profilePath) + "\n"); }));
    report("LIB_Clean_Tmp_Status",
           fail_each_allocation([&] { return long(LIB_Clean_Tmp_Status(&info)); }, any, nothing));
    report("LIB_Scan_Iso_Image_Profile_List", fail_each_allocation(
                                                  [&] {
                                                      IsoImgInfo **list = nullptr;
                                                      int count =
                                                          LIB_Scan_Iso_Image_Profile_List(&list);
                                                      // Called whatever the scan returned, so the release
                                                      // is also tried on the list and count that a failed
                                                      // scan leaves.
                                                      LIB_Free_IsoImgInfo(&list, &count);
                                                      return long(count);
                                                  },
                                                  any, nothing));
    report("LIB_Process_Forget_To_Save_Conf",
           fail_each_allocation(
               [&] {
                   IsoImgInfo **list = nullptr;
                   int count = LIB_Scan_Iso_Image_Profile_List(&list);
                   // The scan, this call and the release share one countdown, so a failure in the
                   // scan passes its list and count on to the other two.
                   LIB_Process_Forget_To_Save_Conf(&list, &count);
                   LIB_Free_IsoImgInfo(&list, &count);
                   return 0L;
               },
               any, nothing));
    EXPECT_TRUE(
        exists(std::string(info.profilePath) + "/" + kName + ".tar")); // the saved profile stays
    std::cout << total_sites << " allocation sites failed in all\n";
}

} // namespace
