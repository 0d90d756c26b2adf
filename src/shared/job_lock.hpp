// SPDX-License-Identifier: MIT
// The build job's lock: every process of a job holds the profile's work
// directory locked (flock, exclusive, its descriptor 3) until it ends, so the
// lock is free exactly when no process of the job is left. The launch takes it,
// a poll and a stop probe it. Header-only, as the rest of src/shared, so that
// the front ends probe it by the same rule.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace isoprofile {

// flock, again when a signal interrupts it.
inline int flock_retrying(int fd, int operation) {
    int rc;
    while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return rc;
}

// The work directory opened and locked for a new job: the descriptor, or -1.
// Blocking: only a poll's momentary probe can hold a fresh work directory.
inline int take_job_lock(const std::string &work_dir) {
    const int fd = open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock_retrying(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A process of the job still holds the lock (false without a work directory).
inline bool job_lock_held(const std::string &work_dir) {
    const int fd = open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock_retrying(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

} // namespace isoprofile
