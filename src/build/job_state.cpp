/*
 * Tells whether a job is being launched or is already running, keeping no state file. A launcher
 * holds an exclusive flock on the profile directory for the lifetime of a LaunchLock, and
 * launch_in_progress probes that same lock without waiting. A running job is found by scanning
 * /proc for its working directory and script name.
 */
#include "job_state.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace isoprofile {

LaunchLock::LaunchLock(const std::string &profile_dir) {
    fd_ = open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Waits for the current holder. A signal restarts the wait; other errors leave fd_ at -1, with
    // no lock held.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

LaunchLock::~LaunchLock() {
    if (fd_ >= 0) close(fd_);
}

bool launch_in_progress(const std::string &profile_dir) {
    int fd = open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared request conflicts only with an exclusive holder, so probes do not report each other
    // as busy.
    bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return busy;
}

bool job_shell_alive(const std::string &work_dir) {
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    const std::string self = std::to_string(getpid());
    bool alive = false;
    while (!alive) {
        struct dirent *e = readdir(proc);
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
        std::string base = std::string("/proc/") + e->d_name;
        char cwd[PATH_MAX];
        ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd);
        // readlink adds no NUL, so length and bytes are compared. work_dir must be spelled as the
        // kernel reports it: absolute, links resolved, no trailing slash.
        if (n <= 0 || static_cast<size_t>(n) != work_dir.size() ||
            memcmp(cwd, work_dir.data(), work_dir.size()) != 0)
            continue;
        std::ifstream cmdline(base + "/cmdline", std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        alive = args.find("ctimg.sh") != std::string::npos;
    }
    closedir(proc);
    return alive;
}

} // namespace isoprofile
