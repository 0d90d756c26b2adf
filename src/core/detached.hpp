// SPDX-License-Identifier: MIT
// Starting a program that outlives its caller, without a shell in between.
#pragma once

namespace isoprofile {

// Runs argv[0] (an absolute path) in folder, in a session of its own, with its
// standard streams on /dev/null and none of the caller's other descriptors, and
// waits for that process (not for what it leaves running in the background).
// Its exit status; -1 when it could not be started or was killed by a signal.
int run_detached(const char *folder, const char *const argv[]);

} // namespace isoprofile
