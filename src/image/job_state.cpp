// SPDX-License-Identifier: MIT
#include "job_state.hpp"

#include "../core/owners.hpp"
#include "../profile/profile_internal.hpp"
#include "../shared/job_lock.hpp"
#include "isoplatform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace isoprofile {

namespace {

constexpr const char kProgressText[] = "% done, estimate finish";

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

// The working directory of a process (/proc/<pid>) as the kernel names it; empty
// when it cannot be read.
std::string working_directory(const std::string &process) {
    char cwd[PATH_MAX];
    const ssize_t n = readlink((process + "/cwd").c_str(), cwd, sizeof cwd);
    return std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0);
}

// One pass over the process table, this process left out: a genisoimage whose
// command line (its arguments joined by spaces, as ps shows it) holds the profile
// directory, or a process of the job script working in the work directory. The
// job's shell lives from the launch until it has written the final status line,
// so it covers the moments when genisoimage is not listed yet or any more.
// Calls found(<"/proc/<pid>">) for each such process until it returns true;
// whether it did.
template <typename Found>
bool scan_processes(const std::string &profile_dir, const std::string &work_dir, Found found) {
    DirHandle proc(opendir("/proc"));
    if (!proc) return false;
    const std::string self = std::to_string(getpid());
    // A profile's name is its creation second, which a profile made after its
    // deletion may take again: the deleted one's job, still ending, names the same
    // directory but works in the removed one, and is not this profile's build.
    const std::string removed_dir =
        files::removed_path(profile_dir.substr(0, profile_dir.size() - 1)) + "/";
    for (;;) {
        struct dirent *e = readdir(proc.get());
        if (!e) return false;
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        std::string args = read_small_file(base + "/cmdline");
        std::replace(args.begin(), args.end(), '\0', ' ');
        bool job = false;
        if (args.find("genisoimage") != std::string::npos &&
            args.find(profile_dir) != std::string::npos) {
            job = working_directory(base).rfind(removed_dir, 0) != 0;
        } else if (!work_dir.empty() && args.find(files::kJobScript) != std::string::npos) {
            // A work directory removed under the job reads "<path> (deleted)".
            const std::string where = working_directory(base);
            job = where == work_dir || where == work_dir + " (deleted)";
        }
        if (job && found(base)) return true;
    }
}

// The process group of a process (/proc/<pid>) when it leads a session of its own,
// as the launch starts every job; 0 otherwise.
pid_t own_session_group(const std::string &process) {
    const std::string stat = read_small_file(process + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (sscanf(stat.c_str() + end + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return 0;
    return group > 1 && group == session ? static_cast<pid_t>(group) : 0;
}

} // namespace

bool reports_success(const char *line) {
    // "<text> 0\n": the status digit right after the text and its space.
    constexpr size_t digit = sizeof kFinalStatusText; // the text's length, plus the space
    return strncmp(line, kFinalStatusText, digit - 1) == 0 && line[digit - 1] == ' ' &&
           line[digit] == '0' && line[digit + 1] == '\n' && line[digit + 2] == '\0';
}

PollDecision decide(const JobEvidence &e, int percentage) {
    if (e.writer_at_work) return {BuildState::Running, percentage};
    if (!e.log_readable) return {BuildState::Failed, percentage};
    const PollDecision going{e.job_seen ? BuildState::Running : BuildState::Failed, percentage};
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

bool job_seen(const IsoImgInfo &info) {
    const files::ProfileFiles f = files::files_of(info);
    if (job_lock_held(f.work_dir())) return true;
    // The whole profile directory, as a fixed string: its last component alone
    // names a profile of the same stamp on every volume.
    // The work directory as the kernel names it; as composed when it is gone.
    HeapText work(LIB_Get_Strdup_Realpath(f.work_dir().c_str()));
    return scan_processes(f.dir + "/", work ? work.get() : f.work_dir(),
                          [](const std::string &) { return true; });
}

bool end_job(const IsoImgInfo &info) {
    const files::ProfileFiles f = files::files_of(info);
    HeapText real(LIB_Get_Strdup_Realpath(f.work_dir().c_str()));
    const std::string work = real ? real.get() : f.work_dir();
    const pid_t own_group = getpgrp(), own_session = getsid(0);
    // Killed until nothing of the job is seen and its lock is free: a process may
    // start (the move after genisoimage) while the first groups are killed. About
    // five seconds at most.
    for (int round = 0; round < 250; ++round) {
        std::vector<pid_t> groups;
        scan_processes(f.dir + "/", work, [&](const std::string &process) {
            const pid_t group = own_session_group(process);
            if (group && group != own_group && group != own_session) groups.push_back(group);
            return false;
        });
        if (groups.empty() && !job_lock_held(f.work_dir())) return true;
        for (pid_t group : groups)
            kill(-group, SIGKILL);
        usleep(20000);
    }
    return false;
}

void gather_evidence(const IsoImgInfo &info, bool writer_at_work, GatheredEvidence &out) {
    JobEvidence &e = out.evidence;
    e = JobEvidence{};
    e.writer_at_work = writer_at_work;
    if (writer_at_work) return;
    int got = read_last_log_line(info, out.line);
    if (got >= 0 && !(got > 0 && strstr(out.line, kFinalStatusText))) {
        // No log, no work directory and not recorded as building: no job of it can
        // run (one recorded as building may have had its work directory cleaned up
        // under a running job, and is looked for).
        struct stat work;
        const bool may_run = got > 0 ||
                             lstat(files::files_of(info).work_dir().c_str(), &work) == 0 ||
                             LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING;
        e.job_seen = may_run && job_seen(info);
        // A job seen alive is not settled whatever it writes next; only a job not
        // seen needs the second look at the log.
        if (!e.job_seen) got = read_last_log_line(info, out.line);
    }
    e.log_readable = got >= 0;
    e.last_line = got > 0 ? out.line : nullptr;
}

int read_last_log_line(const IsoImgInfo &info, char (&line)[256]) {
    line[0] = '\0';
    int fd = open(files::files_of(info).progress_log().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0; // tail prints nothing for a log it cannot open
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    // The last line begins after the last newline before the final character.
    off_t end = st.st_size - 1, start = 0;
    char buf[4096];
    for (off_t pos = end; pos > 0 && start == 0;) {
        const off_t from = pos > static_cast<off_t>(sizeof buf) ? pos - sizeof buf : 0;
        const ssize_t n = pread(fd, buf, static_cast<size_t>(pos - from), from);
        if (n <= 0) break;
        for (ssize_t i = n - 1; i >= 0; --i)
            if (buf[i] == '\n') {
                start = from + i + 1;
                break;
            }
        pos = from;
    }
    const ssize_t n = pread(fd, line, sizeof line - 1, start);
    close(fd);
    if (n <= 0) return 0;
    // fgets stops after the first newline.
    const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(n)));
    line[nl ? nl - line + 1 : n] = '\0';
    return 1;
}

bool change_status(const IsoImgInfo &info, int status) {
    if (LIB_Get_Create_ISO_Img_Status(&info) == status) return true;
    return LIB_Set_Create_ISO_Img_Status(&info, status) == 0;
}

} // namespace isoprofile
