// SPDX-License-Identifier: MIT
// Load held: several management processes do random operations on a shared set
// of profiles on two volumes, with the real genisoimage and a slow save_mtd, for a
// bounded time (ISOPROFILE_SOAK_SECONDS, 60). Checked throughout and at the end:
// no poll settles a build while its job runs; at most one job per profile; no
// status stays "build in progress" once the jobs are gone; every saved profile is
// listed; nothing is written outside the volumes' profile and destination folders.
// Some operations (a deletion, a check, a revert, a save) are interrupted by a
// signal at a random moment, and a destination is swapped for a link off the
// volumes and back while builds run; after one refresh at the end no hidden
// folder or part file is left. Selections are edited (added to, reverted, saved)
// while their builds run, and at the end every built image holds exactly the
// snapshot its build took (verify of each).
#include "../image/build_support.hpp"
#include "isoplatform.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr int kWorkers = 8;
const char *const kVolumes[] = {"/mnt/HD/HD_a2", "/mnt/HD/HD_b2"};
constexpr char kLedger[] = "/tmp/soak/ledger";         // "saved <dir>" / "deleted <dir>"
constexpr char kViolations[] = "/tmp/soak/violations"; // one line each
constexpr char kOffVolume[] = "/tmp/soak/off";         // where swapped destinations lead

struct Counts {
    long operations = 0, launches = 0, polls = 0, violations = 0;
};

void append_line(const char *file, const std::string &line) {
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) {
    }
    close(fd);
}

std::string read_cmdline(const std::string &pid) {
    // Plain reads: a process that ends meanwhile gives ESRCH, which a stream throws.
    std::string args;
    int fd = open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0)
        args.append(chunk, static_cast<size_t>(got));
    if (fd >= 0) close(fd);
    std::replace(args.begin(), args.end(), '\0', ' ');
    return args;
}

// genisoimage builds (not dry runs) at work for a profile: in a folder of this very
// profile directory (its work directory, or one removed under it). A profile's name
// is its creation second, which a new profile may take again once the old one is
// deleted; the deleted one's job, still ending, names the same path but works in
// the old directory.
int builds_of(const IsoImgInfo &info) {
    int builds = 0;
    const std::string dir = std::string(info.profilePath) + "/";
    struct stat profile;
    if (stat(info.profilePath, &profile) != 0) return 0;
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string args = read_cmdline(e->d_name);
        struct stat parent;
        builds += args.rfind("genisoimage", 0) == 0 && args.find(dir) != std::string::npos &&
                  args.find("-print-size") == std::string::npos &&
                  stat(("/proc/" + std::string(e->d_name) + "/cwd/..").c_str(), &parent) == 0 &&
                  parent.st_dev == profile.st_dev && parent.st_ino == profile.st_ino;
    }
    closedir(proc);
    return builds;
}

bool any_job_left() {
    return !sh("pgrep -f '^[g]enisoimage' || pgrep -f '[c]timg.sh' || true").empty();
}

std::vector<IsoImgInfo> catalogue() {
    IsoImgInfo **list = nullptr;
    int count = LIB_Scan_Iso_Image_Profile_List(&list);
    std::vector<IsoImgInfo> out;
    for (int i = 0; i < count; ++i)
        out.push_back(*list[i]);
    LIB_Free_IsoImgInfo(&list, &count);
    return out;
}

// A test-side lock per profile that keeps a save and its ledger line, or a
// deletion and its ledger line, together; the library's own operations run
// unhindered beside it.
class LedgerLock {
  public:
    explicit LedgerLock(const IsoImgInfo &info) {
        std::string dir = info.profilePath;
        std::string name = "/tmp/soak/locks/" + dir.substr(dir.rfind('/') + 1) +
                           std::to_string(std::hash<std::string>()(dir));
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~LedgerLock() {
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_ = -1;
};

class Soak : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        for (const char *v : kVolumes) {
            volume(std::string(v).substr(8), 800 * 1024);
            for (int d = 0; d < 3; ++d) {
                std::string src = std::string(v) + "/src/dir" + std::to_string(d);
                make_dirs(src + "/sub");
                for (int f = 0; f < 5; ++f)
                    write_file(src + "/file " + std::to_string(f) + ".txt",
                               std::string(1000 * (f + 1), 'a' + f));
                write_file(src + "/sub/it's.txt", "quoted");
            }
            make_dirs(std::string(v) + "/out");
        }
        make_dirs("/tmp/soak/locks");
        fake_command("save_mtd", "sleep 0.05\n[ -e \"$1\" ]\n");
        path_ = getenv("PATH");
        setenv("PATH", ("/tmp/fakebin:" + path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", path_.c_str(), 1);
        SandboxTest::TearDown();
    }
    std::string path_;
};

int create_profile(std::mt19937 &rng, int serial) {
    const char *vol = kVolumes[rng() % 2];
    IsoImgConf c;
    memset(&c, 0, sizeof c);
    c.lmtSize = 1;
    strcpy(c.rockRidge, "-r");
    strcpy(c.link, "-f");
    strcpy(c.jolietCharset, "-jcharset UTF-8");
    snprintf(c.isoImgName, sizeof c.isoImgName, "img %d", serial);
    std::string dest = std::string(vol) + "/out";
    c.pIsoImgFilePath = strdup(dest.c_str());
    IsoImgConf *pc = &c;
    IsoImgInfo out;
    memset(&out, 0, sizeof out);
    int rc = LIB_Save_Add_Iso_Image_Config(&pc, &out);
    free(c.pIsoImgFilePath);
    return rc;
}

void violation(Counts &n, const std::string &what) {
    ++n.violations;
    append_line(kViolations, what);
}

// After a poll said "ended": under the shared lock (no launch can start), a job
// still at work for the profile means the poll settled too early.
void check_settled(const IsoImgInfo &info, Counts &n) {
    int fd = open(info.profilePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return; // deleted meanwhile
    flock(fd, LOCK_SH);
    const int status = LIB_Get_Create_ISO_Img_Status(&info);
    if (status != ISOPROFILE_STATUS_CREATING && status >= 0 && builds_of(info) > 0)
        violation(n, std::string("settled (") + std::to_string(status) +
                         ") while genisoimage runs: " + info.profilePath);
    close(fd);
}

// One operation in a process group of its own, ended by SIGINT or SIGKILL at a
// random moment (as Ctrl-C or a killed management process would end it).
void interrupted(std::mt19937 &rng, const IsoImgInfo &info) {
    const unsigned which = rng() % 4;
    const unsigned delay_us = rng() % 30000;
    const int signal = rng() % 2 ? SIGINT : SIGKILL;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (which == 0) {
            IsoImgInfo **items = nullptr;
            int count = LIB_Scan_Iso_Image_Profile_List(&items);
            for (int i = 0; i < count; ++i)
                if (!strcmp(items[i]->profilePath, info.profilePath)) {
                    LedgerLock l(info);
                    append_line(kLedger, std::string("deleted ") + info.profilePath);
                    LIB_Del_Iso_Image_Profile(&items, &count, i);
                    break;
                }
        } else if (which == 1) {
            execl("/bin/sh", "sh", "-c",
                  (std::string(ISOPROFILE_CLI) + " check " + quote(info.profilePath) +
                   " >/dev/null 2>&1")
                      .c_str(),
                  nullptr);
        } else if (which == 2) {
            LIB_Save_Mdify_Iso_Image_Config(&info);
        } else {
            LedgerLock l(info);
            if (LIB_Save_Iso_Image_Vpath(&info) == 0)
                append_line(kLedger, std::string("saved ") + info.profilePath);
        }
        _exit(0);
    }
    setpgid(pid, pid);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(-pid, signal);
    waitpid(pid, nullptr, 0);
    // Commands of the group may still be ending.
    wait_until([&] { return kill(-pid, 0) != 0; }, std::chrono::seconds(5));
}

Counts worker(int id, unsigned seed, std::chrono::steady_clock::time_point end) {
    std::mt19937 rng(seed + static_cast<unsigned>(id) * 7919u);
    Counts n;
    const std::string cwd = "/tmp/soak/cwd" + std::to_string(id);
    make_dirs(cwd);
    int serial = id * 100000;
    while (std::chrono::steady_clock::now() < end) {
        if (chdir(cwd.c_str()) != 0) return n;
        std::vector<IsoImgInfo> list = catalogue();
        const unsigned op = rng() % 100;
        ++n.operations;
        if (list.empty() || (op < 4 && list.size() < 10)) {
            create_profile(rng, ++serial);
            continue;
        }
        IsoImgInfo info = list[rng() % list.size()];
        const std::string staging = isoprofile::files::files_of(info).staging_tree();
        if (op < 30) {
            ++n.polls;
            int percentage = static_cast<int>(rng() % 100);
            int rc = LIB_Get_Iso_Image_Percentage(&info, &percentage);
            if (rc == 0 && (percentage == 100 || percentage == -1)) check_settled(info, n);
        } else if (op < 45) {
            ++n.launches;
            LIB_Create_ISO_Image(&info);
        } else if (op < 57) {
            std::string src =
                std::string(kVolumes[rng() % 2]) + "/src/dir" + std::to_string(rng() % 3);
            LIB_Creat_ISO_Virtual_Path(src.c_str(), staging.c_str(), ISOPROFILE_MIRROR_REPLACE);
        } else if (op < 69) {
            LedgerLock l(info);
            if (LIB_Save_Iso_Image_Vpath(&info) == 0)
                append_line(kLedger, std::string("saved ") + info.profilePath);
        } else if (op < 77) {
            LIB_Save_Mdify_Iso_Image_Config(&info);
        } else if (op < 83) {
            LIB_Clean_Tmp_Status(&info);
        } else if (op < 92) {
            IsoImgInfo **items = nullptr;
            int count = LIB_Scan_Iso_Image_Profile_List(&items);
            LIB_Process_Forget_To_Save_Conf(&items, &count);
            LIB_Free_IsoImgInfo(&items, &count);
        } else if (op < 96 && list.size() > 4) {
            IsoImgInfo **items = nullptr;
            int count = LIB_Scan_Iso_Image_Profile_List(&items);
            for (int i = 0; i < count; ++i) {
                if (strcmp(items[i]->profilePath, info.profilePath) != 0) continue;
                LedgerLock l(info);
                append_line(kLedger, std::string("deleted ") + info.profilePath);
                LIB_Del_Iso_Image_Profile(&items, &count, i);
                break;
            }
            LIB_Free_IsoImgInfo(&items, &count);
        } else if (op >= 96) {
            interrupted(rng, info);
        }
    }
    return n;
}

// Samples the jobs of every profile: never two at once for one profile.
void monitor(std::chrono::steady_clock::time_point end) {
    Counts n;
    while (std::chrono::steady_clock::now() < end) {
        for (const IsoImgInfo &info : catalogue()) {
            if (builds_of(info) > 1) violation(n, std::string("two jobs for ") + info.profilePath);
        }
        usleep(50000);
    }
}

// Swaps a destination for a link to a folder off the volumes for a few
// milliseconds, again and again while builds run; puts it back at the end.
void swap_destinations(unsigned seed, std::chrono::steady_clock::time_point end) {
    std::mt19937 rng(seed);
    make_dirs(kOffVolume);
    while (std::chrono::steady_clock::now() < end) {
        const std::string out = std::string(kVolumes[rng() % 2]) + "/out", away = out + ".away";
        if (rename(out.c_str(), away.c_str()) == 0) {
            if (symlink(kOffVolume, out.c_str()) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 5000));
                unlink(out.c_str());
            }
            rename(away.c_str(), out.c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 50000));
    }
}

std::set<std::string> entries(const std::string &dir) {
    auto v = list_dir(dir);
    return std::set<std::string>(v.begin(), v.end());
}

TEST_F(Soak, ManagementProcessesSideBySide) {
    const int seconds =
        getenv("ISOPROFILE_SOAK_SECONDS") ? atoi(getenv("ISOPROFILE_SOAK_SECONDS")) : 60;
    const unsigned seed =
        getenv("ISOPROFILE_SOAK_SEED")
            ? static_cast<unsigned>(strtoul(getenv("ISOPROFILE_SOAK_SEED"), 0, 10))
            : static_cast<unsigned>(time(nullptr));
    std::cout << "soak: seed " << seed << ", " << seconds << " s, " << kWorkers << " processes\n";
    const std::set<std::string> root_before = entries("/");
    std::map<std::string, std::vector<std::string>> sources_before;
    for (const char *v : kVolumes)
        sources_before[v] = tree(std::string(v) + "/src");

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int results[2];
    ASSERT_EQ(0, pipe(results));
    std::vector<pid_t> children;
    for (int id = 0; id <= kWorkers + 1; ++id) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(results[0]);
            // What the commands print about entries that vanished under them is
            // expected noise; it goes to a file, so that a failure's report is seen.
            const std::string err = "/tmp/soak/stderr" + std::to_string(id);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) dup2(fd, 2);
            // Whatever happens, a child never returns into the test runner.
            Counts n;
            try {
                if (id == kWorkers)
                    monitor(end);
                else if (id == kWorkers + 1)
                    swap_destinations(seed, end);
                else
                    n = worker(id, seed, end);
            } catch (const std::exception &e) {
                append_line(kViolations, std::string("a process failed: ") + e.what());
            }
            if (write(results[1], &n, sizeof n) != sizeof n) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(results[1]);
    Counts total;
    Counts n;
    while (read(results[0], &n, sizeof n) == sizeof n) {
        total.operations += n.operations;
        total.launches += n.launches;
        total.polls += n.polls;
    }
    close(results[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A process that crashed or was stopped by a sanitizer reported nothing.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            append_line(kViolations, "a process ended badly (status " + std::to_string(status) +
                                         "), see /tmp/soak/stderr*");
    }

    // The jobs end by themselves; then one poll settles every profile.
    EXPECT_TRUE(wait_until([] { return !any_job_left(); }, std::chrono::seconds(120)));
    const std::vector<IsoImgInfo> last = catalogue();
    for (const IsoImgInfo &info : last) {
        int percentage = 0;
        LIB_Get_Iso_Image_Percentage(&info, &percentage);
        if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING)
            append_line(kViolations,
                        std::string("still building without a job: ") + info.profilePath);
    }

    // What interrupted operations left goes with one refresh, once it is old (the
    // times are set back as if the operations had ended long ago).
    const struct timespec long_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    for (const char *v : kVolumes) {
        const std::string isodata = std::string(v) + "/.systemfile/isodata";
        for (const std::string &p : list_dir(isodata))
            for (const std::string &e : list_dir(isodata + "/" + p))
                if (e[0] == '.')
                    utimensat(AT_FDCWD, (isodata + "/" + p + "/" + e).c_str(), long_ago,
                              AT_SYMLINK_NOFOLLOW);
    }
    {
        IsoImgInfo **items = nullptr;
        int count = LIB_Scan_Iso_Image_Profile_List(&items);
        LIB_Process_Forget_To_Save_Conf(&items, &count);
        LIB_Free_IsoImgInfo(&items, &count);
    }
    for (const char *v : kVolumes) {
        const std::string isodata = std::string(v) + "/.systemfile/isodata";
        for (const std::string &p : list_dir(isodata)) {
            if (p[0] == '.')
                append_line(kViolations, "left after the refresh: " + isodata + "/" + p);
            for (const std::string &e : list_dir(isodata + "/" + p))
                if (e[0] == '.')
                    append_line(kViolations,
                                "left after the refresh: " + isodata + "/" + p + "/" + e);
        }
    }
    // Every built image holds exactly the snapshot its build took, however the
    // selection was edited while it ran.
    long verified = 0;
    for (const IsoImgInfo &info : catalogue()) {
        const std::string dir = info.profilePath;
        const std::string image = dir.substr(0, strlen(kVolumes[0])) + "/out/" + info.isoImgName +
                                  isoprofile::files::kImageSuffix;
        if (LIB_Get_Create_ISO_Img_Status(&info) != ISOPROFILE_STATUS_BUILT || !exists(image))
            continue;
        int status = 0;
        const std::string out =
            sh(std::string(ISOPROFILE_CLI) + " verify " + quote(dir) + " 2>&1", &status);
        ++verified;
        if (status != 0)
            append_line(kViolations,
                        "a built image does not hold its build's snapshot: " + dir + "\n" + out);
    }
    if (!list_dir(kOffVolume).empty())
        append_line(kViolations, std::string("written off the volumes: ") + kOffVolume + "/" +
                                     list_dir(kOffVolume).front());

    // Every profile whose last word in the ledger is "saved" is listed.
    std::map<std::string, std::string> ledger;
    std::ifstream in(kLedger);
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        ledger[line.substr(sp + 1)] = line.substr(0, sp);
    }
    std::set<std::string> listed;
    for (const IsoImgInfo &info : last)
        listed.insert(info.profilePath);
    for (const auto &l : ledger)
        if (l.second == "saved" && !listed.count(l.first))
            append_line(kViolations, "saved profile not listed: " + l.first);

    // Nothing outside the volumes' profile and destination folders.
    if (entries("/") != root_before) append_line(kViolations, "the root folder changed");
    for (const char *v : kVolumes) {
        if (tree(std::string(v) + "/src") != sources_before[v])
            append_line(kViolations, std::string("sources changed on ") + v);
        for (const std::string &e : entries(v))
            if (e != ".systemfile" && e != "src" && e != "out")
                append_line(kViolations, std::string("written on the volume: ") + v + "/" + e);
        for (const std::string &e : entries(std::string(v) + "/out"))
            if (e.size() < 4 || e.compare(e.size() - 4, 4, ".iso") != 0 || e[0] == '.')
                append_line(kViolations, std::string("left in a destination: ") + v + "/out/" + e);
    }
    for (int id = 0; id < kWorkers; ++id)
        if (!list_dir("/tmp/soak/cwd" + std::to_string(id)).empty())
            append_line(kViolations, "written in a caller's folder: cwd" + std::to_string(id));
    // The sandbox's own /tmp; a checkout bound in from the host's is another file system.
    struct stat tmp;
    stat("/tmp", &tmp);
    for (const std::string &e : entries("/tmp")) {
        struct stat st;
        if (lstat(("/tmp/" + e).c_str(), &st) != 0 || st.st_dev != tmp.st_dev) continue;
        if (e != "soak" && e != "fakebin" && e != "upisorootpath")
            append_line(kViolations, "written in /tmp: " + e);
    }

    const std::string found = read_file(kViolations);
    total.violations = std::count(found.begin(), found.end(), '\n');
    EXPECT_EQ("", found);
    // A sanitizer's report from a process, shown here: its file is in the sandbox.
    for (int id = 0; id <= kWorkers && !found.empty(); ++id) {
        const std::string err = read_file("/tmp/soak/stderr" + std::to_string(id));
        const size_t at = std::min(err.find("ERROR: "), err.find("runtime error"));
        if (at != std::string::npos) std::cout << "process " << id << ": " << err.substr(at, 4000);
    }
    EXPECT_GT(total.launches, 0);
    std::ostringstream counts;
    counts << "soak: " << total.operations << " operations, " << total.launches << " launches, "
           << total.polls << " polls, " << verified << " built images verified, "
           << total.violations << " violations (seed " << seed << ", " << seconds << " s)";
    std::cout << counts.str() << "\n";
    // For the test command's summary: ctest shows a passing test's output nowhere.
    if (const char *notes = getenv("ISOPROFILE_TEST_NOTES"))
        if (FILE *f = fopen(notes, "a")) {
            fprintf(f, "%s\n", counts.str().c_str());
            fclose(f);
        }
}

} // namespace
