// SPDX-License-Identifier: MIT
// A build's state: the files the launch leaves for the poll, the locks that keep
// a launch and a poll of one profile apart, the evidence of a running job, the
// one decision drawn from it, and the one writer of the creation status.
#pragma once

#include "../profile/profile_files.hpp"
#include "isoprofile.h"

#include <string>

namespace isoprofile {

// The progress log's final status line reads "<kFinalStatusText> <exit status>".
inline constexpr char kFinalStatusText[] = "Create iso image last status :";

// Lock on a profile directory (flock, not inherited by the commands that run
// under it). A launch holds it exclusively from its status test to the start of
// the job; a poll holds it shared from its first look at the log to its status
// write, so that a poll never settles a build from a log that a launch is about
// to replace, and never writes its outcome over the status of a new launch.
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
    bool job_shell_alive = false;    // the job script's shell works in the work directory
};

// The one decision of a poll; percentage is the caller's value clamped to 0..99.
// A launch under way never settles; a final status line settles whatever runs;
// otherwise the build runs while genisoimage or the job's shell is seen.
PollDecision decide(const JobEvidence &evidence, int percentage);

// A final status line of a job whose whole run succeeded.
bool reports_success(const char *line);

// The processes of a profile's job: genisoimage naming the profile directory in
// its command line, or the job script's shell in the work directory.
void look_for_job(const IsoImgInfo &info, JobEvidence &evidence);
bool job_alive(const IsoImgInfo &info);

// Reads the progress log's last line into line (256 bytes) through tail:
// 1 a line was read, 0 none (no log), -1 the command could not be started.
int read_last_log_line(const IsoImgInfo &info, char (&line)[256]);

// The one writer of a profile's creation status. A value already stored is not
// written again.
void change_status(const IsoImgInfo &info, int status);

} // namespace isoprofile
