// SPDX-License-Identifier: MIT
#include "stop.hpp"
#include "failure.hpp"
#include "litter_rule.hpp"
#include "profile_files.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

namespace frontend {

namespace {

using isoprofile::files::files_of;

// The job holds its work directory locked (descriptor 3 of every process of the
// job) until its last process ends.
bool job_lock_held(const std::string &work_dir) {
    int fd = open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The process groups of the job: the processes whose descriptor 3 is the work
// directory (the job was started in a session, and so a group, of its own).
std::set<pid_t> job_groups(const std::string &work_dir) {
    std::set<pid_t> groups;
    char *real = realpath(work_dir.c_str(), nullptr);
    if (!real) return groups;
    const std::string want = real;
    free(real);
    DIR *proc = opendir("/proc");
    if (!proc) return groups;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char target[PATH_MAX];
        const ssize_t n = readlink((base + "/fd/3").c_str(), target, sizeof target);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != want) continue;
        const pid_t group = getpgid(static_cast<pid_t>(atoi(e->d_name)));
        if (group > 1 && group != getpgrp()) groups.insert(group);
    }
    closedir(proc);
    return groups;
}

bool wait_for_release(const std::string &work_dir, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (job_lock_held(work_dir)) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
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
