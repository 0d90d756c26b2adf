// SPDX-License-Identifier: MIT
#include "job_state.hpp"

#include "../profile/profile_internal.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace isoprofile {

namespace {

constexpr const char kLastLogLine[] = "tail -n 1 %s 2>/dev/null";
constexpr const char kProgressText[] = "% done, estimate finish";

int lock_retrying(int fd, int operation) {
    int rc;
    while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return rc;
}

// The first 64 KiB of a file, read with plain reads: a process that ends while its
// /proc entry is read gives ESRCH, which is no reason to fail.
std::string read_small_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while (out.size() < 65536 && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// True while a process other than this one, started from the job script, works in
// the directory: the job's shell lives from the launch until it has written the
// final status line, so it covers the moments when genisoimage is not listed yet
// or any more.
bool job_shell_alive(const std::string &work_dir) {
    DirHandle proc(opendir("/proc"));
    if (!proc) return false;
    const std::string self = std::to_string(getpid());
    bool alive = false;
    while (!alive) {
        struct dirent *e = readdir(proc.get());
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
        std::string base = std::string("/proc/") + e->d_name;
        char cwd[PATH_MAX];
        ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd);
        if (n <= 0 || static_cast<size_t>(n) != work_dir.size() ||
            memcmp(cwd, work_dir.data(), work_dir.size()) != 0)
            continue;
        alive = read_small_file(base + "/cmdline").find(files::kJobScript) != std::string::npos;
    }
    return alive;
}

} // namespace

ProfileLock::ProfileLock(const std::string &profile_dir, Mode mode) {
    fd_ = open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const int operation = mode == Launch ? LOCK_EX : LOCK_SH | LOCK_NB;
    if (lock_retrying(fd_, operation) != 0) {
        busy_ = mode == Poll && errno == EWOULDBLOCK;
        close(fd_);
        fd_ = -1;
    }
}

ProfileLock::~ProfileLock() {
    if (fd_ >= 0) close(fd_);
}

bool reports_success(const char *line) {
    return strlen(line) == 33 && line[31] == '0' && line[32] == '\n';
}

PollDecision decide(const JobEvidence &e, int percentage) {
    if (e.launch_under_way) return {BuildState::Running, percentage};
    if (!e.log_readable) return {BuildState::Failed, percentage};
    const bool running = e.genisoimage_listed || e.job_shell_alive;
    const PollDecision going{running ? BuildState::Running : BuildState::Failed, percentage};
    const char *line = e.last_line;
    if (!line) return going;
    if (strstr(line, kProgressText)) {
        int value = percentage;
        if (sscanf(line, "%3d done ", &value) == 1)
            percentage = value > 99 ? 99 : value < 0 ? 0 : value;
        return {going.state, percentage};
    }
    if (strstr(line, kFinalStatusText))
        return {reports_success(line) ? BuildState::Succeeded : BuildState::Failed, percentage};
    return going;
}

void look_for_job(const IsoImgInfo &info, JobEvidence &evidence) {
    // The whole profile directory, as a fixed string: its last component alone
    // names a profile of the same stamp on every volume.
    const std::string profile_dir = field(info.profilePath) + "/";
    evidence.genisoimage_listed = LIB_Check_ISO_Process_Exist(profile_dir.c_str()) == 1;
    if (evidence.genisoimage_listed) return;
    HeapText work(LIB_Get_Strdup_Realpath(files::files_of(info).work_dir().c_str()));
    evidence.job_shell_alive = work && job_shell_alive(work.get());
}

bool job_alive(const IsoImgInfo &info) {
    JobEvidence e;
    look_for_job(info, e);
    return e.genisoimage_listed || e.job_shell_alive;
}

int read_last_log_line(const IsoImgInfo &info, char (&line)[256]) {
    HeapText path = escaped(files::files_of(info).progress_log().c_str());
    if (!path) return -1;
    FILE *log = LIB_Velto_Popen("r", kLastLogLine, path.get());
    if (!log) return -1;
    bool got = fgets(line, sizeof line, log) != nullptr;
    pclose(log);
    return got ? 1 : 0;
}

void change_status(const IsoImgInfo &info, int status) {
    if (LIB_Get_Create_ISO_Img_Status(&info) == status) return;
    LIB_Set_Create_ISO_Img_Status(&info, status);
}

} // namespace isoprofile
