// SPDX-License-Identifier: MIT
// Starting a program that outlives its caller, without a shell in between.
#pragma once

namespace isoprofile {

// Runs argv[0] (an absolute path) in folder, in a session of its own, with its
// standard streams on /dev/null and none of the caller's other descriptors, and
// waits for that process (not for what it leaves running in the background).
// shared_fd, when not -1, is handed down as descriptor 3 (a lock the job holds
// for as long as any of its processes lives). Its exit status; -1 when it could
// not be started or was killed by a signal.
int run_detached(const char *folder, const char *const argv[], int shared_fd = -1);

} // namespace isoprofile
