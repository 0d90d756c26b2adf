// SPDX-License-Identifier: MIT
// Helpers for tests that launch and follow builds.
#pragma once

#include "image/job_state.hpp"
#include "isoprofile.h"
#include "shared/job_lock.hpp"
#include "shared/profile_files.hpp"
#include "support/sandbox.hpp"

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

struct PollResult {
    int result, percentage, status;
};

inline PollResult poll(const IsoImgInfo &info, int percentage = 0) {
    int rc = LIB_Get_Iso_Image_Percentage(&info, &percentage);
    return {rc, percentage, LIB_Get_Create_ISO_Img_Status(&info)};
}

// Polls until the build has settled (status 3 or 4); returns the last poll.
inline PollResult wait_for_build(const IsoImgInfo &info) {
    PollResult last{};
    wait_until(
        [&] {
            last = poll(info, last.percentage);
            return last.status == ISOPROFILE_STATUS_BUILT ||
                   last.status == ISOPROFILE_STATUS_NO_IMAGE;
        },
        std::chrono::seconds(120));
    return last;
}

inline std::string work_dir(const IsoImgInfo &info) {
    return isoprofile::files::files_of(info).work_dir();
}

inline std::string last_log_line(const IsoImgInfo &info) {
    std::string log = read_file(isoprofile::files::files_of(info).progress_log());
    size_t end = log.size() && log.back() == '\n' ? log.size() - 1 : log.size();
    size_t start = log.rfind('\n', end ? end - 1 : 0);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      end - (start == std::string::npos ? 0 : start + 1));
}

// What the command line of a profile's genisoimage holds: the profile directory.
inline std::string process_text(const IsoImgInfo &info) {
    return std::string(info.profilePath) + "/";
}

// A process whose command line holds "genisoimage" and the text, until killed.
inline void fake_build_process(const std::string &text) {
    sh("sh -c 'sleep 600; :' genisoimage-" + quote(text) + " >/dev/null 2>&1 &");
}

// genisoimage whose build (not its dry run) waits for the file /tmp/fakebin/go, first on
// PATH before the given one.
inline void gated_genisoimage(const std::string &path) {
    unlink("/tmp/fakebin/go");
    fake_command("genisoimage",
                 "case \"$*\" in *-print-size*) ;; *)\n"
                 "while [ ! -e /tmp/fakebin/go ]; do sleep 0.05; done;; esac\n"
                 "exec /usr/bin/genisoimage \"$@\"\n",
                 path);
}

// PATH as a test found it, and every gate of the fake commands opened, however the
// test ends: a build left waiting at a gate would hold its profile's job.
class FakeCommands {
  public:
    FakeCommands() : path_(getenv("PATH") ? getenv("PATH") : "") {}
    ~FakeCommands() {
        write_file("/tmp/fakebin/go", "");
        write_file("/tmp/fakebin/tar-go", "");
        unlink("/tmp/fakebin/hold-probe");
        setenv("PATH", path_.c_str(), 1);
    }
    FakeCommands(const FakeCommands &) = delete;
    FakeCommands &operator=(const FakeCommands &) = delete;
    // PATH before any fake command was put first on it.
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A process that holds a profile's job lock, as a running job does, until it is
// released (killed, as a job can be).
class JobLockHolder {
  public:
    explicit JobLockHolder(const IsoImgInfo &info) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = isoprofile::take_job_lock(isoprofile::files::files_of(info).work_dir());
            (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
            pause();
            _exit(0);
        }
        char c = 0;
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~JobLockHolder() { release(); }
    JobLockHolder(const JobLockHolder &) = delete;
    JobLockHolder &operator=(const JobLockHolder &) = delete;
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

} // namespace testsupport
