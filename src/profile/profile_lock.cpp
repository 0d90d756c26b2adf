// SPDX-License-Identifier: MIT
#include "profile_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isoprofile {

ProfileLock::ProfileLock(const std::string &profile_dir, Mode mode) {
    fd_ = open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const int operation = mode == Exclusive ? LOCK_EX : LOCK_SH | LOCK_NB;
    int rc;
    while ((rc = flock(fd_, operation)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        writer_at_work_ = mode == Shared && errno == EWOULDBLOCK;
        close(fd_);
        fd_ = -1;
        return;
    }
    // The lock is on a directory; everything after it works by path. A profile
    // deleted (renamed away) or replaced meanwhile is not the one locked.
    struct stat locked, named;
    if (fstat(fd_, &locked) != 0 || stat(profile_dir.c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
        close(fd_);
        fd_ = -1;
    }
}

ProfileLock::~ProfileLock() {
    if (fd_ >= 0) close(fd_);
}

} // namespace isoprofile
