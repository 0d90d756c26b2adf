// SPDX-License-Identifier: MIT
// The lock on a staging tree's folder: the front ends' add, which mirrors into the
// tree beside the library, and the library's save and restore of it, one at a
// time, so that an add never writes into a tree a restore is swapping away nor a
// save archives half an add. A deletion never takes it: it must not wait for an add,
// which then finds its profile gone.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isoprofile {

class TreeLock {
  public:
    enum Mode { Exclusive = LOCK_EX, Shared = LOCK_SH };
    // The tree NAME of the profile directory DIR. Blocks. Not held when there is
    // no tree there, or NAME is not one folder name (the profile directory itself
    // is never taken for a tree); a tree exchanged for another while this waited
    // is let go and the one there now is locked.
    TreeLock(const std::string &dir, const std::string &name, Mode mode) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return;
        const std::string tree = dir + "/" + name;
        for (int tries = 0; tries < 64; ++tries) {
            fd_ = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0) return;
            int rc;
            while ((rc = flock(fd_, mode)) != 0 && errno == EINTR) {
            }
            struct stat locked, named;
            if (rc == 0 && fstat(fd_, &locked) == 0 && lstat(tree.c_str(), &named) == 0 &&
                locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
                return;
            close(fd_);
            fd_ = -1;
            if (rc != 0) return;
        }
    }
    ~TreeLock() {
        if (fd_ >= 0) close(fd_);
    }
    TreeLock(const TreeLock &) = delete;
    TreeLock &operator=(const TreeLock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

} // namespace isoprofile
