// SPDX-License-Identifier: MIT
// A build's state: the files the launch leaves for the poll, the locks that keep
// a launch and a poll of one profile apart, the evidence of a running job, the
// one decision drawn from it, and the one writer of the creation status.
#pragma once

#include "../shared/profile_files.hpp"
#include "isoprofile.h"

#include <string>

namespace isoprofile {

// The progress log's final status line reads "<kFinalStatusText> <exit status>".
inline constexpr char kFinalStatusText[] = "Create iso image last status :";

// Lock on a profile directory (flock, not inherited by the commands that run
// under it). A launch holds it exclusively from its status test to the start of
// the job; a poll holds it shared from its first look at the log to its status
// write, so that a poll never settles a build from a log that a launch is about
// to replace, and never writes its outcome over the status of a new launch. A
// deletion holds it exclusively while it renames the profile away, and a lock is
// held only when the directory locked is still the one at the path: no launch or
// poll acts, by path, in a profile deleted or created anew under the same name.
class ProfileLock {
  public:
    enum Mode { Launch, Poll };
    ProfileLock(const std::string &profile_dir, Mode mode);
    ~ProfileLock();
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;
    bool held() const { return fd_ >= 0; }
    // Poll mode: a launch holds the lock; the poll must not settle anything.
    bool launch_under_way() const { return busy_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
};

enum class BuildState { Running, Failed, Succeeded };

struct PollDecision {
    BuildState state;
    int percentage; // meaningful for Running: 0..99
};

// Everything a poll learns about a build, gathered before it decides.
struct JobEvidence {
    bool launch_under_way = false;   // another process holds the launch lock
    bool log_readable = true;        // the log's last line could be asked for
    const char *last_line = nullptr; // at most 255 characters, newline included; null: none
    bool genisoimage_listed = false; // a genisoimage naming the profile directory runs
    bool job_shell_alive = false;    // the job's processes live: they hold the job lock, or
                                     // its shell is seen working in the work directory
};

// The one decision of a poll; percentage is the caller's value clamped to 0..99.
// A launch under way never settles; a final status line settles whatever runs;
// otherwise the build runs while genisoimage or the job's shell is seen.
PollDecision decide(const JobEvidence &evidence, int percentage);

// A final status line of a job whose whole run succeeded.
bool reports_success(const char *line);

// The job lock: the work directory, locked by the launch and handed to the job as
// descriptor 3, so that it is held for as long as any process of the job lives
// (its shell, genisoimage, the move) and released by the kernel however the job
// ends. open_job_lock gives the locked descriptor, or -1.
int open_job_lock(const files::ProfileFiles &f);
bool job_lock_held(const files::ProfileFiles &f);

// The processes of a profile's job: the job lock held, or else (one pass over the
// process table, for jobs that hold no lock) genisoimage naming the profile
// directory in its command line, or the job script's shell in the work directory.
// No process is started.
void look_for_job(const IsoImgInfo &info, JobEvidence &evidence);
bool job_alive(const IsoImgInfo &info);

// The progress log's last line, as "tail -n 1" would print it, cut as fgets cuts
// it into line (256 bytes): 1 a line was read, 0 none (no log, or an empty one).
// Read in the process; -1 is left for a log that could not be asked for.
int read_last_log_line(const IsoImgInfo &info, char (&line)[256]);

// The one writer of a profile's creation status. A value already stored is not
// written again.
void change_status(const IsoImgInfo &info, int status);

} // namespace isoprofile
