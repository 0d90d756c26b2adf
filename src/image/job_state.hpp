// SPDX-License-Identifier: MIT
// A build's state machine: the evidence of a running job, the one decision drawn
// from it, and the one writer of the creation status.
//
// Creation status (ISOPROFILE_STATUS_*), every change it may take:
//
//   from  to      who    when
//   0,3,4 1       launch the launch holds the profile lock exclusively and found no
//                        build running: from here the profile reads "building"
//   1     before  launch the launch is refused or starts no job: the status it had
//                        when the launch took the lock (0, 3 or 4), so that a refusal
//                        never turns "built" into "no image"
//   1     3       poll,  the log ends with the final status line of a whole job
//                 launch that succeeded
//   1     4       poll,  any other final status line, or no job seen and none to
//                 launch come (the job was killed, stopped or the machine restarted)
//   1     1       poll   a launch holds the lock, or the job is seen: nothing written
//   0,3,4 decided poll   a poll asked directly follows its evidence; the refresh
//                        polls only a profile recorded as building (1), so a refresh
//                        never turns "built" into "no image" after a clean-up
//
// Writers: change_status() alone. Each change above is made under the profile lock
// (ProfileLock): exclusive for a launch, shared for a poll.
#pragma once

#include "../shared/profile_files.hpp"
#include "isoprofile.h"

#include <string>

namespace isoprofile {

using files::kFinalStatusText;

enum class BuildState { Running, Failed, Succeeded };

struct PollDecision {
    BuildState state;
    int percentage; // meaningful for Running: 0..99
};

// Everything a poll or a launch learns about a build, gathered before it decides.
struct JobEvidence {
    bool writer_at_work = false;     // another process holds the profile lock exclusively
    bool log_readable = true;        // the log's last line could be asked for
    const char *last_line = nullptr; // at most 255 characters, newline included; null: none
    bool job_seen = false;           // the job's processes live: they hold the job lock, or
                                     // genisoimage naming the profile directory or the
                                     // job's shell in the work directory is listed
};

// What gather_evidence fills last_line from.
struct GatheredEvidence {
    JobEvidence evidence;
    char line[256] = {};
};

// The evidence of a profile's build, for a caller that holds the profile lock
// (writer_at_work: the shared lock found an exclusive holder; nothing else is
// then looked at). A log that already ends with the final status line settles the
// build whatever runs, so no process is looked for; otherwise the processes are
// looked for before the log is read a second time, so that a build ending in
// between has written its final status line by then.
void gather_evidence(const IsoImgInfo &info, bool writer_at_work, GatheredEvidence &out);

// The one decision; percentage is the caller's value clamped to 0..99. A writer
// at work never settles; a final status line settles whatever runs; otherwise the
// build runs while its job is seen.
PollDecision decide(const JobEvidence &evidence, int percentage);

// A final status line of a job whose whole run succeeded: the text, one space,
// the digit 0 and a newline, and nothing else.
bool reports_success(const char *line);

// The processes of a profile's job: the job lock held, or else (one pass over the
// process table, for jobs that hold no lock) genisoimage naming the profile
// directory in its command line, or the job script's shell in the work directory.
// No process is started.
bool job_seen(const IsoImgInfo &info);

// Ends a profile's job: every process group, each a session of its own as the
// launch starts it, that holds one of the job's processes is killed (SIGKILL: the
// job's files go with the profile), until no process is seen and the job lock is
// free. False when the job still holds on after about five seconds.
bool end_job(const IsoImgInfo &info);

// The progress log's last line, as "tail -n 1" would print it, cut as fgets cuts
// it into line (256 bytes): 1 a line was read, 0 none (no log, or an empty one).
// Read in the process; -1 is left for a log that could not be asked for.
int read_last_log_line(const IsoImgInfo &info, char (&line)[256]);

// The one writer of a profile's creation status. True when the profile then
// holds status (a value already stored is not written again).
bool change_status(const IsoImgInfo &info, int status);

} // namespace isoprofile
