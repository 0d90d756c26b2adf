// SPDX-License-Identifier: MIT
// The lock on a profile directory that orders the operations that change a
// profile's build state.
#pragma once

#include <string>

namespace isoprofile {

// flock on the profile directory, not inherited by the commands run under it.
// Exclusive (blocking): a launch, from its status test to the start of its job; a
// deletion while it renames the profile away; the refresh while it discards one.
// Shared (never waits): a poll, from its first look at the log to its status
// write, so that it never settles a build from a log that a launch is about to
// replace, nor writes over the status of a new launch. A lock is held only when
// the directory locked is still the one at the path: nothing acts, by path, in a
// profile deleted or created anew under the same name.
class ProfileLock {
  public:
    enum Mode { Exclusive, Shared };
    ProfileLock(const std::string &profile_dir, Mode mode);
    ~ProfileLock();
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;
    bool held() const { return fd_ >= 0; }
    // Shared: another process holds the lock exclusively, so the state is being
    // changed and must not be settled now.
    bool writer_at_work() const { return writer_at_work_; }

  private:
    int fd_ = -1;
    bool writer_at_work_ = false;
};

} // namespace isoprofile
