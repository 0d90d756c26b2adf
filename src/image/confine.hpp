// SPDX-License-Identifier: MIT
// The job helper's confinement of genisoimage (isoprofile-job confine).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace isoprofile {

// Says what failed on standard error (with the system's reason when err is not
// 0), as the job's log keeps it; the exit status.
inline int helper_fail(const std::string &what, int err = errno) {
    fprintf(stderr, "isoprofile-job: %s%s%s\n", what.c_str(), err ? ": " : "",
            err ? strerror(err) : "");
    return 1;
}

// isoprofile-job confine [--ro PATH]... [--rw PATH] -- PROGRAM ARG...
// isoprofile-job confine PROGRAM ARG...
// argv holds what follows "confine". Returns the program's exit status (128 + the
// signal that ended it), or 1 when it could not be run confined.
int confine(int argc, char **argv);

} // namespace isoprofile
