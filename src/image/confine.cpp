// SPDX-License-Identifier: MIT
// isoprofile-job confine: runs genisoimage where it can read only what the build
// needs and change only its work folder, as bubblewrap and systemd-nspawn confine
// a program:
// - private mount, PID, IPC, UTS and network namespaces (a user namespace of the
//   caller's own when it is not root);
// - a new root, a read-only tmpfs, entered with pivot_root; the old root detached;
// - in it, read-only: each --ro folder or file at its own path (nosymfollow,
//   nosuid, nodev, noexec), or, without --ro, every mounted volume (nosuid, nodev,
//   noexec); the system's program folders, the program's own folder, /dev/null,
//   /etc/localtime and a /proc of the new PID namespace; writable: the work folder
//   (--rw, else the working directory; nosuid, nodev, noexec);
// - every capability dropped (bounding, effective, permitted, inheritable,
//   ambient), no new privileges, descriptors 0-2 only, an environment of PATH,
//   LANG, LC_* and TZ, no core files and at most 1024 open files.
//
// The job lock (descriptor 3, see launch.cpp) stays with this helper, which waits
// for the program: a descriptor of the work folder opened outside the new root
// would lead the program out of it. The program is killed when the helper ends
// (PR_SET_PDEATHSIG), so the lock is held exactly while it runs.
//
// Where no mount namespace can be had (no user namespaces allowed) an ordinary
// user's program runs with that user's own rights, with the same limits, and says
// so on standard error; root is refused, since its rights bound nothing.
#include "confine.hpp"

#include "../profile/volume_folder.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace isoprofile {

namespace {

// Linux 5.10; older headers do not name it.
#ifndef MS_NOSYMFOLLOW
constexpr unsigned long MS_NOSYMFOLLOW = 256;
#endif
#ifndef ST_NOSYMFOLLOW
constexpr unsigned long ST_NOSYMFOLLOW = 0x2000;
#endif

constexpr rlim_t kMaxOpenFiles = 1024;

struct Request {
    std::vector<std::string> read_only; // --ro, in the order given
    std::string writable;               // --rw, else the working directory
    bool sources_given = false;         // any --ro: only those, else every volume
    int argc = 0;
    char **argv = nullptr; // the program and its arguments
};

// A path the helper binds: absolute, without "." or ".." or empty components.
bool plain_absolute(const std::string &p) {
    if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
    for (size_t at = 1; at <= p.size();) {
        size_t end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

bool parse(int argc, char **argv, Request &r, std::string &error) {
    int i = 0;
    // The old form: the program comes first.
    if (argc > 0 && strncmp(argv[0], "--", 2) != 0) {
        r.argc = argc;
        r.argv = argv;
        return true;
    }
    for (; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if ((opt != "--ro" && opt != "--rw") || i + 1 >= argc) {
            error = "confine: unknown option " + opt;
            return false;
        }
        const std::string path = argv[++i];
        if (!plain_absolute(path)) {
            error = "confine: " + opt + " " + path + ": not an absolute path without . or ..";
            return false;
        }
        if (opt == "--ro") {
            r.read_only.push_back(path);
            r.sources_given = true;
        } else if (!r.writable.empty()) {
            error = "confine: one --rw only";
            return false;
        } else {
            r.writable = path;
        }
    }
    if (i >= argc) {
        error = "confine: no program";
        return false;
    }
    r.argc = argc - i;
    r.argv = argv + i;
    return true;
}

// The program as the shell would find it on PATH, as a canonical path.
std::string find_program(const char *name) {
    auto real_of = [](const std::string &p) {
        char *real = realpath(p.c_str(), nullptr);
        std::string out = real ? real : "";
        free(real);
        return out;
    };
    if (strchr(name, '/')) return real_of(name);
    const char *path = getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        start = end + 1;
        if (access(candidate.c_str(), X_OK) != 0) continue;
        const std::string out = real_of(candidate);
        if (!out.empty()) return out;
    }
    return "";
}

// The folder and the folders on its way; mostly only the last is missing.
bool make_dirs(const std::string &path) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    const size_t slash = path.rfind('/');
    if (errno != ENOENT || slash == 0 || slash == std::string::npos) return false;
    return make_dirs(path.substr(0, slash)) && (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST);
}

bool write_to(const char *file, const std::string &text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The namespaces, in the order tried: every kind as root; a mount namespace
// alone where a kind is missing; then the same in a user namespace of the
// caller's own, where the caller is root over nothing but its own files.
// Returns the flags had, or 0.
int enter_namespaces() {
    constexpr int kAll = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;
    for (int flags : {kAll, CLONE_NEWNS})
        if (unshare(flags) == 0) return flags;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    for (int flags : {kAll, CLONE_NEWNS}) {
        if (unshare(CLONE_NEWUSER | flags) != 0) continue;
        write_to("/proc/self/setgroups", "deny");
        if (!write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return 0;
        return CLONE_NEWUSER | flags;
    }
    return 0;
}

// The mount points of this namespace, from the kernel's table (a space or a tab
// in a name written as an octal escape). Read once, before the new root is made:
// a read of the table for every bind costs a wide selection's build many
// milliseconds.
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f) return out;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, f) > 0) {
        char raw[PATH_MAX * 4 + 1];
        if (sscanf(line, "%*s %*s %*s %*s %4096s", raw) != 1) continue;
        std::string point;
        for (const char *p = raw; *p; ++p) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] && p[3]) {
                point += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                point += *p;
            }
        }
        out.push_back(point);
    }
    free(line);
    fclose(f);
    return out;
}

// Sets flags on a bind mount at target, with the access-time flags and the
// restrictions it has kept: a user namespace may not drop them. A kernel without
// nosymfollow (before 5.10) refuses it: the flags are then set without it and
// *no_symfollow_refused set.
bool restrict_mount(const std::string &target, unsigned long flags, bool *no_symfollow_refused) {
    struct statvfs vfs;
    if (statvfs(target.c_str(), &vfs) != 0) return false;
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_RDONLY, MS_RDONLY},     {ST_NOSUID, MS_NOSUID},          {ST_NODEV, MS_NODEV},
        {ST_NOEXEC, MS_NOEXEC},     {ST_NOATIME, MS_NOATIME},        {ST_NODIRATIME, MS_NODIRATIME},
        {ST_RELATIME, MS_RELATIME}, {ST_NOSYMFOLLOW, MS_NOSYMFOLLOW}};
    for (const auto &k : kept)
        if (vfs.f_flag & k.first) flags |= k.second;
    if (!(vfs.f_flag & (ST_NOATIME | ST_RELATIME))) flags |= MS_STRICTATIME;
    if (mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags, nullptr) == 0)
        return true;
    if (errno != EINVAL || !(flags & MS_NOSYMFOLLOW) || (vfs.f_flag & ST_NOSYMFOLLOW)) return false;
    if (no_symfollow_refused) *no_symfollow_refused = true;
    return mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | (flags & ~MS_NOSYMFOLLOW),
                 nullptr) == 0;
}

// Binds source (the folder or file at origin, a canonical path) at target with
// what is mounted below it (a user namespace may not uncover what a mount below
// hides), and sets flags on each of those mounts: target, and target below which
// each mount point below origin in table now lies.
bool bind(const std::string &source, const std::string &origin, const std::string &target,
          unsigned long flags, const std::vector<std::string> &table,
          bool *no_symfollow_refused = nullptr) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    if (!restrict_mount(target, flags, no_symfollow_refused)) return false;
    auto below = [](const std::string &point, const std::string &top) {
        return point.size() > top.size() && point.compare(0, top.size(), top) == 0 &&
               point[top.size()] == '/';
    };
    bool all = true;
    for (const std::string &point : table)
        if (all && below(point, origin))
            all = restrict_mount(target + point.substr(origin.size()), flags, no_symfollow_refused);
    if (all) return true;
    // A mount the recursive bind did not copy (an unbindable one): the table as it is now.
    for (const std::string &point : mount_points())
        if (below(point, target) && !restrict_mount(point, flags, no_symfollow_refused))
            return false;
    return true;
}

// A place to bind a folder or a file onto, below the new root.
bool make_target(const std::string &target, bool folder) {
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) return folder ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode);
    if (folder) return make_dirs(target);
    if (!make_dirs(target.substr(0, target.rfind('/')))) return false;
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0;
}

// Opens a folder or a regular file at a canonical path on a mounted volume, no
// link followed on the way or at its end. -1 with errno set.
int open_on_volume(const std::string &path, bool *folder) {
    const int dir = open_volume_folder(path);
    if (dir >= 0) {
        *folder = true;
        return dir;
    }
    if (errno != ENOTDIR) return -1;
    const size_t slash = path.rfind('/');
    const int parent = open_volume_folder(path.substr(0, slash));
    if (parent < 0) return -1;
    const int fd = openat(parent, path.c_str() + slash + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(parent);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        errno = fd < 0 ? err : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    *folder = false;
    return fd;
}

constexpr unsigned long kSealed = MS_NOSUID | MS_NODEV | MS_NOEXEC;

unsigned long statvfs_flags(const std::string &path) {
    struct statvfs vfs;
    return statvfs(path.c_str(), &vfs) == 0 ? vfs.f_flag : 0;
}

// The volumes' content the program may see, below root.
int bind_volumes(const std::string &root, const Request &r, const std::vector<std::string> &table) {
    // Outer paths first: a folder given inside another is bound over it.
    std::vector<std::pair<std::string, bool>> binds; // path, writable
    for (const std::string &p : r.read_only)
        binds.push_back({p, false});
    binds.push_back({r.writable, true});
    std::stable_sort(binds.begin(), binds.end(),
                     [](const auto &a, const auto &b) { return a.first.size() < b.first.size(); });
    if (!make_dirs(root + kVolumesRoot)) return helper_fail("confine: " + root + kVolumesRoot);
    if (!r.sources_given) {
        // Every mounted volume, as it is mounted; links as they are, since the
        // staging tree's own lead to the sources.
        struct stat volumes_st;
        DIR *d = opendir(kVolumesRoot);
        if (!d || fstat(dirfd(d), &volumes_st) != 0) return helper_fail("confine: volumes");
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string(kVolumesRoot) + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_dev == volumes_st.st_dev)
                continue;
            if (!make_target(root + path, true) ||
                !bind(path, path, root + path, MS_RDONLY | kSealed, table)) {
                closedir(d);
                return helper_fail("confine: " + path);
            }
        }
        closedir(d);
    }
    bool refused = false;
    for (const auto &b : binds) {
        bool folder = true;
        const int fd = open_on_volume(b.first, &folder);
        if (fd < 0) {
            if (errno == EXDEV)
                return helper_fail("confine: " + b.first + " is not on a mounted volume", 0);
            if (errno == ELOOP)
                return helper_fail("confine: " + b.first + " is reached through a link", 0);
            return helper_fail("confine: " + b.first);
        }
        if (b.second && !folder) return helper_fail("confine: " + b.first + " is not a folder", 0);
        const std::string target = root + b.first;
        const unsigned long flags = b.second ? kSealed : MS_RDONLY | kSealed | MS_NOSYMFOLLOW;
        const bool made =
            make_target(target, folder) &&
            bind("/proc/self/fd/" + std::to_string(fd), b.first, target, flags, table, &refused);
        const int err = errno;
        close(fd);
        if (!made) return helper_fail("confine: " + b.first, err);
    }
    // The caller's check of the build's files after the image is its guard then.
    if (refused)
        fprintf(stderr, "isoprofile-job: the kernel refuses nosymfollow mounts: links in the "
                        "read-only sources are followed\n");
    return 0;
}

// The system's programs and libraries, read-only; links among them (a merged
// /usr) as they are.
int bind_system(const std::string &root, const std::string &program_dir, int program_fd,
                const std::vector<std::string> &table) {
    for (const char *dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/usr"}) {
        struct stat st;
        if (lstat(dir, &st) != 0) continue;
        const std::string target = root + dir;
        if (S_ISLNK(st.st_mode)) {
            char to[PATH_MAX];
            const ssize_t n = readlink(dir, to, sizeof to - 1);
            if (n <= 0 ||
                symlink(std::string(to, static_cast<size_t>(n)).c_str(), target.c_str()) != 0)
                return helper_fail(std::string("confine: ") + dir);
        } else if (S_ISDIR(st.st_mode)) {
            if (mkdir(target.c_str(), 0755) != 0 ||
                !bind(dir, dir, target, MS_RDONLY | MS_NOSUID | MS_NODEV, table))
                return helper_fail(std::string("confine: ") + dir);
        }
    }
    // The program's folder, wherever it is (over a volume's noexec bind too).
    const std::string program_target = root + program_dir;
    struct stat st;
    const bool system = lstat(program_target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        !(statvfs_flags(program_target) & ST_NOEXEC);
    if (program_fd < 0 ||
        (!system && (!make_target(program_target, true) ||
                     !bind("/proc/self/fd/" + std::to_string(program_fd), program_dir,
                           program_target, MS_RDONLY | MS_NOSUID | MS_NODEV, table))))
        return helper_fail("confine: " + program_dir);
    close(program_fd);
    // Files, bound onto empty files of the same name.
    for (const char *file : {"/dev/null", "/etc/localtime"}) {
        if (access(file, F_OK) != 0) continue;
        if (!make_target(root + file, false) ||
            mount(file, (root + file).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return helper_fail(std::string("confine: ") + file);
    }
    return 0;
}

// The new root on /tmp of the private namespace (a folder that exists everywhere
// and is not a volume), entered with pivot_root; the old root is detached, so that
// nothing of it is left to climb back to.
int enter_new_root(const Request &r, const std::string &program, const std::string &cwd,
                   bool own_pids) {
    const std::string root = "/tmp";
    // Opened in this namespace (a bind takes its source from it only) before /tmp
    // is covered, since the program may live there.
    const std::string program_dir = program.substr(0, program.rfind('/'));
    const int program_fd = open(program_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (program_fd < 0) return helper_fail("confine: " + program_dir);
    const std::vector<std::string> table = mount_points();
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("isoprofile-root", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0)
        return helper_fail("confine: private root");
    if (int rc = bind_system(root, program_dir, program_fd, table)) return rc;
    if (int rc = bind_volumes(root, r, table)) return rc;
    // The new PID namespace's own processes only; a user namespace may be refused it.
    if (own_pids && mkdir((root + "/proc").c_str(), 0555) == 0 &&
        mount("proc", (root + "/proc").c_str(), "proc", kSealed, nullptr) != 0)
        rmdir((root + "/proc").c_str());
    if (mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0 ||
        chdir(root.c_str()) != 0)
        return helper_fail("confine: private root");
    if (syscall(SYS_pivot_root, ".", ".") == 0) {
        if (umount2(".", MNT_DETACH) != 0) return helper_fail("confine: detaching the old root");
    } else if (errno == EINVAL) {
        // An initramfs root cannot be pivoted away: the new root is moved over it,
        // and with no capability left nothing climbs back under it.
        if (mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 || chroot(".") != 0)
            return helper_fail("confine: entering the private root");
    } else {
        return helper_fail("confine: entering the private root");
    }
    if (chdir("/") != 0 || chdir(cwd.c_str()) != 0)
        return helper_fail("confine: " + cwd + " is not in the confinement");
    return 0;
}

// Every capability gone: the bounding set first (it needs CAP_SETPCAP), then the
// ambient set and the process's own sets. An ordinary user outside a user
// namespace has none to drop but may not touch the bounding set; with no new
// privileges it cannot gain any.
bool drop_capabilities(bool privileged) {
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && privileged) return false;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

bool limit(int resource, rlim_t most) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0) return false;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < most) most = rl.rlim_max;
    rl.rlim_cur = rl.rlim_max = most;
    return setrlimit(resource, &rl) == 0;
}

// The descriptors above 2 closed; highest number read before the limit is lowered.
void close_from_3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most > 0 ? most : 65536); ++fd)
        close(static_cast<int>(fd));
}

// PATH, LANG, LC_* and TZ of the caller, and nothing else.
std::vector<std::string> clean_environment() {
    std::vector<std::string> env;
    bool path = false;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        if (name == "PATH" || name == "LANG" || name == "TZ" || name.rfind("LC_", 0) == 0)
            env.push_back(v);
        path = path || name == "PATH";
    }
    if (!path) env.push_back("PATH=/usr/bin:/bin");
    return env;
}

// The last steps before the program runs, in an order that matters: limits and
// the environment while they can still be set, capabilities, then no new privileges.
[[noreturn]] void run_restricted(const std::string &program, const Request &r, bool privileged) {
    std::vector<std::string> env = clean_environment();
    std::vector<char *> envp;
    for (std::string &v : env)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::vector<char *> args(r.argv, r.argv + r.argc);
    args.push_back(nullptr);
    close_from_3();
    if (!limit(RLIMIT_CORE, 0) || !limit(RLIMIT_NOFILE, kMaxOpenFiles) ||
        !limit(RLIMIT_MEMLOCK, 0) || !limit(RLIMIT_MSGQUEUE, 0))
        _exit(helper_fail("confine: resource limits"));
    if (!drop_capabilities(privileged)) _exit(helper_fail("confine: dropping capabilities"));
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(helper_fail("confine: no new privileges"));
    execve(program.c_str(), args.data(), envp.data());
    _exit(helper_fail("confine: " + program));
}

// The helper's part while the program runs: it holds the job lock and waits;
// its status is the program's as a shell gives it. It ends with _exit: nothing is
// left to clean up, and exit handlers (a sanitizer's leak check, which cannot
// stop the process inside these namespaces) would only fail the build.
int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return helper_fail("confine: waiting for the program");
    fflush(nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace

int confine(int argc, char **argv) {
    Request r;
    std::string error;
    if (!parse(argc, argv, r, error)) return helper_fail(error, 0);
    const std::string program = find_program(r.argv[0]);
    if (program.empty()) return helper_fail(std::string("confine: ") + r.argv[0] + " not found", 0);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return helper_fail("confine: working directory");
    if (r.writable.empty()) r.writable = cwd;
    const int namespaces = enter_namespaces();
    if (!namespaces) {
        if (geteuid() == 0)
            return helper_fail(
                "the build cannot be confined to the volumes (no private mount namespace)", 0);
        fprintf(stderr,
                "isoprofile-job: no private mount namespace (user namespaces are not allowed): "
                "%s runs with the rights of user %u only\n",
                r.argv[0], static_cast<unsigned>(geteuid()));
    }
    // The program ends with this helper: a pipe whose far end only the helper
    // holds tells the child whether the helper went before PR_SET_PDEATHSIG held.
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) return helper_fail("confine: pipe");
    const pid_t child = fork();
    if (child < 0) return helper_fail("confine: fork");
    if (child > 0) {
        close(alive[0]);
        return wait_for(child);
    }
    close(alive[1]);
    struct pollfd gone = {alive[0], POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || poll(&gone, 1, 0) != 0) _exit(1);
    close(alive[0]);
    if (namespaces) {
        if (int rc = enter_new_root(r, program, cwd, namespaces & CLONE_NEWPID)) _exit(rc);
    }
    run_restricted(program, r, namespaces != 0 || geteuid() == 0);
}

} // namespace isoprofile
