// SPDX-License-Identifier: MIT
// When what an interrupted operation left may be swept: one rule for the library
// (leftovers.cpp) and the front ends (check's and the probe's folders).
//
// A private folder (a restore's, a check's, a probe's) is named
// "<prefix><pid>.XXXXXX" after the process that makes it, and that process holds
// it locked (flock) while it works there. A locked folder is in use. An unlocked
// one is a leftover at once when the process named is gone; otherwise (a name without
// a pid, left by an older version; a pid taken since by another process) once it
// has not changed for kLeftoverAgeSeconds. A part file names no maker: by age.
//
// Header-only, so that the front ends (which link the public interface only)
// use it too.
#pragma once

#include "profile_files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isoprofile {

// A maker that is not seen (no pid in the name, a pid reused) has ended for sure
// once its leftovers are this old: a restore, check or probe runs for seconds or minutes,
// and while it runs it holds its folder locked, which no age overrides.
inline constexpr time_t kLeftoverAgeSeconds = 600;

// A private folder, made and locked; the lock goes with the object (the folder
// itself is removed by its user, which knows what it holds).
class PrivateFolder {
  public:
    // parent/<prefix><pid>.XXXXXX. Nothing is allocated once the folder exists: an
    // allocation that fails leaves no folder behind.
    PrivateFolder(const std::string &parent, const char *prefix)
        : path_(parent + "/" + prefix + std::to_string(getpid()) + ".XXXXXX") {
        if (!mkdtemp(&path_[0])) {
            path_.clear();
            return;
        }
        lock_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock_ >= 0 && flock(lock_, LOCK_EX) != 0) release();
        if (lock_ < 0) {
            rmdir(path_.c_str());
            path_.clear();
        }
    }
    ~PrivateFolder() { release(); }
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    bool made() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string name() const { return path_.substr(path_.rfind('/') + 1); }
    // Once the folder is removed.
    void release() {
        if (lock_ >= 0) close(lock_);
        lock_ = -1;
    }

  private:
    std::string path_;
    int lock_ = -1;
};

// The maker's pid in "<prefix><pid>.XXXXXX"; 0 when the name holds none.
inline pid_t maker_in_name(const std::string &name, const char *prefix) {
    const size_t n = strlen(prefix);
    if (name.compare(0, n, prefix) != 0) return 0;
    size_t i = n;
    long long pid = 0;
    while (i < name.size() && i < n + 10 && name[i] >= '0' && name[i] <= '9')
        pid = pid * 10 + (name[i++] - '0');
    const bool shaped = i > n && i < name.size() && name[i] == '.' && name.size() - i - 1 == 6;
    return shaped && pid > 0 && pid < 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

// Whether the entry at path (named name, begun with prefix; st its lstat) is
// a leftover now.
inline bool is_leftover_now(const std::string &path, const std::string &name, const char *prefix,
                            const struct stat &st, time_t now) {
    if (S_ISDIR(st.st_mode)) {
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        if (locked) return false;
        const pid_t maker = maker_in_name(name, prefix);
        if (maker > 0 && kill(maker, 0) != 0 && errno == ESRCH) return true;
    }
    return st.st_mtime + kLeftoverAgeSeconds < now;
}

// Removes the image a build left in its work directory, when no job holds the
// work directory locked (every process of a job does). The work directory is held
// locked meanwhile: a launch makes a new one, so no new build's image is taken.
// Whether none is left there.
inline bool remove_partial_image(const files::ProfileFiles &f) {
    const int dir = open(f.work_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return true;
    struct stat st;
    bool gone = fstatat(dir, f.image_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (!gone && S_ISREG(st.st_mode) && flock(dir, LOCK_EX | LOCK_NB) == 0)
        gone = unlinkat(dir, f.image_name().c_str(), 0) == 0;
    close(dir);
    return gone;
}

} // namespace isoprofile
