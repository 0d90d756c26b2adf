// SPDX-License-Identifier: MIT
#include "stop.hpp"
#include "failure.hpp"
#include "job_lock.hpp"
#include "leftover_rule.hpp"
#include "profile_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

using isoprofile::job_lock_held;
using isoprofile::files::files_of;

// The processes of the job: those whose descriptor 3 is the work directory.
std::vector<pid_t> job_processes(const std::string &work_dir) {
    std::vector<pid_t> out;
    char *real = realpath(work_dir.c_str(), nullptr);
    if (!real) return out;
    const std::string want = real;
    free(real);
    DIR *proc = opendir("/proc");
    if (!proc) return out;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char target[PATH_MAX];
        const ssize_t n = readlink((base + "/fd/3").c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == want)
            out.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    closedir(proc);
    return out;
}

// The process groups of the job (it was started in a session, and so a group,
// of its own).
std::set<pid_t> job_groups(const std::string &work_dir) {
    std::set<pid_t> groups;
    for (pid_t pid : job_processes(work_dir)) {
        const pid_t group = getpgid(pid);
        if (group > 1 && group != getpgrp()) groups.insert(group);
    }
    return groups;
}

// Descriptors that become readable when the job's processes end (pidfds), for
// those still of the job once their descriptor is held; none where the kernel
// has no pidfd.
std::vector<int> job_pidfds(const std::string &work_dir) {
    std::vector<int> fds;
#ifdef SYS_pidfd_open
    std::vector<std::pair<pid_t, int>> opened;
    for (pid_t pid : job_processes(work_dir)) {
        if (getpgid(pid) == getpgrp()) continue; // as job_groups: not the job's
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) opened.emplace_back(pid, fd);
    }
    // A number taken over by another process between the scan and the open is
    // not the job's: that process does not hold the job's directory.
    const std::vector<pid_t> still = job_processes(work_dir);
    for (const auto &p : opened) {
        if (std::find(still.begin(), still.end(), p.first) != still.end())
            fds.push_back(p.second);
        else
            close(p.second);
    }
#else
    (void)work_dir;
#endif
    return fds;
}

// Until the job's lock is free: woken as its processes end where the kernel
// gives pidfds, else probing the lock every millisecond.
bool wait_for_release(const std::string &work_dir, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    auto left_ms = [&end] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    while (job_lock_held(work_dir)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::vector<int> fds = job_pidfds(work_dir);
        std::vector<pollfd> waiting;
        for (int fd : fds)
            waiting.push_back({fd, POLLIN, 0});
        // Each process's end, until all have ended or the time is up; the lock is
        // looked at again now and then for a process the scan did not see.
        while (!waiting.empty() && left_ms() > 0) {
            const int woken = ::poll(waiting.data(), waiting.size(), std::min(left_ms(), 50));
            if (woken < 0 && errno != EINTR) break;
            if (woken == 0 && !job_lock_held(work_dir)) break;
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [](const pollfd &p) { return p.revents != 0; }),
                          waiting.end());
        }
        for (int fd : fds)
            close(fd);
        if (fds.empty()) ::poll(nullptr, 0, 1);
    }
    return true;
}

// Whether a process of the groups is still running (an ended one waiting to be
// reaped by its parent is not).
bool group_running(const std::set<pid_t> &groups) {
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (struct dirent *e = running ? nullptr : readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end = stat.rfind(')');
        char state = 0;
        long parent = 0, group = 0;
        if (end != std::string::npos &&
            sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &parent, &group) == 3)
            running = state != 'Z' && state != 'X' && groups.count(static_cast<pid_t>(group));
    }
    closedir(proc);
    return running;
}

// Until no process of the job's groups runs (one that let the lock go first may
// still be ending), looking every millisecond, for at most milliseconds.
void wait_for_groups(const std::set<pid_t> &groups, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (group_running(groups) && std::chrono::steady_clock::now() < end)
        ::poll(nullptr, 0, 1);
}

std::string last_line(const std::string &log) {
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

} // namespace

StopOutcome stop_build(const IsoImgInfo &info) {
    if (LIB_Get_Create_ISO_Img_Status(&info) != ISOPROFILE_STATUS_CREATING)
        return StopOutcome::NotRunning;
    const std::string work = files_of(info).work_dir(), log = files_of(info).progress_log();
    // A launch still preparing has no job yet: wait for it, or for the build to settle.
    std::set<pid_t> groups = job_groups(work);
    int percentage = 0;
    for (int tries = 0; groups.empty() && tries < 250; ++tries) {
        LIB_Get_Iso_Image_Percentage(&info, &percentage);
        if (LIB_Get_Create_ISO_Img_Status(&info) != ISOPROFILE_STATUS_CREATING)
            return StopOutcome::Ended;
        ::poll(nullptr, 0, 20);
        groups = job_groups(work);
    }
    if (groups.empty() && job_lock_held(work))
        throw Failure{kFailed, std::string("the build of ") + info.displayName +
                                   " cannot be stopped: no permission to end its processes"};
    const std::string note = files_of(info).stop_note();
    if (!groups.empty()) {
        const int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    for (pid_t g : groups)
        if (kill(-g, SIGTERM) != 0 && errno == EPERM)
            throw Failure{kFailed, std::string("the build of ") + info.displayName +
                                       " cannot be stopped: no permission to end its processes "
                                       "(run as its owner or root)"};
    if (!wait_for_release(work, 5000)) {
        for (pid_t g : groups)
            kill(-g, SIGKILL);
        wait_for_release(work, 5000);
    }
    wait_for_groups(groups, 5000);
    if (groups.empty()) {
        // No job: a launch that is still preparing, or a job that ended meanwhile.
        LIB_Get_Iso_Image_Percentage(&info, &percentage);
        if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING)
            throw Failure{kFailed, std::string("the build of ") + info.displayName +
                                       " is only starting; stop it again in a moment"};
        return StopOutcome::Ended;
    }
    // A job that wrote its final status line ended on its own: its outcome stands.
    const bool ended =
        last_line(log).find(isoprofile::files::kFinalStatusText) != std::string::npos;
    if (ended) unlink(note.c_str());
    LIB_Get_Iso_Image_Percentage(&info, &percentage);
    // The job is gone: its unfinished image only holds the volume's room.
    if (!ended) isoprofile::remove_partial_image(files_of(info));
    return ended ? StopOutcome::Ended : StopOutcome::Stopped;
}

bool build_was_stopped(const IsoImgInfo &info) {
    return access(files_of(info).stop_note().c_str(), F_OK) == 0 &&
           LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_NO_IMAGE;
}

} // namespace frontend
