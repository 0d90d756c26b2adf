// What a poll can learn about a build besides genisoimage in the process list:
// a launch still under way, or the job's shell still at work.
#pragma once

#include <string>

namespace isoprofile {

// What the launch leaves for the poll: the build marker /tmp/<kMarkerName>, the
// progress log in the work directory, and the log's final status line, which
// reads "<kFinalStatusText> <exit status>".
inline constexpr char kMarkerName[] = "upisorootpath";
inline constexpr char kProgressLog[] = "imgpercentage";
inline constexpr char kFinalStatusText[] = "Create iso image last status :";

// Exclusive lock on a profile directory, held by a launch from its status test to
// the end of the launch command, so that two launches of one profile cannot both
// pass the test. Not inherited by the commands the launch runs.
class LaunchLock {
  public:
    explicit LaunchLock(const std::string &profile_dir);
    ~LaunchLock();
    LaunchLock(const LaunchLock &) = delete;
    LaunchLock &operator=(const LaunchLock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// True while another process holds the launch lock of the profile directory.
bool launch_in_progress(const std::string &profile_dir);

// True while a process other than this one, started from the job script, works in
// the directory: the job's shell lives from the launch until it has written the
// final status line, so it covers the moments when genisoimage is not listed yet
// or any more.
bool job_shell_alive(const std::string &work_dir);

} // namespace isoprofile
